// kivo make-example DIR [--shape NAME] [--quant q4|f32]: writes a bundle with
// deterministic weights, so the tool can be tried without downloading a model.
// Without --shape it is a small, complete Qwen3-shaped model whose projection
// matrices are 4-bit group codebooks stored Hadamard-rotated, as real bundles
// are. With --shape it has the real dimensions of a supported model and
// random weights, for benchmarks and memory measurements. The directory's
// last component names the model (e.g. .../qwen3-0.6b_q4).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli_util.hpp"
#include "commands.hpp"
#include "convert/bundle_file_writer.hpp"
#include "convert/example_models.hpp"
#include "convert/quantize.hpp"
#include "model/family.hpp"

namespace kivo::cli {

namespace {

// The help text is printed by both the help path and every usage error, so it lists each option
// the parser below accepts.
const char* const kUsage =
    "usage: kivo make-example DIR [--shape NAME] [--quant q4|f32]\n"
    "\n"
    "Writes a bundle with deterministic weights into DIR.\n"
    "  (no --shape)     a tiny Qwen3-shaped model written to DIR as given;\n"
    "                   name DIR after a model, e.g. /tmp/kivo/qwen3-0.6b_q4_tiny\n"
    "  --shape NAME     the real dimensions of a model, random weights:\n"
    "                   qwen3-0.6b, gemma-3-1b-it, lfm2-350m, qwen3.5-0.8b, gemma-3n-e2b-it,\n"
    "                   lfm2-8b-a1b.\n"
    "                   Written to DIR when its name already loads as that model,\n"
    "                   else to DIR/NAME_q4 (q4) or DIR/NAME (f32).\n"
    "  --quant q4|f32   q4 (default): matrices as rotated 4-bit group codebooks;\n"
    "                   f32: every tensor raw 32-bit float\n";

// A fixed sequence, so every example bundle is byte-identical.
struct Rng : SplitMix64 {
  // Uniform in [-scale, scale).
  float uniform(float scale) {
    // Shifting out 11 bits leaves 53 random bits; scaling by 2^-53 gives u in [0, 1), and 2u - 1
    // maps that onto [-1, 1) before scaling.
    const double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
    return static_cast<float>((2.0 * u - 1.0) * scale);
  }
};

// The bound shrinks with the input width; for example, cols = 64 gives scale 0.125, so every entry
// lies in [-0.125, 0.125).
std::vector<float> random_matrix(Rng& rng, std::size_t rows, std::size_t cols) {
  std::vector<float> v(rows * cols);
  const float scale = 1.0f / std::sqrt(static_cast<float>(cols));
  for (auto& x : v) x = rng.uniform(scale);
  return v;
}

// All tensors draw from one Rng in a fixed call order, so reordering, adding or removing a tensor
// changes the bytes of every tensor written after it.
void write_tiny(const std::string& dir, bool q4) {
  const std::uint64_t hidden = 64, layers = 2, heads = 4, kv_heads = 2, head_dim = 16,
                      inter = 128, vocab = 256;
  nlohmann::json config = {{"format", "kivo-quant-bundle"},
                           {"format_version", 2},
                           {"quantization", q4 ? "q4_group" : "f32"},
                           {"model",
                            {{"hidden_size", hidden},
                             {"num_layers", layers},
                             {"num_attention_heads", heads},
                             {"num_kv_heads", kv_heads},
                             {"intermediate_size", inter},
                             {"vocab_size", vocab},
                             {"context_length", 256},
                             {"rope_theta", 1000000.0},
                             {"head_dim", head_dim},
                             {"tie_word_embeddings", true}}}};
  // The library's writer refuses an existing directory; an existing DIR gets
  // the two files of a bundle assembled beside them.
  const std::filesystem::path target(dir);
  // The config is moved into the writer below, so this check must stay ahead of constructing it.
  const bool existing = std::filesystem::exists(target);
  const std::filesystem::path out = existing ? target / ".make-example.tmp" : target;
  // A temporary directory left behind by an earlier interrupted run is deleted first, since the
  // writer would refuse it as existing.
  if (existing) std::filesystem::remove_all(out);
  BundleFileWriter w(out, std::move(config));
  Rng rng{{0x6b69766f}};  // "kivo"
  // Each codebook matrix gets the next rotation seed in call order; the tiny model's 2 layers of 7
  // matrices use seeds 1 through 14.
  std::uint64_t seed = 1;
  // Vectors and the embedding are not codebook-encoded: they are stored as f16 in a q4 bundle and
  // as f32 otherwise.
  auto raw = [&](const std::string& name, std::vector<std::uint64_t> shape, const std::vector<float>& v) {
    w.append(name, q4 ? encode_raw_f16(shape, v) : encode_raw_f32(shape, v));
  };
  auto matrix = [&](const std::string& name, std::uint64_t out_f, std::uint64_t in_f) {
    // The matrix is drawn before the format branch, so q4 and f32 bundles consume the generator
    // identically and encode the same values.
    const std::vector<float> m = random_matrix(rng, out_f, in_f);
    if (!q4) {
      w.append(name, encode_raw_f32(std::vector<std::uint64_t>{out_f, in_f}, m));
      return;
    }
    CodebookOptions form;
    form.bits = 4;
    // Both input widths used here, hidden 64 and inter 128, are multiples of the group size 32.
    form.group_size = 32;
    form.rotate = true;
    form.seed = seed++;
    w.append(name, encode_codebook(out_f, in_f, m, form));
  };
  // Every norm weight is 1.0, so the norms scale nothing.
  auto ones = [&](const std::string& name, std::uint64_t n) { raw(name, {n}, std::vector<float>(n, 1.0f)); };
  // No separate head tensor is written; the config marks the embeddings as tied.
  raw("model.embed_tokens.weight", {vocab, hidden}, random_matrix(rng, vocab, hidden));
  for (std::uint64_t i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    // With 4 heads of 16 the query projection is 64 x 64, while k and v have 2 KV heads and are 32
    // x 64.
    matrix(p + "self_attn.q_proj.weight", heads * head_dim, hidden);
    matrix(p + "self_attn.k_proj.weight", kv_heads * head_dim, hidden);
    matrix(p + "self_attn.v_proj.weight", kv_heads * head_dim, hidden);
    matrix(p + "self_attn.o_proj.weight", hidden, heads * head_dim);
    ones(p + "self_attn.q_norm.weight", head_dim);
    ones(p + "self_attn.k_norm.weight", head_dim);
    ones(p + "input_layernorm.weight", hidden);
    ones(p + "post_attention_layernorm.weight", hidden);
    matrix(p + "mlp.gate_proj.weight", inter, hidden);
    matrix(p + "mlp.up_proj.weight", inter, hidden);
    matrix(p + "mlp.down_proj.weight", hidden, inter);
  }
  ones("model.norm.weight", hidden);
  // The bundle's files are complete only after commit, so the move into DIR must come after it.
  w.commit();
  if (existing) {
    // Only the two bundle files are moved, replacing same-named files in DIR; any other files in
    // DIR are left as they were.
    for (const char* f : {"config.json", "weight.bin"}) std::filesystem::rename(out / f, target / f);
    std::filesystem::remove_all(out);
  }
}

std::string gb(std::uint64_t bytes) {
  char buf[32];
  // The figure is in decimal gigabytes; 1,500,000,000 bytes prints as "1.50 GB".
  std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / 1e9);
  return buf;
}

// "loads as ..." for a directory, with a warning when the name names no model.
void report_model_id(const std::string& dir) {
  if (auto id = family::infer_family_path(dir)) {
    std::cerr << "loads as model id " << *id << "\n";
  } else {
    std::cerr << "note: the directory name names no supported model; it would load as the default "
              << model_id_for(dir) << " (rename it after its model, e.g. qwen3-0.6b_q4_tiny)\n";
  }
}

}  // namespace

