/*
 * Generates synthetic bundles for fixed model shapes, with either f32 weights or 4-bit codebook
 * weights. Planner turns an ExampleShape into an ordered list of Planned tensors.
 * write_example_bundle first sums their parameter and byte counts, then streams each tensor
 * through BinStream into weight.bin.partial: raw values for every tensor under F32 and for vectors
 * under Q4, codebook entries for the rest. A single Rng, seeded by quantization, is drawn from in
 * plan order, so one shape and quant always give the same bytes. config.json, holding the model
 * record and the tensor table, is renamed into place last.
 */
#include "convert/example_models.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "convert/quantize.hpp"

namespace kivo {

namespace {

namespace fs = std::filesystem;

// Both feed packed_bytes and planned_bytes as well as write_codebook, so the precomputed byte
// total matches what is written only while all three use these constants.
constexpr std::uint64_t kGroupRows = 64;  // rows per 4-bit codebook group
constexpr unsigned kBits = 4;

// A shape always writes the same bytes.
struct Rng : SplitMix64 {
  // Uniform in [-scale, scale) from 24 random bits.
  static float uniform(std::uint32_t bits, float scale) {
    // Keeps the top 24 of the 32 bits and scales by 2^-24, so u lies in [0, 1). For example, bits
    // 0x80000000 give u 0.5 and a value of 0.
    const float u = static_cast<float>(bits >> 8) * 0x1.0p-24f;
    return (2.0f * u - 1.0f) * scale;
  }
  // Only the low 32 bits of the 64-bit draw are used here.
  float uniform(float scale) { return uniform(static_cast<std::uint32_t>(next()), scale); }
};

// What one tensor is and how its values are made.
struct Planned {
  enum Kind { Matrix, Table, Vector } kind;
  std::string name;
  std::uint64_t rows;  // Vector: elements (with cols 1) or the outer dimension
  std::uint64_t cols;
  float scale;  // > 0: uniform in [-scale, scale); 0: every value is `fill`
  float fill;
  bool shape_2d;  // Vector written with shape [rows, cols] rather than [rows*cols]
};

// Ceiling division, e.g. 100 rows make 2 groups of 64.
std::uint64_t groups_of(std::uint64_t rows) { return (rows + kGroupRows - 1) / kGroupRows; }

// Rows are padded to whole groups at 4 bits per value, then rounded up to bytes: 100 rows by 10
// cols pad to 128 rows, 1280 values, 640 bytes.
std::uint64_t packed_bytes(const Planned& t) {
  return (groups_of(t.rows) * kGroupRows * t.cols * kBits + 7) / 8;
}

// Vectors stay 2-byte f16 under Q4. Matrices and tables take the packed indices plus one 16-entry
// f16 codebook per group, e.g. 2 groups add 2*2*16 = 64 bytes.
std::uint64_t planned_bytes(const Planned& t, ExampleQuant q) {
  const std::uint64_t n = t.rows * t.cols;
  if (q == ExampleQuant::F32) return 4 * n;
  if (t.kind == Planned::Vector) return 2 * n;
  return packed_bytes(t) + 2 * groups_of(t.rows) * (std::uint64_t{1} << kBits);
}

// The tensors of a shape, in the order they are written.
class Planner {
 public:
  explicit Planner(const ExampleShape& s) : s_(s) {}

  // The embedding table comes first, then the g3n per-layer extras, each layer in index order, and
  // the final norm. The write order, and with it the Rng stream, follows this list.
  std::vector<Planned> plan() {
    const bool g3n = s_.arch == ExampleArch::Gemma3n;
    // g3n names nest the language-model tensors one prefix deeper.
    const std::string model = g3n ? "model.language_model." : "model.";
    table(model + "embed_tokens.weight", s_.vocab, s_.hidden, inv_sqrt(s_.hidden));
    if (g3n) {
      // The per-layer table holds every layer's ple_dim slice side by side, e.g. 30 layers of 256
      // give 7680 columns.
      const std::uint64_t packed = s_.layers * s_.ple_dim;
      table(model + "embed_tokens_per_layer.weight", s_.ple_vocab, packed, inv_sqrt(s_.ple_dim));
      matrix(model + "per_layer_model_projection.weight", packed, s_.hidden);
      ones(model + "per_layer_projection_norm.weight", s_.ple_dim);
      for (int j = 0; j < 3; ++j)
        matrix(model + "altup_projections." + std::to_string(j) + ".weight", s_.hidden, s_.hidden);
      for (int j = 0; j < 3; ++j)
        matrix(model + "altup_unembed_projections." + std::to_string(j) + ".weight", s_.hidden, s_.hidden);
    }
    for (std::uint64_t i = 0; i < s_.layers; ++i) layer(model + "layers." + std::to_string(i) + ".", i);
    gain(model + "norm.weight", s_.hidden);
    return std::move(out_);
  }

