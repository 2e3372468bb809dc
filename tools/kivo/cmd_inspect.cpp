// kivo inspect BUNDLE_DIR [--json]: what a bundle holds, or exactly why it
// does not load.
#include <iostream>

#include <nlohmann/json.hpp>

#include "bundle.hpp"
#include "commands.hpp"
#include "error.hpp"

namespace kivo::cli {

namespace {

// Bytes of weight.bin addressed by the tensor entries (overlaps counted once
// per entry), recovered from the table: raw data at its element width,
// packed indices as stored, codebooks as f16.
std::uint64_t addressed_bytes(const TensorTable& tensors) {
  std::uint64_t total = 0;
  for (const auto& [name, entry] : tensors) {
    if (const auto* raw = std::get_if<RawTensor>(&entry)) {
      total += raw->data.size() * (raw->dtype == "f32" ? 4 : 2);
    } else {
      const auto& cb = std::get<CodebookTensor>(entry);
      total += cb.packed_indices.size() + 2 * cb.codebook.size();
    }
  }
  return total;
}

}  // namespace

int cmd_inspect(const Args& args) {
  std::string dir;
  bool json = false;
  for (const auto& a : args) {
    if (a == "--json") json = true;
    else if (dir.empty() && (a.empty() || a[0] != '-')) dir = a;
    else {
      std::cerr << "kivo inspect: unexpected argument '" << a << "'\n"
                << "usage: kivo inspect BUNDLE_DIR [--json]\n";
      return 2;
    }
  }
  if (dir.empty()) {
    std::cerr << "usage: kivo inspect BUNDLE_DIR [--json]\n";
    return 2;
  }
  Bundle b = load_bundle(dir);
  const std::uint64_t bytes = addressed_bytes(b.tensors);
  nlohmann::json out = {
      {"bundle", dir},
      {"format_version", b.format_version},
      {"quantization", b.quantization},
      {"group_size_default", b.group_size_default},
      {"hadamard_seed", b.hadamard_seed ? nlohmann::json(*b.hadamard_seed) : nlohmann::json(nullptr)},
      {"model", model_config_to_json(b.model)},
      {"tensors", {{"count", b.tensors.size()}, {"bytes", bytes}}},
      {"weight_bin_bytes", b.weight_map->size()},
  };
  if (json) {
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
  }
  std::cout << "bundle:          " << dir << "\n"
            << "format version:  " << b.format_version << "\n"
            << "quantization:    " << b.quantization << "\n"
            << "weight.bin:      " << b.weight_map->size() << " bytes\n"
            << "tensors:         " << b.tensors.size() << " (" << bytes << " bytes addressed)\n"
            << "model:\n";
  for (const auto& [k, v] : out["model"].items()) {
    std::cout << "  " << k << ": " << v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  return 0;
}

}  // namespace kivo::cli
