/*
 * Turns a test bundle of raw f32 tensors into a checkpoint directory laid out like a published
 * model family. read_fixture_bundle loads the bundle. write_hf_checkpoint then renames tensors for
 * the family, adds extra tensors, builds config.json from the bundle's model record and writes the
 * sorted tensors to one or more safetensors files. The family is chosen by a prefix of the string
 * b, and hf_config derives several fields from the shapes of specific tensors, so those fields
 * appear only when the tensors do. stored_value gives the float a test should read back after F16
 * or BF16 encoding.
 */
#include "hf_checkpoint.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <cstdio>
#include <stdexcept>

#include "bundle_writer.hpp"

namespace kivo::testing {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Reads the whole file as bytes; an unopenable path throws runtime_error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file; a failed open or write throws runtime_error.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) throw std::runtime_error("cannot write " + p.string());
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool ends_with(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// Dense and MoE LFM2 families both pass this test.
bool is_lfm(const std::string& b) { return starts_with(b, "lfm2"); }

// Deterministic filler cycling scale times -3, -2, ..., 3; i = 0 gives -3*scale and i = 10 gives
// 0.
std::vector<float> ramp(std::size_t n, float scale) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(static_cast<int>(i % 7) - 3);
  return v;
}

// The first tensor with that exact name, or null.
const HfTensor* find(const FixtureBundle& f, const std::string& name) {
  for (const auto& t : f.tensors)
    if (t.name == name) return &t;
  return nullptr;
}

// Each bool adds 0 or 1, counting tensors whose names end with suffix.
std::uint64_t count_suffix(const FixtureBundle& f, const std::string& suffix) {
  std::uint64_t n = 0;
  for (const auto& t : f.tensors) n += ends_with(t.name, suffix);
  return n;
}

// The fields every family's config shares, under the published names.
json common_text_config(const json& m) {
  // Maps the bundle's model keys to config names, e.g. num_layers to num_hidden_layers and
  // context_length to max_position_embeddings, and fixes the norm epsilon, initializer range and
  // special token ids.
  json c = {{"hidden_size", m["hidden_size"]},
            {"num_hidden_layers", m["num_layers"]},
            {"num_attention_heads", m["num_attention_heads"]},
            {"num_key_value_heads", m["num_kv_heads"]},
            {"intermediate_size", m["intermediate_size"]},
            {"vocab_size", m["vocab_size"]},
            {"max_position_embeddings", m["context_length"]},
            {"rms_norm_eps", 1e-6},
            {"initializer_range", 0.02},
            {"bos_token_id", 2},
            {"eos_token_id", 1}};
  return c;
}