 private:
  static float inv_sqrt(std::uint64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); }

  // Norm gains: families whose norms scale by (1 + w) store zeros.
  float unit_gain() const {
    return s_.arch == ExampleArch::Gemma3 || s_.arch == ExampleArch::Qwen35 ? 0.0f : 1.0f;
  }

  void matrix(std::string name, std::uint64_t out_f, std::uint64_t in_f) {
    // Matrices draw from 1/sqrt(in_f), e.g. in_f 1024 gives values in [-1/32, 1/32).
    out_.push_back({Planned::Matrix, std::move(name), out_f, in_f, inv_sqrt(in_f), 0.0f, true});
  }
  void table(std::string name, std::uint64_t rows, std::uint64_t cols, float scale) {
    out_.push_back({Planned::Table, std::move(name), rows, cols, scale, 0.0f, true});
  }
  void constant(std::string name, std::uint64_t n, float v) {
    // Constants have scale 0, so ValueSource returns fill without drawing from the Rng and leaves
    // the stream untouched.
    out_.push_back({Planned::Vector, std::move(name), n, 1, 0.0f, v, false});
  }
  void ones(std::string name, std::uint64_t n) { constant(std::move(name), n, 1.0f); }
  void gain(std::string name, std::uint64_t n) { constant(std::move(name), n, unit_gain()); }
  void small(std::string name, std::uint64_t rows, std::uint64_t cols, float scale) {
    out_.push_back({Planned::Vector, std::move(name), rows, cols, scale, 0.0f, true});
  }

  void attention(const std::string& p, std::uint64_t i) {
    const std::uint64_t q_dim = s_.heads * s_.head_dim, kv_dim = s_.kv_heads * s_.head_dim;
    // With gated_attention the query projection has twice the rows, 2 * heads * head_dim.
    matrix(p + "self_attn.q_proj.weight", s_.gated_attention ? 2 * q_dim : q_dim, s_.hidden);
    // The last kv_shared_layers layers get no k/v projections; e.g. 30 layers with 10 shared give
    // k_proj and v_proj only to layers 0..19.
    if (i + s_.kv_shared_layers < s_.layers) {
      matrix(p + "self_attn.k_proj.weight", kv_dim, s_.hidden);
      matrix(p + "self_attn.v_proj.weight", kv_dim, s_.hidden);
    }
    matrix(p + "self_attn.o_proj.weight", s_.hidden, q_dim);
    gain(p + "self_attn.q_norm.weight", s_.head_dim);
    gain(p + "self_attn.k_norm.weight", s_.head_dim);
  }

  void conv(const std::string& p) {
    // in_proj produces three hidden-sized outputs, hence 3 * hidden rows.
    matrix(p + "conv.in_proj.weight", 3 * s_.hidden, s_.hidden);
    matrix(p + "conv.out_proj.weight", s_.hidden, s_.hidden);
    small(p + "conv.conv.weight", s_.hidden, s_.conv_kernel, inv_sqrt(s_.conv_kernel));
  }

  void linear_attention(const std::string& p) {
    const std::uint64_t d = s_.linear_heads * s_.linear_head_dim;
    const std::string la = p + "linear_attn.";
    matrix(la + "in_proj_qkvz.weight", 4 * d, s_.hidden);
    matrix(la + "in_proj_ba.weight", 2 * s_.linear_heads, s_.hidden);
    small(la + "conv1d.weight", 3 * d, s_.linear_conv_kernel, inv_sqrt(s_.linear_conv_kernel));
    matrix(la + "out_proj.weight", s_.hidden, d);
    ones(la + "norm.weight", s_.linear_head_dim);  // a plain RMS norm in every family
    // A_log and dt_bias are one zero per linear head.
    constant(la + "A_log", s_.linear_heads, 0.0f);
    constant(la + "dt_bias", s_.linear_heads, 0.0f);
  }

