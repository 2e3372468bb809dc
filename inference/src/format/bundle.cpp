/*
 * Loads a model bundle directory and converts its architecture record back to JSON. load_bundle
 * checks that config.json and weight.bin are regular files, reads config.json as text, and parses
 * it through JsonReader. parse_bundle_config and parse_model each keep a Seen for their own
 * object, so keys are unique per record and required ones are checked once the object closes. Only
 * after parsing are the format tag and version checked; weight.bin is then mapped and the tensor
 * table built from the parsed "tensors" object. Tensor lookups report a missing name as a Format
 * error, which first_present treats as a cue to try the next candidate.
 */
#include "format/bundle.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>

#include "kivo/kernel/error.hpp"
#include "format/json_reader.hpp"
#include "kivo/base/utf8.hpp"

namespace kivo {

namespace {

constexpr std::string_view kFormatTag = "kivo-quant-bundle";

// Tracks which keys of one record were seen, refusing repeats.
class Seen {
 public:
  explicit Seen(JsonReader& r) : r_(r) {}
  void mark(const std::string& key) {
    // set::insert reports false for a key already present; the reader's fail gives the message a
    // line and column.
    if (!keys_.insert(key).second) r_.fail("duplicate field `" + key + "`");
  }
  bool has(const char* key) const { return keys_.count(key) != 0; }
  void require(std::initializer_list<const char*> keys) const {
    for (const char* k : keys) {
      if (!has(k)) r_.fail(std::string("missing field `") + k + "`");
    }
  }