// Chooses the layout by prefix of b. The prefixes are disjoint ("qwen3-" does not match
// "qwen3.5-", nor "gemma-3-" match "gemma-3n-"), so branch order does not matter. Keys read from m
// with operator[] are expected in the model record; only opt copies a key conditionally.
json hf_config(const FixtureBundle& f, const std::string& b) {
  const json& m = f.model;
  json c = common_text_config(m);
  const auto opt = [&](const char* from, const char* to, json& into) {
    if (m.contains(from)) into[to] = m[from];
  };
  // Qwen3 is a flat causal-LM config with the sliding window turned off.
  if (starts_with(b, "qwen3-")) {
    c["architectures"] = {"Qwen3ForCausalLM"};
    c["model_type"] = "qwen3";
    c["rope_theta"] = m["rope_theta"];
    c["head_dim"] = m["head_dim"];
    c["hidden_act"] = m["hidden_act"];
    c["tie_word_embeddings"] = m["tie_word_embeddings"];
    c["attention_bias"] = false;
    c["sliding_window"] = nullptr;
    c["use_sliding_window"] = false;
    c["max_window_layers"] = m["num_layers"];
    c["torch_dtype"] = "bfloat16";
    return c;
  }
  if (starts_with(b, "gemma-3-")) {
    c["architectures"] = {"Gemma3ForCausalLM"};
    c["model_type"] = "gemma3_text";
    c["rope_theta"] = m["rope_theta"];
    c["rope_local_base_freq"] = 10000.0;
    c["head_dim"] = m["head_dim"];
    c["query_pre_attn_scalar"] = m["head_dim"];
    c["hidden_activation"] = m["hidden_act"];
    c["sliding_window"] = m["sliding_window"];
    c["layer_types"] = m["layer_types"];
    c["final_logit_softcapping"] = nullptr;
    c["attn_logit_softcapping"] = nullptr;
    c["torch_dtype"] = "bfloat16";
    return c;
  }
  // Gemma-3n and Gemma-4 nest the text fields under text_config inside a multimodal top level, and
  // t starts as a copy of the common fields.
  if (starts_with(b, "gemma-3n-") || starts_with(b, "gemma-4-")) {
    const bool g4 = starts_with(b, "gemma-4-");
    json t = c;
    t["model_type"] = g4 ? "gemma4_text" : "gemma3n_text";
    t["head_dim"] = m["head_dim"];
    t["hidden_activation"] = m["hidden_act"];
    t["sliding_window"] = m["sliding_window"];
    t["layer_types"] = m["layer_types"];
    opt("num_kv_shared_layers", "num_kv_shared_layers", t);
    t["final_logit_softcapping"] = 30.0;
    // The per-layer-input sizes come from tensor shapes and are set only when those tensors exist:
    // the norm's length and the per-layer embedding's row count.
    const HfTensor* ple_norm = find(f, "model.language_model.per_layer_projection_norm.weight");
    const HfTensor* ple_embed = find(f, "model.language_model.embed_tokens_per_layer.weight");
    if (ple_norm) t["hidden_size_per_layer_input"] = ple_norm->shape[0];
    if (ple_embed) t["vocab_size_per_layer_input"] = ple_embed->shape[0];
    if (g4) {
      t["global_head_dim"] = m["global_head_dim"];
      t["use_double_wide_mlp"] = m["use_double_wide_mlp"];
      // The newer layout: one rotary record per attention kind.
      t["rope_parameters"] = {
          {"full_attention",
           {{"rope_type", "proportional"}, {"rope_theta", m["rope_theta"]}, {"partial_rotary_factor", m["partial_rotary_factor"]}}},
          {"sliding_attention", {{"rope_type", "default"}, {"rope_theta", 10000.0}}}};
    } else {
      // Gemma-3n declares one feed-forward width per layer.
      t["intermediate_size"] = json(std::vector<json>(m["num_layers"].get<std::size_t>(), m["intermediate_size"]));
      t["rope_theta"] = m["rope_theta"];
      t["rope_local_base_freq"] = 10000.0;
      // Activation sparsity is 0.95 on the first ten layers (or on all layers when there are
      // fewer) and 0 on the rest.
      std::vector<double> sparsity(m["num_layers"].get<std::size_t>(), 0.0);
      for (std::size_t i = 0; i < sparsity.size() && i < 10; ++i) sparsity[i] = 0.95;
      t["activation_sparsity_pattern"] = sparsity;
      t["altup_num_inputs"] = 4;
      t["altup_active_idx"] = 0;
      // laurel_rank is the row count of layer 0's laurel linear_left weight and is set only when
      // that tensor exists.
      if (const HfTensor* l = find(f, "model.language_model.layers.0.laurel.linear_left.weight"))
        t["laurel_rank"] = l->shape[0];
    }
    json top = {{"architectures", {g4 ? "Gemma4ForConditionalGeneration" : "Gemma3nForConditionalGeneration"}},
                {"model_type", g4 ? "gemma4" : "gemma3n"},
                {"text_config", t},
                {"vision_config", {{"model_type", g4 ? "gemma4_vision" : "gemma3n_vision"}, {"hidden_size", 8}}},
                {"tie_word_embeddings", m["tie_word_embeddings"]},
                {"torch_dtype", "bfloat16"}};
    // Only Gemma-3n gets an audio_config.
    if (!g4) top["audio_config"] = {{"model_type", "gemma3n_audio"}, {"hidden_size", 8}};
    return top;
  }
  // LFM2 configs use their own names: norm_eps replaces rms_norm_eps, block_ff_dim carries the
  // feed-forward width and tie_embedding the tying flag.
  if (is_lfm(b)) {
    // A model record with num_experts selects the MoE variant.
    const bool moe = m.contains("num_experts");
    c["architectures"] = {moe ? "Lfm2MoeForCausalLM" : "Lfm2ForCausalLM"};
    c["model_type"] = moe ? "lfm2_moe" : "lfm2";
    c["rope_theta"] = m["rope_theta"];
    c["conv_L_cache"] = m["conv_l_cache"];
    c["conv_bias"] = false;
    c["layer_types"] = m["layer_types"];
    c["norm_eps"] = 1e-5;
    c["block_ff_dim"] = m["intermediate_size"];
    c["block_auto_adjust_ff_dim"] = false;
    c["tie_embedding"] = m["tie_word_embeddings"];
    c["num_heads"] = m["num_attention_heads"];
    c.erase("rms_norm_eps");
    if (moe) {
      c["num_experts"] = m["num_experts"];
      c["num_experts_per_tok"] = m["num_experts_per_tok"];
      // Dense layers are those without a router gate tensor; e.g. 4 layers with 2 names ending in
      // .feed_forward.gate.weight give 2.
      c["num_dense_layers"] = m["num_layers"].get<std::uint64_t>() - count_suffix(f, ".feed_forward.gate.weight");
      // The expert width is the row count of expert 0's gate weight in layer 2, looked up under
      // its bundle name, and is set only when that tensor exists.
      if (const HfTensor* e = find(f, "blk.2.ffn_gate.0.weight")) c["moe_intermediate_size"] = e->shape[0];
      c["use_expert_bias"] = true;
      c["norm_topk_prob"] = true;
    }
    c["torch_dtype"] = "bfloat16";
    return c;
  }
  // Qwen3.5 nests the text fields under text_config. The linear-attention head counts and dims
  // come from the shapes of layer 0's A_log, norm and conv1d tensors, each set only when the
  // tensor exists. The conv kernel size is the conv weight's last dimension.
  if (starts_with(b, "qwen3.5-")) {
    json t = c;
    t["model_type"] = "qwen3_5_text";
    t["head_dim"] = m["head_dim"];
    t["hidden_act"] = m["hidden_act"];
    t["layer_types"] = m["layer_types"];
    t["full_attention_interval"] = 2;
    t["attn_output_gate"] = true;
    if (const HfTensor* a = find(f, "model.language_model.layers.0.linear_attn.A_log")) {
      t["linear_num_value_heads"] = a->shape[0];
      t["linear_num_key_heads"] = a->shape[0];
    }
    if (const HfTensor* n = find(f, "model.language_model.layers.0.linear_attn.norm.weight")) {
      t["linear_key_head_dim"] = n->shape[0];
      t["linear_value_head_dim"] = n->shape[0];
    }
    if (const HfTensor* k = find(f, "model.language_model.layers.0.linear_attn.conv1d.weight"))
      t["linear_conv_kernel_dim"] = k->shape.back();
    t["rope_parameters"] = {{"rope_type", "default"},
                            {"rope_theta", m["rope_theta"]},
                            {"partial_rotary_factor", m["partial_rotary_factor"]},
                            {"mrope_interleaved", true},
                            {"mrope_section", {11, 11, 10}}};
    return {{"architectures", {"Qwen3_5ForConditionalGeneration"}},
            {"model_type", "qwen3_5"},
            {"text_config", t},
            {"vision_config", {{"model_type", "qwen3_5"}, {"hidden_size", 8}}},
            {"tie_word_embeddings", m["tie_word_embeddings"]},
            {"torch_dtype", "bfloat16"}};
  }
  // Any other prefix has no layout.
  throw std::runtime_error("no checkpoint layout for " + b);
}