  void ffn(const std::string& p, const char* gate, const char* up, const char* down) {
    matrix(p + gate, s_.intermediate, s_.hidden);
    matrix(p + up, s_.intermediate, s_.hidden);
    matrix(p + down, s_.hidden, s_.intermediate);
  }

  // A router plus per-expert blocks, named as converted LFM2-MoE bundles name them.
  void experts(const std::string& p, std::uint64_t i) {
    // The router has one row per expert. The expert blocks use blk.<layer>.ffn_* names, not the
    // layer prefix p.
    matrix(p + "feed_forward.gate.weight", s_.experts, s_.hidden);
    const std::string blk = "blk." + std::to_string(i) + ".";
    for (std::uint64_t e = 0; e < s_.experts; ++e) {
      const std::string n = std::to_string(e);
      matrix(blk + "ffn_gate." + n + ".weight", s_.expert_intermediate, s_.hidden);
      matrix(blk + "ffn_up." + n + ".weight", s_.expert_intermediate, s_.hidden);
      matrix(blk + "ffn_down." + n + ".weight", s_.hidden, s_.expert_intermediate);
    }
  }

  void layer(const std::string& p, std::uint64_t i) {
    // Layers past the end of layer_types default to full_attention, so a shape with an empty
    // pattern is all full attention.
    const std::string type = i < s_.layer_types.size() ? s_.layer_types[i] : "full_attention";
    switch (s_.arch) {
      case ExampleArch::Qwen3:
        gain(p + "input_layernorm.weight", s_.hidden);
        gain(p + "post_attention_layernorm.weight", s_.hidden);
        attention(p, i);
        ffn(p, "mlp.gate_proj.weight", "mlp.up_proj.weight", "mlp.down_proj.weight");
        break;
      case ExampleArch::Qwen35:
        gain(p + "input_layernorm.weight", s_.hidden);
        gain(p + "post_attention_layernorm.weight", s_.hidden);
        // Substring match: any type containing linear_attention takes the linear path.
        if (type.find("linear_attention") != std::string::npos) linear_attention(p);
        else attention(p, i);
        ffn(p, "mlp.gate_proj.weight", "mlp.up_proj.weight", "mlp.down_proj.weight");
        break;
      case ExampleArch::Lfm2:
        gain(p + "operator_norm.weight", s_.hidden);
        gain(p + "ffn_norm.weight", s_.hidden);
        if (type.find("conv") != std::string::npos) conv(p);
        else attention(p, i);
        // Experts replace the dense feed-forward only from layer dense_layers on; e.g.
        // dense_layers 2 keeps layers 0 and 1 dense.
        if (s_.experts > 0 && i >= s_.dense_layers) experts(p, i);
        else ffn(p, "feed_forward.w1.weight", "feed_forward.w3.weight", "feed_forward.w2.weight");
        break;
      case ExampleArch::Gemma3:
      case ExampleArch::Gemma3n:
        gain(p + "input_layernorm.weight", s_.hidden);
        gain(p + "post_attention_layernorm.weight", s_.hidden);
        gain(p + "pre_feedforward_layernorm.weight", s_.hidden);
        gain(p + "post_feedforward_layernorm.weight", s_.hidden);
        attention(p, i);
        ffn(p, "mlp.gate_proj.weight", "mlp.up_proj.weight", "mlp.down_proj.weight");
        if (s_.arch == ExampleArch::Gemma3n) gemma3n_extras(p);
        break;
    }
  }

  void gemma3n_extras(const std::string& p) {
    matrix(p + "per_layer_input_gate.weight", s_.ple_dim, s_.hidden);
    matrix(p + "per_layer_projection.weight", s_.hidden, s_.ple_dim);
    ones(p + "post_per_layer_input_norm.weight", s_.hidden);
    // The router has 4 rows and the coefficient tables are 16x4 and 4x4, whatever the shape.
    matrix(p + "altup.modality_router.weight", 4, s_.hidden);
    ones(p + "altup.router_norm.weight", s_.hidden);
    // Small coefficients keep the four streams from growing layer over layer.
    small(p + "altup.prediction_coefs.weight", 16, 4, 0.05f);
    small(p + "altup.correction_coefs.weight", 4, 4, 0.05f);
    ones(p + "altup.correct_output_scale", s_.hidden);
    matrix(p + "laurel.linear_left.weight", s_.laurel_rank, s_.hidden);
    matrix(p + "laurel.linear_right.weight", s_.hidden, s_.laurel_rank);
    ones(p + "laurel.post_laurel_norm.weight", s_.hidden);
  }

