// Reading Hugging Face checkpoints: .safetensors files (an 8-byte header
// length, a JSON header, then the tensor bytes) mapped read-only, one file or
// shards listed by model.safetensors.index.json. Every fault is a Format
// error naming the file and what is wrong with it; no byte outside a file's
// data section is ever read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/mapped_file.hpp"

namespace kivo::safetensors {

// The element types a header may name. Only F32, F16 and BF16 can be
// decoded to floats; the others are still sized so a header that uses them
// is checked like any other.
enum class Dtype : std::uint8_t { F32, F16, BF16, F64, I64, I32, I16, I8, U64, U32, U16, U8, BOOL, F8_E4M3, F8_E5M2 };

std::optional<Dtype> dtype_from_name(std::string_view name) noexcept;
std::string_view dtype_name(Dtype d) noexcept;
std::size_t dtype_size(Dtype d) noexcept;
bool is_float_dtype(Dtype d) noexcept;  // F32, F16, BF16

struct TensorView {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<std::uint64_t> shape;
  std::uint64_t elements = 0;
  std::span<const std::uint8_t> bytes;  // inside the owning file's mapping
  std::size_t file = 0;                 // index into Checkpoint::files()
};

class File {
 public:
  // Maps and checks the file: header length within the file, the header a
  // JSON object without duplicate names, every entry with a known dtype, a
  // shape whose byte size matches its data offsets, and data ranges inside
  // the data section that do not overlap.
  static File open(const std::filesystem::path& path, std::size_t file_index = 0);

  const std::filesystem::path& path() const { return path_; }
  // Tensors in the order of their data offsets.
  const std::vector<TensorView>& tensors() const { return tensors_; }
  const nlohmann::json& metadata() const { return metadata_; }
  std::uint64_t size() const { return map_ ? map_->size() : 0; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<const MappedFile> map_;
  std::vector<TensorView> tensors_;
  nlohmann::json metadata_ = nlohmann::json::object();
};

class Checkpoint {
 public:
  // With model.safetensors.index.json: the shards its weight_map names (plain
  // file names inside dir), each listed tensor required in its shard. Without
  // it: every *.safetensors file of dir, a name in two files refused.
  static Checkpoint open(const std::filesystem::path& dir);

  const std::vector<File>& files() const { return files_; }
  // Every tensor, shard by shard in data order (a stable order for output).
  const std::vector<const TensorView*>& tensors() const { return order_; }
  const TensorView* find(std::string_view name) const;
  const std::filesystem::path& file_of(const TensorView& t) const { return files_.at(t.file).path(); }
  std::uint64_t total_bytes() const;

 private:
  std::vector<File> files_;
  std::vector<const TensorView*> order_;
  std::unordered_map<std::string, const TensorView*> by_name_;
};

// The values as floats: F32 bit for bit, F16 and BF16 widened exactly.
// Throws Unsupported for any other dtype. out must hold t.elements values.
void decode_f32(const TensorView& t, std::span<float> out);
std::vector<float> to_f32(const TensorView& t);
// to_f32 that lets go of the tensor's file pages slice by slice as it reads
// them (see release_pages): a large table is not resident twice.
std::vector<float> take_f32(const TensorView& t);

// Lets the kernel drop the tensor's file pages from the resident set; they are
// read back from the file if touched again. Conversion calls it once a tensor
// is done so memory stays bounded by the tensors in flight.
void release_pages(const TensorView& t) noexcept;

}  // namespace kivo::safetensors
