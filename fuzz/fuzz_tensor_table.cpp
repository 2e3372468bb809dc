// Tensor table building and decoding over arbitrary entries and weight bytes.
// Input: JSON text of a "tensors" object, a NUL byte, then the weight.bin
// bytes. The first JSON byte's low bits also pick the bundle-wide settings.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kivo/kernel/error.hpp"
#include "format/tensor_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t text_len = nul ? static_cast<std::size_t>(nul - data) : size;
  std::string_view text(reinterpret_cast<const char*>(data), text_len);
  std::span<const std::uint8_t> bin;
  if (nul) bin = {nul + 1, size - text_len - 1};

  nlohmann::json tensors = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (tensors.is_discarded() || !tensors.is_object()) return 0;

  const std::uint8_t flags = text_len ? data[0] : 0;
  const std::uint64_t group_size_default = (flags & 1) ? 4 : 0;
  const std::optional<std::int64_t> bundle_seed =
      (flags & 2) ? std::optional<std::int64_t>(-12345) : std::nullopt;

  kivo::TensorTable table;
  try {
    table = kivo::build_tensor_table(tensors, bin, group_size_default);
  } catch (const kivo::EngineError&) {
    return 0;
  }
  for (const auto& [name, entry] : table) {
    try {
      kivo::LoadedWeight w = kivo::decode_tensor(name, entry, bundle_seed);
      // Touch the result so a wrong length shows under the sanitizers.
      volatile float sink = 0;
      for (float v : w.data.span()) sink = sink + v;
      (void)sink;
    } catch (const kivo::EngineError&) {
    }
  }
  return 0;
}