// Each option is accepted once. A repeated --shape or --quant, an option without a value, or a
// second positional argument all fall through to the unexpected-argument error.
int cmd_make_example(const Args& args) {
  std::string dir, shape_name;
  std::optional<bool> q4;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A help flag anywhere in the arguments prints usage and succeeds, even after other arguments.
    if (is_help(a)) return usage_ok(kUsage);
    if (a == "--shape" && i + 1 < args.size() && shape_name.empty()) {
      shape_name = args[++i];
    } else if (a == "--quant" && i + 1 < args.size() && !q4) {
      const std::string& q = args[++i];
      if (q != "q4" && q != "f32") return usage_error("make-example", "--quant takes q4 or f32, not '" + q + "'", kUsage);
      q4 = q == "q4";
    } else if (dir.empty() && !a.empty() && a[0] != '-') {
      dir = a;
    } else {
      return usage_error("make-example", "unexpected argument '" + a + "'", kUsage);
    }
  }
  if (dir.empty()) return usage_error("make-example", "missing DIR", kUsage);
  // Without --quant the bundle is q4.
  const bool quant4 = q4.value_or(true);

  // The tiny model ignores the directory's name; its inferred model id is only reported
  // afterwards.
  if (shape_name.empty()) {
    write_tiny(dir, quant4);
    std::cerr << "wrote example bundle to " << dir << "\n";
    report_model_id(dir);
    return 0;
  }

  const ExampleShape* shape = find_example_shape(shape_name);
  if (!shape) {
    std::string known;
    for (const auto& s : example_shapes()) known += (known.empty() ? "" : ", ") + s.name;
    return usage_error("make-example", "unknown shape '" + shape_name + "' (known: " + known + ")", kUsage);
  }
  const auto quant = quant4 ? ExampleQuant::Q4 : ExampleQuant::F32;
  std::filesystem::path out = dir;
  const auto inferred = family::infer_family_path(out);
  // A DIR whose name already loads as the requested model is used as is; any other DIR gets a
  // subdirectory named by example_dir_name, for example DIR/qwen3-0.6b_q4 for q4.
  if (!inferred || *inferred != shape->model_id) out /= example_dir_name(*shape, quant);

  const bool show = stderr_is_terminal();
  int last_percent = -1;
  auto progress = [&](std::uint64_t done, std::uint64_t total) {
    // A zero total reports 100%. Output is redrawn only when the whole percentage changes, which
    // caps it at 101 writes.
    const int percent = total ? static_cast<int>(done * 100 / total) : 100;
    if (!show || percent == last_percent) return;
    last_percent = percent;
    std::cerr << "\rwriting " << shape->name << ": " << percent << "% of " << gb(total) << std::flush;
  };
  const auto t0 = std::chrono::steady_clock::now();
  const ExampleStats stats = write_example_bundle(*shape, quant, out, progress);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The carriage return followed by the erase-to-end-of-line sequence wipes the progress line
  // before the summary.
  if (show) std::cerr << "\r\033[K";
  char line[160];
  // snprintf truncates anything past the 160-byte buffer, so the output path, which can be long,
  // is streamed separately after it.
  std::snprintf(line, sizeof line, "wrote %s (%s, %.3f B parameters, %s weight.bin, %zu tensors) in %.1f s to ",
                shape->name.c_str(), quant4 ? "q4" : "f32", static_cast<double>(stats.parameters) / 1e9,
                gb(stats.weight_bytes).c_str(), static_cast<std::size_t>(stats.tensors), secs);
  std::cerr << line << out.string() << "\n";
  report_model_id(out.string());
  return 0;
}

}  // namespace kivo::cli