 private:
  JsonReader& r_;
  std::set<std::string> keys_;
};

ModelConfig parse_model(JsonReader& r) {
  ModelConfig m;
  Seen seen(r);
  // An explicit null resets the field, so null and an absent key end up the same; the key still
  // counts as seen, so a second null is a duplicate.
  auto opt_u64 = [&](const std::string& k, std::optional<std::uint64_t>& f) {
    if (r.null()) f.reset();
    else f = r.unsigned_int(k);
  };
  auto opt_bool = [&](const std::string& k, std::optional<bool>& f) {
    if (r.null()) f.reset();
    else f = r.boolean(k);
  };
  auto opt_f32 = [&](const std::string& k, std::optional<float>& f) {
    if (r.null()) f.reset();
    else f = static_cast<float>(r.number(k));
  };
  r.object("model", [&](const std::string& k) {
    static const std::set<std::string> known = {
        "hidden_size", "num_layers", "num_attention_heads", "num_kv_heads", "intermediate_size",
        "vocab_size", "context_length", "rope_theta", "head_dim", "layer_types",
        "num_kv_shared_layers", "use_double_wide_mlp", "hidden_act", "num_experts",
        "num_experts_per_tok", "tie_word_embeddings", "conv_l_cache", "sliding_window",
        "partial_rotary_factor", "global_head_dim"};
    // Unknown keys are skipped before mark, so a repeated unknown key is never refused and never
    // affects the result.
    if (!known.count(k)) {
      r.skip_value();
      return;
    }
    seen.mark(k);
    if (k == "hidden_size") m.hidden_size = r.unsigned_int(k);
    else if (k == "num_layers") m.num_layers = r.unsigned_int(k);
    else if (k == "num_attention_heads") m.num_attention_heads = r.unsigned_int(k);
    else if (k == "num_kv_heads") m.num_kv_heads = r.unsigned_int(k);
    else if (k == "intermediate_size") m.intermediate_size = r.unsigned_int(k);
    else if (k == "vocab_size") m.vocab_size = r.unsigned_int(k);
    else if (k == "context_length") m.context_length = r.unsigned_int(k);
    else if (k == "rope_theta") m.rope_theta = static_cast<float>(r.number(k));
    else if (k == "head_dim") opt_u64(k, m.head_dim);
    else if (k == "layer_types") {
      if (r.null()) {
        m.layer_types.reset();
      } else {
        // The whole value is read first and checked afterwards, so a type error is reported at the
        // position just past the array.
        nlohmann::json v = r.value();
        if (!v.is_array()) r.fail("invalid type for `layer_types`: expected an array of strings");
        std::vector<std::string> types;
        for (const auto& e : v) {
          if (!e.is_string()) r.fail("invalid type for `layer_types`: expected an array of strings");
          types.push_back(e.get<std::string>());
        }
        m.layer_types = std::move(types);
      }
    } else if (k == "num_kv_shared_layers") opt_u64(k, m.num_kv_shared_layers);
    else if (k == "use_double_wide_mlp") opt_bool(k, m.use_double_wide_mlp);
    else if (k == "hidden_act") {
      if (r.null()) m.hidden_act.reset();
      else m.hidden_act = r.string(k);
    } else if (k == "num_experts") opt_u64(k, m.num_experts);
    else if (k == "num_experts_per_tok") opt_u64(k, m.num_experts_per_tok);
    else if (k == "tie_word_embeddings") opt_bool(k, m.tie_word_embeddings);
    else if (k == "conv_l_cache") opt_u64(k, m.conv_l_cache);
    else if (k == "sliding_window") opt_u64(k, m.sliding_window);
    else if (k == "partial_rotary_factor") opt_f32(k, m.partial_rotary_factor);
    else if (k == "global_head_dim") opt_u64(k, m.global_head_dim);
  });
  // Required fields are checked only after the whole object has been read, so they may appear in
  // any order; an explicit null on one of them already fails as a type error.
  seen.require({"hidden_size", "num_layers", "num_attention_heads", "num_kv_heads",
                "intermediate_size", "vocab_size", "context_length"});
  return m;
}

std::string read_utf8_file(const std::filesystem::path& p) {
  // errno is cleared so that only a failure from this open is reported; EIO stands in when the
  // stream fails without setting errno.
  errno = 0;
  std::ifstream f(p, std::ios::binary);
  if (!f) throw EngineError::from_errno(errno ? errno : EIO);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw EngineError::from_errno(errno ? errno : EIO);
  if (utf8::validate(text)) throw EngineError::io("stream did not contain valid UTF-8");
  return text;
}

bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload never throws, so an unreadable path returns false and is reported as a
  // missing file.
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

BundleConfig parse_bundle_config(std::string_view text) {
  JsonReader r(text);
  BundleConfig c;
  Seen seen(r);
  r.object("config", [&](const std::string& k) {
    static const std::set<std::string> known = {"format", "format_version", "quantization",
                                                "group_size_default", "hadamard_seed", "model",
                                                "tensors"};
    if (!known.count(k)) {
      r.skip_value();
      return;
    }
    seen.mark(k);
    if (k == "format") {
      c.format = r.string(k);
    } else if (k == "format_version") {
      std::uint64_t v = r.unsigned_int(k);
      // Values are read as 64-bit and narrowed only after this check: 4294967295 is kept,
      // 4294967296 fails.
      if (v > std::numeric_limits<std::uint32_t>::max()) {
        r.fail("invalid value for `format_version`: " + std::to_string(v) +
               " does not fit in 32 bits");
      }
      c.format_version = static_cast<std::uint32_t>(v);
    } else if (k == "quantization") {
      c.quantization = r.string(k);
    } else if (k == "group_size_default") {
      c.group_size_default = r.unsigned_int(k);
    } else if (k == "hadamard_seed") {
      if (r.null()) c.hadamard_seed.reset();
      else c.hadamard_seed = r.signed_int(k);
    } else if (k == "model") {
      c.model = parse_model(r);
    } else if (k == "tensors") {
      // Read as a generic value; its entries are checked later, against the mapped weights.
      nlohmann::json t = r.value();
      if (!t.is_object()) r.fail("invalid type for `tensors`: expected an object");
      c.tensors = std::move(t);
    }
  });
  // group_size_default and hadamard_seed are optional; when absent they keep 0 and an empty
  // optional.
  seen.require({"format", "format_version", "quantization", "model", "tensors"});
  // finish comes after the object, so text after the closing brace fails the whole parse.
  r.finish();
  return c;
}

Bundle load_bundle(const std::filesystem::path& dir) {
  const auto config_path = dir / "config.json";
  const auto weight_path = dir / "weight.bin";
  // Made readable for messages only; the path itself is used unchanged.
  const std::string shown = utf8::lossy(dir.native());
  if (!regular_file(config_path)) throw EngineError::format("missing config.json in " + shown);
  if (!regular_file(weight_path)) throw EngineError::format("missing weight.bin in " + shown);

  BundleConfig cfg = parse_bundle_config(read_utf8_file(config_path));
  if (cfg.format != kFormatTag) throw EngineError::format("unsupported format " + quote_escaped(cfg.format));
  // Versions 1 and 2 are the only ones accepted; any other number, 0 included, is refused.
  if (cfg.format_version != 1 && cfg.format_version != 2) {
    throw EngineError::format("unsupported format_version " + std::to_string(cfg.format_version));
  }

  Bundle b;
  b.root = dir;
  b.model = std::move(cfg.model);
  b.quantization = std::move(cfg.quantization);
  b.format_version = cfg.format_version;
  b.group_size_default = cfg.group_size_default;
  b.hadamard_seed = cfg.hadamard_seed;
  b.weight_map = MappedFile::open(weight_path);
  // tensor table: built from cfg.tensors against the mapping.
  b.tensors = build_tensor_table(cfg.tensors, b.weight_map->bytes(), b.group_size_default);
  return b;
}

}  // namespace kivo

namespace kivo {

nlohmann::json model_config_to_json(const ModelConfig& m) {
  // The eight required fields are always written; rope_theta is written even when it came from the
  // default.
  nlohmann::json j = {
      {"hidden_size", m.hidden_size},
      {"num_layers", m.num_layers},
      {"num_attention_heads", m.num_attention_heads},
      {"num_kv_heads", m.num_kv_heads},
      {"intermediate_size", m.intermediate_size},
      {"vocab_size", m.vocab_size},
      {"context_length", m.context_length},
      {"rope_theta", m.rope_theta},
  };
  // Optional fields are written only when set, so an input null and an absent key both leave the
  // key out.
  auto put = [&](const char* k, const auto& opt) {
    if (opt) j[k] = *opt;
  };
  put("head_dim", m.head_dim);
  put("layer_types", m.layer_types);
  put("num_kv_shared_layers", m.num_kv_shared_layers);
  put("use_double_wide_mlp", m.use_double_wide_mlp);
  put("hidden_act", m.hidden_act);
  put("num_experts", m.num_experts);
  put("num_experts_per_tok", m.num_experts_per_tok);
  put("tie_word_embeddings", m.tie_word_embeddings);
  put("conv_l_cache", m.conv_l_cache);
  put("sliding_window", m.sliding_window);
  put("partial_rotary_factor", m.partial_rotary_factor);
  put("global_head_dim", m.global_head_dim);
  return j;
}

// For tried {"a", "b"} the message is "missing tensor (tried a, b)".
void throw_missing_tensor(std::span<const std::string> tried) {
  std::string list;
  for (std::size_t i = 0; i < tried.size(); ++i) {
    if (i) list += ", ";
    list += tried[i];
  }
  throw EngineError::format("missing tensor (tried " + list + ")");
}

LoadedWeight Bundle::weight_loaded(std::string_view name) const {
  auto it = tensors.find(std::string(name));
  // This is a Format error, which first_present treats as "try the next name".
  if (it == tensors.end()) throw EngineError::format("missing tensor " + std::string(name));
  return decode_tensor(name, it->second, hadamard_seed);
}

LoadedWeight Bundle::weight_loaded_any(std::span<const std::string> names) const {
  return first_present(names, [&](const std::string& n) { return weight_loaded(n); });
}

}  // namespace kivo