  const ExampleShape& s_;
  std::vector<Planned> out_;
};

// Appends to weight.bin in chunks and keeps the running offset.
class BinStream {
 public:
  // The file is truncated on open. The 1 MiB buffer bounds memory whatever the tensor size.
  BinStream(const fs::path& path, std::uint64_t total, const ExampleProgress& progress)
      : path_(path), total_(total), progress_(progress), buf_(std::size_t{1} << 20) {
    file_.open(path, std::ios::binary | std::ios::trunc);
    if (!file_) throw std::runtime_error("cannot create " + path.string());
  }

  std::uint64_t pos() const { return pos_; }

  // Appends n bytes produced by fill(chunk, count) chunk by chunk; returns [start, length].
  template <class Fill>
  std::pair<std::uint64_t, std::uint64_t> put(std::uint64_t n, Fill&& fill) {
    const std::uint64_t start = pos_;
    for (std::uint64_t left = n; left > 0;) {
      const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_.size()));
      fill(buf_.data(), m);
      file_.write(buf_.data(), static_cast<std::streamsize>(m));
      if (!file_) throw std::runtime_error("cannot write " + path_.string());
      pos_ += m;
      left -= m;
      if (progress_) progress_(pos_, total_);
    }
    return {start, n};
  }

  // The close is checked on its own because buffered data may first fail to reach the file here.
  void close() {
    file_.close();
    if (!file_) throw std::runtime_error("cannot write " + path_.string());
  }

 private:
  fs::path path_;
  std::uint64_t total_;
  // Held by reference: the caller's callback must outlive the stream.
  const ExampleProgress& progress_;
  std::ofstream file_;
  std::vector<char> buf_;
  std::uint64_t pos_ = 0;
};

void put_le16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}

