// The bundle as materialisation reads it, shared by the files that assemble
// the model's records: tensors found by their candidate names, kept packed
// or decoded as the weight-form policy says, and the small helpers of the
// size checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/bundle.hpp"
#include "model/tensor_names.hpp"
#include "session/weight_forms.hpp"
#include "session/weights.hpp"

namespace kivo::materialize_detail {

using Names = tensor_names::Candidates;

// With a table to release into, a codebook entry can be kept packed: its
// packed form is made once, shared by every later lookup of the name, and
// the table's copy of the indices is given back at once, so the stored bytes
// are never held twice.
struct WeightSource {
  const Bundle& bundle;
  TensorTable* table = nullptr;  // null: the plain decoded path, nothing packed
  WeightsMode mode = WeightsMode::F32;
  std::unordered_map<std::string, SharedPacked> packed;
  // Raw tensors already taken out of the table (their floats moved, not
  // copied): an f32 bundle is held once, not twice, while it loads.
  std::unordered_map<std::string, MatWeight> copied;

  bool keep_packed(const TensorData& entry, WeightRole role) const;
  // The packed form of an entry, or nothing when it cannot be packed (the
  // decoded path then reports whatever is wrong with the entry, exactly as
  // it would without packing).
  SharedPacked pack(const std::string& name, const CodebookTensor& t);
  // One candidate: its packed form, or the decoded tensor.
  MatWeight load(const std::string& name, WeightRole role);
  // Whether the tensor the candidates name would be kept packed.
  bool would_pack(std::span<const std::string> names, WeightRole role) const;
  // The role for two matrices that are concatenated: packed only when both
  // would be, since a packed half could not be joined to a decoded one.
  WeightRole pair_role(std::span<const std::string> a, std::span<const std::string> b) const;
  // The first candidate that exists; as Bundle::weight_loaded_any.
  MatWeight mat(std::span<const std::string> names, WeightRole role = WeightRole::Product);
  std::vector<float> vec(std::span<const std::string> names);
};

// The configuration values materialisation reads.
struct Prep {
  std::uint64_t hidden = 0;
  std::uint64_t layers = 0;
  std::uint64_t n_heads = 0;
  std::uint64_t n_experts = 0;
  std::size_t top_k = 1;
  bool sigmoid_scores = false;
  std::uint64_t n_shared = 0;
  std::uint64_t first_consumer = 0;
  std::uint64_t default_kernel = 3;
  bool head_dim_detection = false;
  std::uint64_t head_dim = 0;
  std::uint64_t global_head_dim = 0;
};

MatWeight any_mat(WeightSource& b, const Names& names);
std::vector<float> any_vec(WeightSource& b, const Names& names);
// Absent on any failure.
std::optional<MatWeight> opt_mat(WeightSource& b, const Names& names);
std::optional<std::vector<float>> opt_vec(WeightSource& b, const Names& names);
// Absent only when no candidate exists (Format); a tensor that exists but
// fails to decode is an error, not an absence.
std::optional<MatWeight> guarded_mat(WeightSource& b, const Names& names);

std::string num(std::uint64_t v);
// Whether a checked size is present and equals len: sizes come from the
// bundle's configuration and must not wrap.
bool len_is(std::uint64_t len, std::optional<std::uint64_t> expected);
[[noreturn]] void shape(std::string m);
std::string layer_msg(std::size_t i);  // "layer i "

}  // namespace kivo::materialize_detail
