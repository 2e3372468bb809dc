#include "bundle_writer.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kivo::testing {

std::uint16_t f32_to_f16_bits(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t exp = (x >> 23) & 0xFFu;
  std::uint32_t mant = x & 0x7FFFFFu;
  if (exp == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00u | (mant ? 0x200u | (mant >> 13) : 0));
  int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (e <= 0) {
    if (e < -10) return static_cast<std::uint16_t>(sign);
    mant |= 0x800000u;
    const int shift = 14 - e;
    std::uint32_t half = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1);
    const std::uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  const std::uint32_t rem = mant & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1))) ++half;  // may carry into inf: correct
  return static_cast<std::uint16_t>(sign | half);
}

BundleWriter::BundleWriter() {
  config_ = {
      {"format", "kivo-quant-bundle"},
      {"format_version", 2},
      {"quantization", "test"},
      {"model",
       {{"hidden_size", 8},
        {"num_layers", 1},
        {"num_attention_heads", 2},
        {"num_kv_heads", 1},
        {"intermediate_size", 16},
        {"vocab_size", 32},
        {"context_length", 64}}},
      {"tensors", nlohmann::json::object()},
  };
}

std::pair<std::uint64_t, std::uint64_t> BundleWriter::append(std::string_view bytes) {
  const std::uint64_t start = weights_.size();
  weights_.append(bytes);
  return {start, bytes.size()};
}

std::pair<std::uint64_t, std::uint64_t> BundleWriter::append_f32(std::span<const float> values) {
  std::string bytes(values.size() * 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(values[i]);
    for (int k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<char>((b >> (8 * k)) & 0xFF);
  }
  return append(bytes);
}

std::pair<std::uint64_t, std::uint64_t> BundleWriter::append_f16(std::span<const float> values) {
  std::string bytes(values.size() * 2, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t h = f32_to_f16_bits(values[i]);
    bytes[i * 2] = static_cast<char>(h & 0xFF);
    bytes[i * 2 + 1] = static_cast<char>(h >> 8);
  }
  return append(bytes);
}

void BundleWriter::add_raw_f32(const std::string& name, std::vector<std::uint64_t> shape,
                               std::span<const float> values) {
  auto [start, len] = append_f32(values);
  set_entry(name, {{"kind", "raw"}, {"dtype", "f32"}, {"shape", shape},
                   {"offsets", {{"data", {start, len}}}}});
}

void BundleWriter::add_raw_f16(const std::string& name, std::vector<std::uint64_t> shape,
                               std::span<const float> values) {
  auto [start, len] = append_f16(values);
  set_entry(name, {{"kind", "raw"}, {"dtype", "f16"}, {"shape", shape},
                   {"offsets", {{"data", {start, len}}}}});
}

void BundleWriter::set_entry(const std::string& name, nlohmann::json entry) {
  config_["tensors"][name] = std::move(entry);
}

void BundleWriter::write(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  auto put = [](const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + p.string());
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  put(dir / "config.json", config_.dump(1));
  put(dir / "weight.bin", weights_);
}

}  // namespace kivo::testing