void put_le32(char* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// Values of a tensor in element order: constant, or uniform random.
struct ValueSource {
  // Splits each 64-bit draw into two values, low half first, so n random values consume ceil(n/2)
  // draws. A half left pending at the end is dropped, and the next tensor starts on a fresh draw.
  const Planned& t;
  Rng& rng;
  std::uint64_t pending = 0;
  bool has_pending = false;
  float next() {
    if (t.scale == 0.0f) return t.fill;
    if (!has_pending) {
      pending = rng.next();
      has_pending = true;
      return Rng::uniform(static_cast<std::uint32_t>(pending), t.scale);
    }
    has_pending = false;
    return Rng::uniform(static_cast<std::uint32_t>(pending >> 32), t.scale);
  }
};

nlohmann::json write_raw(BinStream& bin, const Planned& t, bool f32, Rng& rng) {
  ValueSource src{t, rng};
  const std::uint64_t width = f32 ? 4 : 2;
  auto [start, len] = bin.put(t.rows * t.cols * width, [&](char* p, std::size_t m) {
    // Chunks are 1 MiB, a multiple of both widths, so no element straddles two chunks; the last
    // chunk is the exact remainder.
    for (std::size_t k = 0; k < m; k += width) {
      const float v = src.next();
      // Bytes are written little-endian whatever the host order.
      if (f32) put_le32(p + k, std::bit_cast<std::uint32_t>(v));
      else put_le16(p + k, f16_bits(v));
    }
  });
  // Everything is 2-D except constant vectors, which are written as one flat dimension of
  // rows*cols.
  nlohmann::json shape = t.shape_2d ? nlohmann::json{t.rows, t.cols} : nlohmann::json{t.rows * t.cols};
  return {{"kind", "raw"}, {"dtype", f32 ? "f32" : "f16"}, {"shape", shape},
          {"offsets", {{"data", {start, len}}}}};
}

nlohmann::json write_codebook(BinStream& bin, const Planned& t, Rng& rng, std::int64_t seed) {
  const std::uint64_t groups = groups_of(t.rows);
  // Packed indices are raw random bytes, eight per draw. Because chunks are multiples of 8, only
  // the final chunk can use part of a draw, e.g. m 5 copies 5 of 8 bytes.
  auto packed = bin.put(packed_bytes(t), [&](char* p, std::size_t m) {
    for (std::size_t k = 0; k < m; k += 8) {
      const std::uint64_t r = rng.next();
      std::memcpy(p + k, &r, std::min<std::size_t>(8, m - k));
    }
  });
  const std::uint64_t levels = std::uint64_t{1} << kBits;
  // One draw per codebook level: 16 f16 levels per group at the tensor's scale.
  auto book = bin.put(2 * groups * levels, [&](char* p, std::size_t m) {
    for (std::size_t k = 0; k < m; k += 2) put_le16(p + k, f16_bits(rng.uniform(t.scale)));
  });
  // row_pad is the number of padding rows packing added, e.g. 100 rows add 28.
  nlohmann::json entry = {{"kind", "codebook"},
                          {"bits", kBits},
                          {"group_size", kGroupRows},
                          {"shape", {t.rows, t.cols}},
                          {"row_pad", groups * kGroupRows - t.rows},
                          {"codebook_share", "group"},
                          {"offsets",
                           {{"packed_indices", {packed.first, packed.second}},
                            {"codebook", {book.first, book.second}}}}};
  // Product matrices are stored rotated, as converted bundles store them;
  // embedding tables are read by row and stay in their own basis.
  if (t.kind == Planned::Matrix) entry["hadamard"] = {{"applied", true}, {"seed", seed}};
  return entry;
}

// Optional keys appear only when the shape sets them (non-zero or non-empty). tie_word_embeddings
// is always true, and plan emits no separate output matrix.
nlohmann::json model_record(const ExampleShape& s) {
  nlohmann::json m = {{"hidden_size", s.hidden},
                      {"num_layers", s.layers},
                      {"num_attention_heads", s.heads},
                      {"num_kv_heads", s.kv_heads},
                      {"intermediate_size", s.intermediate},
                      {"vocab_size", s.vocab},
                      {"context_length", s.context_length},
                      {"rope_theta", s.rope_theta},
                      {"head_dim", s.head_dim},
                      {"tie_word_embeddings", true}};
  if (!s.layer_types.empty()) m["layer_types"] = s.layer_types;
  if (s.sliding_window) m["sliding_window"] = s.sliding_window;
  if (s.conv_kernel) m["conv_l_cache"] = s.conv_kernel;
  if (s.arch == ExampleArch::Gemma3 || s.arch == ExampleArch::Gemma3n) m["hidden_act"] = "gelu_pytorch_tanh";
  if (s.arch == ExampleArch::Qwen35) m["partial_rotary_factor"] = 0.25;
  if (s.arch == ExampleArch::Gemma3n) m["num_kv_shared_layers"] = s.kv_shared_layers;
  if (s.experts) {
    m["num_experts"] = s.experts;
    m["num_experts_per_tok"] = s.experts_per_tok;
  }
  return m;
}

// Marks every every-th position counting from one; e.g. n 6 and every 6 give five of other, then
// special at index 5.
std::vector<std::string> pattern(std::uint64_t n, std::uint64_t every, const std::string& special,
                                 const std::string& other) {
  std::vector<std::string> t;
  for (std::uint64_t j = 0; j < n; ++j) t.push_back((j + 1) % every == 0 ? special : other);
  return t;
}

std::vector<ExampleShape> build_shapes() {
  std::vector<ExampleShape> v;
  {
    ExampleShape s;
    s.name = "qwen3-0.6b";
    s.model_id = "qwen/qwen3-0.6b";
    s.arch = ExampleArch::Qwen3;
    s.layers = 28, s.hidden = 1024, s.heads = 16, s.kv_heads = 8, s.head_dim = 128;
    s.intermediate = 3072, s.vocab = 151936, s.context_length = 40960, s.rope_theta = 1e6;
    v.push_back(s);
  }
  {
    ExampleShape s;
    s.name = "gemma-3-1b-it";
    s.model_id = "gemma/gemma-3-1b-it";
    s.arch = ExampleArch::Gemma3;
    s.layers = 26, s.hidden = 1152, s.heads = 4, s.kv_heads = 1, s.head_dim = 256;
    s.intermediate = 6912, s.vocab = 262144, s.context_length = 32768, s.rope_theta = 1e6;
    s.sliding_window = 512;
    s.layer_types = pattern(s.layers, 6, "full_attention", "sliding_attention");
    v.push_back(s);
  }
  {
    ExampleShape s;
    s.name = "lfm2-350m";
    s.model_id = "lfm/lfm2-350m";
    s.arch = ExampleArch::Lfm2;
    s.layers = 16, s.hidden = 1024, s.heads = 16, s.kv_heads = 8, s.head_dim = 64;
    s.intermediate = 4608, s.vocab = 65536, s.context_length = 128000, s.rope_theta = 1e6;
    s.conv_kernel = 3;
    s.layer_types.assign(s.layers, "conv");
    for (std::uint64_t j : {2, 5, 8, 10, 12, 14}) s.layer_types[j] = "full_attention";
    v.push_back(s);
  }
  {
    // Every fourth layer gated full attention (8 query / 2 key-value heads of
    // 256), the others Gated DeltaNet with 16 heads of 128.
    ExampleShape s;
    s.name = "qwen3.5-0.8b";
    s.model_id = "qwen/qwen3.5-0.8b";
    s.arch = ExampleArch::Qwen35;
    s.layers = 24, s.hidden = 1024, s.heads = 8, s.kv_heads = 2, s.head_dim = 256;
    s.intermediate = 3584, s.vocab = 248320, s.context_length = 262144, s.rope_theta = 1e7;
    s.gated_attention = true;
    s.linear_heads = 16, s.linear_head_dim = 128, s.linear_conv_kernel = 4;
    s.layer_types = pattern(s.layers, 4, "full_attention", "linear_attention");
    v.push_back(s);
  }
  {
    ExampleShape s;
    s.name = "gemma-3n-e2b-it";
    s.model_id = "gemma/gemma-3n-e2b-it";
    s.arch = ExampleArch::Gemma3n;
    s.layers = 30, s.hidden = 2048, s.heads = 8, s.kv_heads = 2, s.head_dim = 256;
    s.intermediate = 8192, s.vocab = 262400, s.context_length = 32768, s.rope_theta = 1e6;
    s.sliding_window = 512;
    s.layer_types = pattern(s.layers, 5, "full_attention", "sliding_attention");
    s.ple_dim = 256, s.ple_vocab = 262144, s.laurel_rank = 64, s.kv_shared_layers = 10;
    v.push_back(s);
  }
  {
    // LFM2 with a mixture of experts: 18 short-convolution and 6 attention
    // layers; the first two keep a dense feed-forward, the others route each
    // token to 4 of 32 experts. About 8.3 B parameters, 1.5 B active.
    ExampleShape s;
    s.name = "lfm2-8b-a1b";
    s.model_id = "lfm/lfm2-8b-a1b";
    s.arch = ExampleArch::Lfm2;
    s.layers = 24, s.hidden = 2048, s.heads = 32, s.kv_heads = 8, s.head_dim = 64;
    s.intermediate = 7168, s.vocab = 65536, s.context_length = 128000, s.rope_theta = 1e6;
    s.conv_kernel = 3;
    s.layer_types.assign(s.layers, "conv");
    for (std::uint64_t j : {2, 6, 10, 14, 18, 21}) s.layer_types[j] = "full_attention";
    s.experts = 32, s.experts_per_tok = 4, s.expert_intermediate = 1792, s.dense_layers = 2;
    v.push_back(s);
  }
  return v;
}

}  // namespace

