// Writes a bundle directory (config.json + weight.bin + side files) so that
// a reader never sees a partial one: everything goes into a temporary
// directory beside the target, renamed into place by commit().
// (Not named bundle_writer.hpp: the tests' own independent writer,
// tests/support/bundle_writer.hpp, shares the test binaries' include path.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "convert/quantize.hpp"

namespace kivo {

// Writes a bundle into a temporary directory beside out_dir and renames it to
// out_dir on commit(); the destructor removes an uncommitted temporary
// directory. Throws EngineError (Io kind or the right one) naming the path
// when out_dir already exists or on any I/O failure.
//
// - The parent of out_dir must exist; out_dir must not (not even as an empty
//   directory or a dangling link): the final rename never replaces anything.
// - append() writes the tensor's bytes at the end of weight.bin at once and
//   records its entry with offsets moved by the bytes already written; the
//   caller decides the order (one thread at a time: the writer has no lock).
//   A name appended twice, an entry whose offsets leave its bytes, or a
//   rotated entry whose seed the config's "hadamard_seed" would override is
//   refused (InvalidParam).
// - copy_file() takes a plain file name (no directory part, not config.json
//   or weight.bin).
// - commit() flushes weight.bin and config.json to disk (fsync) before the
//   rename, so a crash never leaves a named bundle with missing data.
// - After any failed write the writer refuses further work; destroying it
//   removes the temporary directory.
class BundleFileWriter {
 public:
  BundleFileWriter(std::filesystem::path out_dir, nlohmann::json config);  // config without "tensors"
  ~BundleFileWriter();
  BundleFileWriter(const BundleFileWriter&) = delete;
  BundleFileWriter& operator=(const BundleFileWriter&) = delete;

  void append(const std::string& name, EncodedTensor&& t);   // streams bytes to weight.bin now
  void copy_file(const std::filesystem::path& src, const std::string& dest_name);  // e.g. tokenizer.json
  nlohmann::json& config();
  std::uint64_t bytes_written() const;
  void commit();  // writes config.json (with the tensor table), renames

  // The temporary directory the bundle is assembled in.
  const std::filesystem::path& temp_dir() const { return tmp_dir_; }

 private:
  std::filesystem::path out_dir_;
  std::filesystem::path tmp_dir_;
  nlohmann::json config_;
  nlohmann::json tensors_ = nlohmann::json::object();
  int fd_ = -1;  // weight.bin, open until commit()
  std::uint64_t written_ = 0;
  bool committed_ = false;
  bool failed_ = false;

  void check_usable() const;
};

}  // namespace kivo
