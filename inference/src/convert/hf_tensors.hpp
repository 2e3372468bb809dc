// Checkpoint tensors as the bundle holds them: the name the engine looks a
// tensor up by (or why it is left out), and whether it is stored as a
// quantised projection, an embedding table or a small tensor kept exact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/family.hpp"

namespace kivo::convert {

// The bundle name of a checkpoint tensor, or nullopt when the engine does not
// use it (vision/audio towers, multi-token-prediction heads, rotary caches,
// router biases the engine does not apply); *why then says which.
std::optional<std::string> map_tensor_name(std::string_view hf_name, family::Family family, std::string* why = nullptr);

// How a tensor is stored.
enum class TensorClass { Projection, Embedding, Vector };
std::string_view class_name(TensorClass c) noexcept;
TensorClass classify_tensor(std::string_view bundle_name, const std::vector<std::uint64_t>& shape) noexcept;

}  // namespace kivo::convert