const std::vector<ExampleShape>& example_shapes() {
  // Built once on first call, so the pointers find_example_shape returns stay valid for the rest
  // of the program.
  static const std::vector<ExampleShape> shapes = build_shapes();
  return shapes;
}

const ExampleShape* find_example_shape(std::string_view name) {
  for (const auto& s : example_shapes())
    if (s.name == name) return &s;
  return nullptr;
}

// Shared dimensions get fixed small values, and sliding_window becomes 8 only when the shape had
// one. Per-arch layer counts keep each layer pattern's period.
ExampleShape miniature(const ExampleShape& shape) {
  ExampleShape s = shape;
  s.hidden = 64, s.heads = 4, s.kv_heads = 2, s.head_dim = 16, s.intermediate = 96, s.vocab = 300;
  s.context_length = 512;
  if (s.sliding_window) s.sliding_window = 8;
  switch (s.arch) {
    case ExampleArch::Qwen3:
      s.layers = 2;
      break;
    case ExampleArch::Gemma3:
      s.layers = 6;
      s.layer_types = pattern(s.layers, 6, "full_attention", "sliding_attention");
      break;
    case ExampleArch::Lfm2:
      s.layers = 4;
      s.layer_types = {"conv", "conv", "full_attention", "conv"};
      // Expert settings shrink only for shapes that have experts.
      if (s.experts) s.experts = 4, s.experts_per_tok = 2, s.expert_intermediate = 32, s.dense_layers = 1;
      break;
    case ExampleArch::Qwen35:
      s.layers = 4;
      s.layer_types = pattern(s.layers, 4, "full_attention", "linear_attention");
      s.linear_heads = 4, s.linear_head_dim = 8;
      break;
    case ExampleArch::Gemma3n:
      // Ten layers: the three shared ones (7-9) read both a sliding and a
      // full producer, as in the real model.
      s.layers = 10;
      s.layer_types = pattern(s.layers, 5, "full_attention", "sliding_attention");
      // ple_vocab follows the shrunken vocab of 300.
      s.ple_dim = 8, s.ple_vocab = s.vocab, s.laurel_rank = 4, s.kv_shared_layers = 3;
      break;
  }
  return s;
}