// Tensors real checkpoints carry beside the text model.
std::vector<HfTensor> extras(const FixtureBundle& f, const std::string& b) {
  // Each family adds tensors outside the text model, with fixed shapes whose ramp lengths equal
  // the shape products, e.g. 8*3*3*3 = 216.
  std::vector<HfTensor> x;
  if (starts_with(b, "qwen3-")) {
    // Some exports store the tied head as well.
    if (const HfTensor* e = find(f, "model.embed_tokens.weight")) x.push_back({"lm_head.weight", e->shape, e->values});
  } else if (starts_with(b, "gemma-3n-")) {
    x.push_back({"model.vision_tower.timm_model.conv_stem.conv.weight", {8, 3, 3, 3}, ramp(216, 0.01f)});
    x.push_back({"model.audio_tower.subsample_conv_projection.conv_0.conv.weight", {4, 1, 3, 3}, ramp(36, 0.02f)});
    x.push_back({"model.embed_vision.embedding.weight", {16, 8}, ramp(128, 0.03f)});
  } else if (starts_with(b, "gemma-4-")) {
    x.push_back({"model.vision_tower.patch_embedder.input_proj.weight", {8, 12}, ramp(96, 0.01f)});
    x.push_back({"model.embed_vision.embedding_projection.weight", {8, 8}, ramp(64, 0.02f)});
  } else if (starts_with(b, "qwen3.5-")) {
    x.push_back({"model.visual.blocks.0.attn.qkv.weight", {24, 8}, ramp(192, 0.01f)});
    x.push_back({"mtp.fc.weight", {8, 16}, ramp(128, 0.02f)});
  } else if (is_lfm(b)) {
    // Each router gate gets a zero expert_bias vector of its row count beside it;
    // model.layers.3.feed_forward.gate.weight gives model.layers.3.feed_forward.expert_bias.
    for (const auto& t : f.tensors)
      if (ends_with(t.name, ".feed_forward.gate.weight")) {
        std::string bias = t.name.substr(0, t.name.size() - std::string("gate.weight").size()) + "expert_bias";
        x.push_back({bias, {t.shape[0]}, std::vector<float>(t.shape[0], 0.0f)});
      }
  }
  return x;
}

