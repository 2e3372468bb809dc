#include <iostream>

#include "commands.hpp"

namespace kivo::cli {

int cmd_make_example(const Args&) {
  std::cerr << "kivo: not available yet\n";
  return 1;
}

}  // namespace kivo::cli
