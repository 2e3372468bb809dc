/*
 * Maps a whole file read-only and hands it out as a shared, immutable byte range. The descriptor
 * lives only until mmap returns, and the destructor unmaps once the last shared_ptr holder lets
 * go.
 */
#include "format/mapped_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kivo/kernel/error.hpp"

namespace kivo {

namespace {
// Closes the descriptor on every exit from open, including each throw; the mapping stays valid
// after the close.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw EngineError::from_errno(errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) throw EngineError::from_errno(errno);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {
    // mmap refuses zero lengths; an empty file is simply an empty byte range.
    return std::shared_ptr<const MappedFile>(new MappedFile(nullptr, 0));
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, f.fd, 0);
  if (p == MAP_FAILED) throw EngineError::from_errno(errno);
  return std::shared_ptr<const MappedFile>(new MappedFile(static_cast<const std::uint8_t*>(p), size));
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace kivo
