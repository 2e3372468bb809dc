/*
 * Assembles a bundle in a hidden temporary directory beside the target and publishes it with a
 * single rename. The constructor reserves that directory and opens weight.bin. append streams each
 * tensor's bytes to weight.bin and shifts the entry's offsets by the running byte count, and
 * copy_file adds side files. commit syncs weight.bin, writes and syncs config.json with the
 * collected table, then renames without replacing anything. committed_ and failed_ gate every
 * later call through check_usable, and the destructor deletes the temporary directory unless
 * commit succeeded.
 */
#include "convert/bundle_file_writer.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "convert/json_util.hpp"
#include "kivo/kernel/error.hpp"

namespace kivo {
namespace fs = std::filesystem;

namespace {

EngineError io_error(const std::string& what, const fs::path& p, int err) {
  return EngineError::io(what + " " + p.string() + ": " + os_error_text(err));
}

// Loops because write may store fewer bytes than asked. EINTR retries the rest, and any other
// error throws with errno.
void write_all(int fd, const std::uint8_t* data, std::size_t n, const fs::path& p) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw io_error("cannot write", p, errno);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Flushes and closes fd; a failure of either is a failed write.
void sync_close(int fd, const fs::path& p) {
  // Both calls run before either result is checked, so the descriptor is closed even when fsync
  // fails.
  const int sync_err = ::fsync(fd) == 0 ? 0 : errno;
  const int close_err = ::close(fd) == 0 ? 0 : errno;
  // fsync is refused by some file systems (EINVAL); their data is in place anyway.
  if (sync_err != 0 && sync_err != EINVAL) throw io_error("cannot write", p, sync_err);
  if (close_err != 0) throw io_error("cannot write", p, close_err);
}

int create_file(const fs::path& p) {
  // O_EXCL makes creation fail when the name exists, so an existing file is never truncated.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw io_error("cannot create", p, errno);
  return fd;
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

EngineError already_exists(const fs::path& p) {
  return EngineError::io("output directory " + p.string() + " already exists");
}

// The seed the loader would use for a rotated entry, when it has one.
bool rotated(const nlohmann::json& entry) {
  // True only when hadamard is an object whose applied member is boolean true; any other type, or
  // no member at all, counts as not rotated.
  const auto h = entry.find("hadamard");
  if (h == entry.end() || !h->is_object()) return false;
  const auto a = h->find("applied");
  return a != h->end() && a->is_boolean() && a->get<bool>();
}

// A bundle-wide seed replaces every tensor's own at load time, so a rotated
// entry fitted with another seed would decode to noise.
void check_seed(const nlohmann::json& config, const std::string& name, const nlohmann::json& entry) {
  const auto bs = config.find("hadamard_seed");
  // Nothing to check without a non-null hadamard_seed in the config, or for an entry that is not
  // rotated.
  if (bs == config.end() || bs->is_null() || !rotated(entry)) return;
  const auto& h = entry["hadamard"];
  const auto s = h.find("seed");
  // A rotated entry with no seed, or with one unequal to the bundle's, is refused.
  if (s == h.end() || *s != *bs)
    throw EngineError::invalid_param("tensor " + name +
                                     " is rotated with its own seed, which the config's hadamard_seed would override");
}

}  // namespace

BundleFileWriter::BundleFileWriter(fs::path out_dir, nlohmann::json config)
    : out_dir_(std::move(out_dir)), config_(std::move(config)) {
  if (!config_.is_object()) throw EngineError::invalid_param("bundle config must be a JSON object");
  if (config_.contains("tensors"))
    throw EngineError::invalid_param("bundle config must not hold \"tensors\": the writer builds the table");
  if (!out_dir_.has_filename()) out_dir_ = out_dir_.parent_path();  // "out/" names "out"
  // An empty path, or anything at the target including a dangling link, is refused before anything
  // is created.
  if (out_dir_.empty() || exists_no_follow(out_dir_)) throw already_exists(out_dir_);
  const fs::path parent = out_dir_.has_parent_path() ? out_dir_.parent_path() : fs::path(".");
  // A hidden name beside the target (the same file system, so the final
  // rename is atomic); never an existing directory.
  static std::atomic<std::uint64_t> counter{0};
  // The name combines the process id with a process-wide counter. On EEXIST the counter advances
  // and mkdir retries, giving up after 101 attempts or on any other error.
  for (int attempt = 0;; ++attempt) {
    std::string name = ".";
    name += out_dir_.filename().string();
    name += ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    const fs::path tmp = parent / name;
    if (::mkdir(tmp.c_str(), 0777) == 0) {
      tmp_dir_ = tmp;
      break;
    }
    if (errno != EEXIST || attempt >= 100) throw io_error("cannot create", tmp, errno);
  }
  // A constructor that throws gets no destructor call, so the new directory is removed here before
  // rethrowing.
  try {
    fd_ = create_file(tmp_dir_ / "weight.bin");
  } catch (...) {
    std::error_code ec;
    fs::remove_all(tmp_dir_, ec);
    throw;
  }
}

BundleFileWriter::~BundleFileWriter() {
  // fd_ is -1 after commit; otherwise the still-open weight.bin is closed before its directory
  // goes.
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !tmp_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(tmp_dir_, ec);
  }
}

void BundleFileWriter::check_usable() const {
  if (committed_) throw EngineError::invalid_param("bundle " + out_dir_.string() + " is already committed");
  if (failed_) throw EngineError::io("bundle " + out_dir_.string() + " is incomplete after a failed write");
}

// Every check runs before any byte is written, so a refused tensor changes neither weight.bin nor
// failed_.
void BundleFileWriter::append(const std::string& name, EncodedTensor&& t) {
  check_usable();
  if (tensors_.contains(name)) throw EngineError::invalid_param("tensor " + name + " appended twice");
  nlohmann::json entry = std::move(t.entry);
  const auto offsets = entry.is_object() ? entry.find("offsets") : entry.end();
  if (!entry.is_object() || offsets == entry.end() || !offsets->is_object())
    throw EngineError::invalid_param("tensor " + name + ": entry without offsets");
  // Each value must be a pair of non-negative numbers inside t.bytes. Its start is then shifted in
  // place, e.g. start 16 after 1000 bytes already written becomes 1016; the length stays.
  for (auto& [key, range] : offsets->items()) {
    const bool pair = range.is_array() && range.size() == 2;
    const auto start_v = pair ? convert::non_negative(range[0]) : std::nullopt;
    const auto len_v = pair ? convert::non_negative(range[1]) : std::nullopt;
    const std::uint64_t start = start_v.value_or(0), len = len_v.value_or(0);
    if (!start_v || !len_v || start > t.bytes.size() || len > t.bytes.size() - start)
      throw EngineError::invalid_param("tensor " + name + ": offset " + key + " outside its bytes");
    range[0] = start + written_;
  }
  // Also checked before the write. commit repeats the check because config() lets the caller
  // change hadamard_seed later.
  check_seed(config_, name, entry);
  try {
    write_all(fd_, t.bytes.data(), t.bytes.size(), tmp_dir_ / "weight.bin");
  } catch (...) {
    // A partial write leaves bytes in weight.bin that no entry describes, so the writer becomes
    // unusable.
    failed_ = true;
    throw;
  }
  written_ += t.bytes.size();
  // Reached only after a successful write; swapping with an empty vector releases the capacity,
  // not just the size.
  std::vector<std::uint8_t>().swap(t.bytes);  // the caller's buffer is spent either way
  tensors_[name] = std::move(entry);
}

void BundleFileWriter::copy_file(const fs::path& src, const std::string& dest_name) {
  check_usable();
  // Refuses empty and dot names, any slash or NUL, and the two names commit writes, so the copy
  // lands directly in the temporary directory.
  if (dest_name.empty() || dest_name == "." || dest_name == ".." || dest_name.find('/') != std::string::npos ||
      dest_name.find('\0') != std::string::npos || dest_name == "config.json" || dest_name == "weight.bin")
    throw EngineError::invalid_param("not a plain side-file name: " + dest_name);
  std::error_code ec;
  // is_regular_file follows links. When it finds no error but the source is not a regular file,
  // ENOENT supplies the message.
  if (!fs::is_regular_file(src, ec)) throw io_error("cannot copy", src, ec ? ec.value() : ENOENT);
  // copy_options::none fails rather than overwrite a side file already copied under the same name.
  fs::copy_file(src, tmp_dir_ / dest_name, fs::copy_options::none, ec);
  if (ec) throw EngineError::io("cannot copy " + src.string() + ": " + EngineError::from_system_error(ec).message());
}

nlohmann::json& BundleFileWriter::config() { return config_; }

std::uint64_t BundleFileWriter::bytes_written() const { return written_; }

void BundleFileWriter::commit() {
  check_usable();
  // Checked again because config() hands out a mutable reference.
  if (!config_.is_object()) throw EngineError::invalid_param("bundle config must be a JSON object");
  for (const auto& [name, entry] : tensors_.items()) check_seed(config_, name, entry);
  try {
    // fd_ is cleared first so the destructor cannot close the descriptor a second time, even when
    // sync_close throws.
    const int fd = fd_;
    fd_ = -1;
    sync_close(fd, tmp_dir_ / "weight.bin");

    nlohmann::json cfg = config_;
    cfg["tensors"] = tensors_;
    // One-space indent. Invalid UTF-8 in strings is replaced instead of throwing.
    const std::string text = cfg.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
    const fs::path cfg_path = tmp_dir_ / "config.json";
    const int cfd = create_file(cfg_path);
    try {
      write_all(cfd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), cfg_path);
    } catch (...) {
      ::close(cfd);
      throw;
    }
    sync_close(cfd, cfg_path);

    // RENAME_NOREPLACE: a directory that appeared meanwhile (even an empty
    // one, which a plain rename would silently replace) stays untouched.
    if (::renameat2(AT_FDCWD, tmp_dir_.c_str(), AT_FDCWD, out_dir_.c_str(), RENAME_NOREPLACE) != 0) {
      // EEXIST or ENOTEMPTY mean the target appeared. EINVAL or ENOSYS mean the flag is
      // unsupported, which leads to the check-then-rename path below.
      const int err = errno;
      if (err == EEXIST || err == ENOTEMPTY) throw already_exists(out_dir_);
      if (err != EINVAL && err != ENOSYS) throw io_error("cannot rename to", out_dir_, err);
      // A file system without the flag: check, then rename.
      if (exists_no_follow(out_dir_)) throw already_exists(out_dir_);
      if (::rename(tmp_dir_.c_str(), out_dir_.c_str()) != 0) throw io_error("cannot rename to", out_dir_, errno);
    }
  } catch (...) {
    // Any failure from here on makes the writer unusable. The temporary directory stays until
    // destruction removes it.
    failed_ = true;
    throw;
  }
  // From here the destructor removes nothing, since tmp_dir_ now names a path that was renamed
  // away.
  committed_ = true;
  // Best effort: make the new name itself durable.
  const fs::path parent = out_dir_.has_parent_path() ? out_dir_.parent_path() : fs::path(".");
  const int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace kivo