std::string example_dir_name(const ExampleShape& shape, ExampleQuant quant) {
  return quant == ExampleQuant::Q4 ? shape.name + "_q4" : shape.name;
}

ExampleStats write_example_bundle(const ExampleShape& shape, ExampleQuant quant, const fs::path& dir,
                                  const ExampleProgress& progress) {
  const std::vector<Planned> plan = Planner(shape).plan();
  ExampleStats stats;
  for (const auto& t : plan) {
    stats.parameters += t.rows * t.cols;
    // weight_bytes is computed from the plan before anything is written, and serves as the total
    // passed to progress.
    stats.weight_bytes += planned_bytes(t, quant);
  }
  stats.tensors = plan.size();

  std::error_code ec;
  // An existing dir is accepted; the .partial files are truncated and the final names replaced.
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
  const fs::path bin_tmp = dir / "weight.bin.partial", cfg_tmp = dir / "config.json.partial";

  const bool q4 = quant == ExampleQuant::Q4;
  nlohmann::json tensors = nlohmann::json::object();
  // The seed differs by quantization, so the F32 and Q4 bundles of one shape draw different
  // values.
  Rng rng{{q4 ? 0x6b69766full : 0x6b69766eull}};
  // Advanced for every codebook tensor, tables included, though only matrices record it in their
  // hadamard entry.
  std::int64_t seed = 1;
  {
    // The scope ends BinStream's lifetime before config.json is written.
    BinStream bin(bin_tmp, stats.weight_bytes, progress);
    for (const auto& t : plan) {
      // write_raw gets f32 = !q4, so vectors inside a Q4 bundle are stored as f16.
      tensors[t.name] = (!q4 || t.kind == Planned::Vector) ? write_raw(bin, t, !q4, rng)
                                                          : write_codebook(bin, t, rng, seed++);
    }
    bin.close();
  }
  nlohmann::json config = {{"format", "kivo-quant-bundle"},
                           {"format_version", 2},
                           {"quantization", q4 ? "q4_group" : "f32"},
                           {"model", model_record(shape)},
                           {"tensors", std::move(tensors)}};
  if (q4) config["group_size_default"] = kGroupRows;
  {
    std::ofstream f(cfg_tmp, std::ios::binary | std::ios::trunc);
    const std::string text = config.dump(1);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.close();
    if (!f) throw std::runtime_error("cannot write " + cfg_tmp.string());
  }
  // config.json goes last: until it is in place the directory is no bundle.
  fs::remove(dir / "config.json", ec);
  // Any old config.json is removed first, so the directory has no config while weight.bin is
  // replaced. A failure in any step skips the remaining steps through ec.
  if (!ec) fs::rename(bin_tmp, dir / "weight.bin", ec);
  if (!ec) fs::rename(cfg_tmp, dir / "config.json", ec);
  if (ec) throw std::runtime_error("cannot finish " + dir.string() + ": " + ec.message());
  return stats;
}

std::vector<std::uint32_t> prompt_ids(std::size_t n, std::uint64_t vocab) {
  std::vector<std::uint32_t> ids(n);
  std::uint64_t x = 0x243F6A8885A308D3ull;
  for (auto& id : ids) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    id = static_cast<std::uint32_t>(vocab ? (x >> 33) % vocab : 0);
  }
  return ids;
}

}  // namespace kivo
