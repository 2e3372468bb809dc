// kivo convert SRC_DIR OUT_DIR: a Hugging Face checkpoint (config.json,
// *.safetensors, tokenizer.json) into a bundle, with a report of what each
// tensor became and how far its decoded values are from the original.
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "cli_util.hpp"
#include "commands.hpp"
#include "convert/hf_convert.hpp"
#include "convert/quantize.hpp"
#include "model/family.hpp"

namespace kivo::cli {

namespace {

const char* const kUsage =
    "usage: kivo convert SRC_DIR OUT_DIR [--quant f32|f16|q8|q4|q3|q2] [--group-size N]\n"
    "                    [--rotate|--no-rotate] [--model-id ID] [--keep-embeddings f16] [--json]\n"
    "\n"
    "Converts a Hugging Face checkpoint directory (config.json, *.safetensors with\n"
    "model.safetensors.index.json when sharded, tokenizer.json) into a bundle at OUT_DIR,\n"
    "which must not exist yet. Nothing is left at OUT_DIR if the conversion fails.\n"
    "\n"
    "  --quant Q             f32 and f16 store every tensor raw; q8, q4, q3, q2 store\n"
    "                        projection matrices and embedding tables as group codebooks\n"
    "                        of 2^bits fitted levels (default q4). Norms, biases and\n"
    "                        other small tensors always stay f32.\n"
    "  --group-size N        rows per codebook (default: the library's)\n"
    "  --rotate, --no-rotate rotate projection matrices along their rows before\n"
    "                        quantising (default: on); embedding tables never rotate\n"
    "  --model-id ID         the supported model this checkpoint is; default: from its\n"
    "                        architectures / model_type and directory name\n"
    "  --keep-embeddings f16 store embedding tables as raw f16 instead of quantising them\n"
    "  --json                print the report as JSON on stdout\n"
    "\n"
    "The engine takes the model id from the bundle directory's name (qwen3-0.6b_q4 loads\n"
    "as qwen/qwen3-0.6b); the report says which id OUT_DIR's name gives and warns when it\n"
    "is not the checkpoint's family.\n";

// Converts bytes to MiB with one decimal, so 1572864 gives "1.5 MiB".
std::string mib(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

std::string fixed(double v, int prec) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  return buf;
}

// The whole report goes to stderr, which leaves stdout free for --json.
void print_report(const convert::ConvertReport& r) {
  std::FILE* e = stderr;
  std::fprintf(e, "%-64s %-11s %-20s %5s %10s\n", "tensor", "class", "stored as", "bits", "rel RMS");
  for (const auto& t : r.tensors)
    std::fprintf(e, "%-64s %-11s %-20s %5u %10.6f\n", t.name.c_str(), std::string(class_name(t.cls)).c_str(),
                 t.kind.c_str(), t.bits, t.rel_rms);

  // Totals per (class, encoding): value-weighted mean and worst error.
  struct Sum {
    std::size_t count = 0;
    std::uint64_t values = 0, bytes = 0;
    double weighted = 0, worst = 0;
    unsigned bits = 0;
  };
  // std::map keeps the summary rows sorted by class name and then by encoding.
  std::map<std::pair<std::string, std::string>, Sum> by_kind;
  Sum all;
  for (const auto& t : r.tensors) {
    // Each tensor is added to both its (class, encoding) group and the overall total.
    for (Sum* s : {&by_kind[{std::string(class_name(t.cls)), t.kind}], &all}) {
      ++s->count;
      s->values += t.values;
      s->bytes += t.bytes;
      // The error is weighted by value count, so large tensors dominate the mean: 0.01 over 1000
      // values and 0.03 over 3000 give 0.025.
      s->weighted += t.rel_rms * static_cast<double>(t.values);
      s->worst = std::max(s->worst, t.rel_rms);
      // bits keeps the value of the last tensor added; the summary rows do not print it.
      s->bits = t.bits;
    }
  }
  std::fprintf(e, "\n%-11s %-20s %7s %14s %12s %9s %12s %10s\n", "class", "stored as", "tensors", "values", "size",
               "bits/val", "mean relRMS", "max relRMS");
  const auto row = [&](const std::string& cls, const std::string& kind, const Sum& s) {
    // Bits per value come from stored bytes, so 600 bytes for 1000 values is 4.800. A group with
    // no values shows 0 instead of dividing by zero.
    const double bpv = s.values ? 8.0 * static_cast<double>(s.bytes) / static_cast<double>(s.values) : 0.0;
    std::fprintf(e, "%-11s %-20s %7zu %14" PRIu64 " %12s %9s %12.6f %10.6f\n", cls.c_str(), kind.c_str(), s.count,
                 s.values, mib(s.bytes).c_str(), fixed(bpv, 3).c_str(),
                 s.values ? s.weighted / static_cast<double>(s.values) : 0.0, s.worst);
  };
  for (const auto& [k, s] : by_kind) row(k.first, k.second, s);
  row("total", "", all);
  if (!r.skipped.empty()) {
    std::fprintf(e, "\nskipped %zu tensor(s):\n", r.skipped.size());
    for (const auto& s : r.skipped) std::fprintf(e, "  %s: %s\n", s.name.c_str(), s.reason.c_str());
  }
  std::fprintf(e, "\nmodel: %s (%s, from %s)\n", r.model.model_id.c_str(),
               std::string(family::family_name(r.model.family)).c_str(), r.model.source.c_str());
  std::fprintf(e, "quantization: %s", r.quantization.c_str());
  // The group size is printed only when it is nonzero.
  if (r.group_size) std::fprintf(e, ", %" PRIu64 " rows per codebook", r.group_size);
  std::fprintf(e, "\ninput: %s   output: %s in %s   %.1f s\n", mib(r.input_bytes).c_str(), mib(r.output_bytes).c_str(),
               r.output.string().c_str(), r.seconds);
  // load_id is the id that the output directory's name yields; when it is absent, the engine falls
  // back to its default model.
  std::fprintf(e, "loads as: %s\n",
               r.load_id ? r.load_id->c_str() : "(no id in the directory name: the engine's default model)");
  for (const auto& w : r.warnings) std::fprintf(e, "warning: %s\n", w.c_str());
}

}  // namespace

int cmd_convert(const Args& args) {
  std::vector<std::string> pos;
  convert::ConvertOptions opts;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (is_help(a)) return usage_ok(kUsage);
    if (a == "--quant" && has_value) {
      const auto q = convert::parse_quant(args[++i]);
      if (!q) return usage_error("convert", "--quant takes f32, f16, q8, q4, q3 or q2, not '" + args[i] + "'", kUsage);
      opts.quant = *q;
    } else if (a == "--group-size" && has_value) {
      // The group size is bounded below by 1 and above by 2^32 rows.
      const auto n = parse_count(args[++i], 1, std::uint64_t(1) << 32);
      if (!n) return usage_error("convert", "--group-size takes a whole number of rows, not '" + args[i] + "'", kUsage);
      opts.group_size = *n;
    } else if (a == "--rotate" || a == "--no-rotate") {
      // Whichever of --rotate and --no-rotate comes last wins.
      opts.rotate = a == "--rotate";
    } else if (a == "--model-id" && has_value) {
      opts.model_id = args[++i];
    } else if (a == "--keep-embeddings" && has_value) {
      // The value is consumed before it is checked, so any value but f16 is an error.
      if (args[++i] != "f16") return usage_error("convert", "--keep-embeddings takes f16", kUsage);
      opts.keep_embeddings_f16 = true;
    } else if (a == "--json") {
      json = true;
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("convert", "unexpected argument '" + a + "'", kUsage);
    } else {
      pos.push_back(a);
    }
  }
  // Exactly two positionals are needed, the source first and then the output.
  if (pos.size() != 2) return usage_error("convert", "expected SRC_DIR and OUT_DIR", kUsage);

  // Progress is drawn only on a terminal; each update rewrites one line with a carriage return.
  const bool tty = stderr_is_terminal();
  if (tty)
    opts.progress = [](std::size_t done, std::size_t total) {
      std::fprintf(stderr, "\rconverting: %zu/%zu tensors", done, total);
      std::fflush(stderr);
    };
  // Failures leave through convert_checkpoint before any report. On success the report goes to
  // stderr first, then the JSON to stdout if it was asked for.
  const convert::ConvertReport r = convert::convert_checkpoint(pos[0], pos[1], opts);
  // The escape sequence clears the progress line so the report starts on a clean line.
  if (tty) std::fprintf(stderr, "\r\033[K");
  print_report(r);
  if (json) {
    std::cout << dump_json(convert::report_json(r)) << "\n";
    std::cout.flush();
    // A failed write of the JSON gives status 1.
    if (!std::cout) return 1;
  }
  return 0;
}

}  // namespace kivo::cli