// One-based, five-digit shard names: k = 0 of n = 3 gives model-00001-of-00003.safetensors.
std::string shard_name(std::size_t k, std::size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "model-%05zu-of-%05zu.safetensors", k + 1, n);
  return buf;
}

}  // namespace

// The dtype spelling that safetensors headers use.
const char* st_dtype_name(StDtype d) {
  switch (d) {
    case StDtype::F32: return "F32";
    case StDtype::F16: return "F16";
    case StDtype::BF16: return "BF16";
  }
  return "?";
}

// Rounds to nearest even by adding 0x7FFF plus the lowest kept bit before dropping the low 16
// bits, so 0x3F808000 becomes 0x3F80 and 0x3F818000 becomes 0x3F82. A value past the largest
// finite bf16 carries into infinity.
std::uint16_t f32_to_bf16_bits(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  // NaNs are truncated instead of rounded, since rounding could carry them into infinity. They
  // also get the quiet bit, so a payload held only in the low 16 bits still leaves a NaN.
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((x >> 16) | 0x40u);  // quiet NaN
  const std::uint32_t rounding = 0x7FFFu + ((x >> 16) & 1u);
  return static_cast<std::uint16_t>((x + rounding) >> 16);
}

// Exact, since a bf16 is the top half of an f32.
float bf16_bits_to_f32(std::uint16_t b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

// Decodes exactly like the bundle writer's f16 reader; every NaN becomes the one quiet NaN.
float f16_bits_to_f32(std::uint16_t h) {
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  const float sign = (h & 0x8000) ? -1.0f : 1.0f;
  if (exp == 0) return sign * std::ldexp(static_cast<float>(mant), -24);
  if (exp == 31) return mant ? std::numeric_limits<float>::quiet_NaN() : sign * INFINITY;
  return sign * std::ldexp(static_cast<float>(mant | 0x400), exp - 25);
}

// The float that a tensor written with dtype d decodes back to, for comparing against what a
// loader reads.
float stored_value(float f, StDtype d) {
  switch (d) {
    case StDtype::F32: return f;
    case StDtype::BF16: return bf16_bits_to_f32(f32_to_bf16_bits(f));
    case StDtype::F16: return f16_bits_to_f32(f32_to_f16_bits(f));
  }
  return f;
}

// Safetensors framing: the header length as 8 little-endian bytes, then the JSON header, then the
// data.
std::string safetensors_bytes(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + header + data;
}

// Tensors are laid out back to back in the given order, each value little-endian in its dtype.
// data_offsets are [begin, end) within the data block that follows the header.
void write_safetensors(const fs::path& file, const std::vector<HfTensor>& tensors, const json& metadata) {
  json header = json::object();
  // __metadata__ is written only when metadata is non-empty.
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::string data;
  for (const auto& t : tensors) {
    const std::size_t start = data.size();
    for (float v : t.values) {
      switch (t.dtype) {
        case StDtype::F32: {
          const auto bits = std::bit_cast<std::uint32_t>(v);
          for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
          break;
        }
        case StDtype::F16:
        case StDtype::BF16: {
          const std::uint16_t bits = t.dtype == StDtype::F16 ? f32_to_f16_bits(v) : f32_to_bf16_bits(v);
          data.push_back(static_cast<char>(bits & 0xFF));
          data.push_back(static_cast<char>(bits >> 8));
          break;
        }
      }
    }
    header[t.name] = {{"dtype", st_dtype_name(t.dtype)}, {"shape", t.shape}, {"data_offsets", {start, data.size()}}};
  }
  std::string text = header.dump();
  // The reference writer pads the header with spaces to 8 bytes.
  while (text.size() % 8) text.push_back(' ');
  write_file(file, safetensors_bytes(text, data));
}

// Accepts only raw f32 entries and rejects ranges past the end of weight.bin or lengths that are
// not a multiple of 4. The bytes are copied unchanged into the float vector.
FixtureBundle read_fixture_bundle(const fs::path& dir) {
  const json cfg = json::parse(slurp(dir / "config.json"));
  const std::string bin = slurp(dir / "weight.bin");
  FixtureBundle f;
  f.model = cfg.at("model");
  for (const auto& [name, e] : cfg.at("tensors").items()) {
    if (e.at("kind") != "raw" || e.at("dtype") != "f32") throw std::runtime_error(name + ": not a raw f32 tensor");
    const auto off = e.at("offsets").at("data");
    const std::size_t start = off[0], len = off[1];
    if (start + len > bin.size() || len % 4) throw std::runtime_error(name + ": bad offsets");
    HfTensor t;
    t.name = name;
    t.shape = e.at("shape").get<std::vector<std::uint64_t>>();
    t.values.resize(len / 4);
    std::memcpy(t.values.data(), bin.data() + start, len);
    f.tensors.push_back(std::move(t));
  }
  return f;
}

// Only LFM2 names change: three attention suffixes are swapped, the final norm is renamed and
// blk.* expert weights are remapped; every other name passes through.
std::string hf_tensor_name(const std::string& b, const std::string& n) {
  if (!is_lfm(b)) return n;
  const auto swap_suffix = [&](const std::string& from, const std::string& to) -> std::optional<std::string> {
    if (!ends_with(n, from)) return std::nullopt;
    return n.substr(0, n.size() - from.size()) + to;
  };
  for (const auto& [from, to] : {std::pair<std::string, std::string>{".self_attn.o_proj.weight", ".self_attn.out_proj.weight"},
                                 {".self_attn.q_norm.weight", ".self_attn.q_layernorm.weight"},
                                 {".self_attn.k_norm.weight", ".self_attn.k_layernorm.weight"}})
    if (auto r = swap_suffix(from, to)) return *r;
  if (n == "model.norm.weight") return "model.embedding_norm.weight";
  // blk.{i}.ffn_{gate,up,down}.{e}.weight
  if (starts_with(n, "blk.")) {
    // blk.{layer}.{part}.{expert}.weight is split at its dots: blk.2.ffn_up.5.weight gives layer
    // 2, part ffn_up and expert 5, and becomes model.layers.2.feed_forward.experts.5.w3.weight.
    const auto d1 = n.find('.', 4);
    const auto d2 = n.find('.', d1 + 1);
    const auto d3 = n.find('.', d2 + 1);
    const std::string layer = n.substr(4, d1 - 4), part = n.substr(d1 + 1, d2 - d1 - 1),
                      expert = n.substr(d2 + 1, d3 - d2 - 1);
    // Any part other than ffn_gate and ffn_up maps to w2.
    const char* w = part == "ffn_gate" ? "w1" : part == "ffn_up" ? "w3" : "w2";
    return "model.layers." + layer + ".feed_forward.experts." + expert + "." + w + ".weight";
  }
  return n;
}

void write_hf_checkpoint(const FixtureBundle& f, const std::string& b, const fs::path& dir,
                         const HfWriteOptions& opts) {
  fs::create_directories(dir);
  write_file(dir / "config.json", hf_config(f, b).dump(2));
  std::vector<HfTensor> all;
  // Every tensor takes the requested dtype and its family name; its values stay f32 here and are
  // rounded only when encoded.
  for (const auto& t : f.tensors) all.push_back({hf_tensor_name(b, t.name), t.shape, t.values, opts.dtype});
  if (opts.extras)
    for (auto& t : extras(f, b)) {
      t.dtype = opts.dtype;
      all.push_back(std::move(t));
    }
  // Sorting by name fixes the order within each file and which shard each tensor lands in.
  std::sort(all.begin(), all.end(), [](const HfTensor& a, const HfTensor& c) { return a.name < c.name; });
  // A shard count of 0 is treated as 1, which writes a single model.safetensors with no index.
  const std::size_t n = std::max<std::size_t>(1, opts.shards);
  if (n == 1) {
    write_safetensors(dir / "model.safetensors", all, {{"format", "pt"}});
    return;
  }
  json map = json::object();
  // Each shard takes per = ceil(count / n) tensors in sorted order, so 5 tensors in 3 shards split
  // 2, 2, 1. When n exceeds the count, the trailing shards are written empty.
  const std::size_t per = (all.size() + n - 1) / n;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t lo = std::min(all.size(), k * per), hi = std::min(all.size(), lo + per);
    std::vector<HfTensor> part(all.begin() + lo, all.begin() + hi);
    for (const auto& t : part) map[t.name] = shard_name(k, n);
    write_safetensors(dir / shard_name(k, n), part, {{"format", "pt"}});
  }
  // The index maps each tensor name to its shard file, and total_size is written as 0.
  write_file(dir / "model.safetensors.index.json", json({{"metadata", {{"total_size", 0}}}, {"weight_map", map}}).dump(2));
}

}  // namespace kivo::testing
