// kivo bench BUNDLE [-p N] [-n N] [-r N] [--json]: how fast a bundle loads,
// prefills and decodes on this machine, how much memory it holds, and how
// close decoding comes to the machine's memory read bandwidth (a decode step
// streams every weight matrix once, so bandwidth is its ceiling).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli_util.hpp"
#include "commands.hpp"
#include "measure.hpp"
#include "profile.hpp"
#include "convert/example_models.hpp"
#include "session/generate.hpp"

namespace kivo::cli {

namespace {

const char* const kUsage =
    "usage: kivo bench BUNDLE [-p N] [-n N] [-r N] [--weights F] [--bandwidth-buffer MIB] [--json]\n"
    "\n"
    "  -p N     prompt tokens prefilled in one batched pass (default 512)\n"
    "  -n N     tokens decoded one step at a time after the prompt (default 128)\n"
    "  -r N     repetitions, each from a fresh decode state (default 5)\n"
    "  --bandwidth-buffer MIB\n"
    "           size of the bandwidth measurement's buffer (default: 1 GiB or four\n"
    "           times the last-level cache, whichever is larger)\n"
    "  --weights f32|packed|auto\n"
    "           how codebook matrices are held (default: KIVO_WEIGHTS, else f32);\n"
    "           the report counts the matrices and bytes held in each form\n"
    "  --json   one JSON object instead of the report\n"
    "\n"
    "Reports load time, prefill and decode tokens per second (median, min, max),\n"
    "peak and steady resident memory, the machine's read bandwidth measured in\n"
    "the same run, and decode efficiency: weight bytes per token x tokens per\n"
    "second / bandwidth; and prefill efficiency: the prompt pass's rate against\n"
    "the rate of the model's own products at the prompt's size, measured in the\n"
    "same run (weight-product operations per token x tokens per second / that\n"
    "rate).\n";

// Median, minimum and maximum of one rate across repetitions; all zero when there were no samples.
struct Spread {
  double median = 0, min = 0, max = 0;
};

// Takes its vector by value so sorting leaves the caller's samples alone. For an even count the
// median averages the two middle values: {3,1,4,2} sorts to 1,2,3,4 and gives 2.5.
Spread spread(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

nlohmann::json spread_json(const Spread& s) { return {{"median", s.median}, {"min", s.min}, {"max", s.max}}; }

}  // namespace

int cmd_bench(const Args& args) {
  std::string bundle;
  std::uint64_t prompt = 512, decode = 128, reps = 5;
  std::size_t bandwidth_bytes = bandwidth_buffer_bytes();
  bool json = false;
  std::optional<WeightsMode> weights;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (is_help(a)) return usage_ok(kUsage);
    // A value option as the last argument fails the length test and falls through to the final
    // else, which reports it as unexpected.
    if ((a == "-p" || a == "-n" || a == "-r") && i + 1 < args.size()) {
      // Caps keep a typo from asking for hours of work or a wrapped count.
      const std::uint64_t cap = a == "-r" ? 1000 : 1u << 20;
      auto v = parse_count(args[++i], 1, cap);
      if (!v) return usage_error("bench", a + " takes a whole number from 1 to " + std::to_string(cap) + ", not '" + args[i] + "'", kUsage);
      (a == "-p" ? prompt : a == "-n" ? decode : reps) = *v;
    } else if (a == "--bandwidth-buffer" && i + 1 < args.size()) {
      auto v = parse_count(args[++i], 1, 1u << 20);
      if (!v) return usage_error("bench", "--bandwidth-buffer takes MiB from 1 to 1048576, not '" + args[i] + "'", kUsage);
      // MiB to bytes: 1024 gives 1 GiB.
      bandwidth_bytes = static_cast<std::size_t>(*v) << 20;
    } else if (a == "--weights" && i + 1 < args.size()) {
      std::string problem;
      if (!parse_weights_option(args[++i], weights, problem)) return usage_error("bench", problem, kUsage);
    } else if (a == "--json") {
      json = true;
    } else if (bundle.empty() && !a.empty() && a[0] != '-') {
      bundle = a;
    } else {
      return usage_error("bench", "unexpected argument '" + a + "'", kUsage);
    }
  }
  if (bundle.empty()) return usage_error("bench", "missing BUNDLE", kUsage);

  const bool show = stderr_is_terminal();
  auto status = [&](const std::string& text) {
    // "\r\033[K" returns to the start of the line and clears it, so each status overwrites the
    // last. Nothing is printed when stderr is not a terminal.
    if (show) std::cerr << "\r\033[K" << text << std::flush;
  };

  status("loading " + bundle);
  double load_ms = 0;
  Session s = load_session(bundle, false, &load_ms, weights);
  // Linux's resident size right after loading; 0 when it cannot be read.
  const std::uint64_t load_rss = proc_status_bytes("VmRSS").value_or(0);
  const std::vector<std::uint32_t> ids = prompt_ids(prompt, s.config.vocab_size);

  std::vector<double> prefill_rate, decode_rate;
  std::uint64_t steady_rss = 0;
  bool finite = true;
  for (std::uint64_t r = 0; r < reps; ++r) {
    const std::string run = "run " + std::to_string(r + 1) + "/" + std::to_string(reps) + ": ";
    // A fresh state per repetition, so each prefill starts with empty caches.
    DecodeState state = fresh_decode_state(s);
    status(run + "prefill " + std::to_string(prompt) + " tokens");
    Stopwatch p;
    std::vector<float> logits = forward_batch(s, state, ids);
    const double prefill_ms = p.elapsed_ms();
    status(run + "decode " + std::to_string(decode) + " tokens");
    Stopwatch d;
    // Greedy decoding: each step feeds back the top-scoring token of the previous logits, starting
    // from the prefill's output.
    for (std::uint64_t k = 0; k < decode; ++k) logits = forward_step_with(s, state, argmax_logit(logits));
    const double decode_ms = d.elapsed_ms();
    // Only the last logits of each run are checked; finite stays false once any run produced a
    // non-finite value.
    for (float v : logits) finite = finite && std::isfinite(v);
    // Tokens per second from milliseconds: 512 tokens in 256 ms gives 2000; an elapsed time of 0
    // records a rate of 0.
    prefill_rate.push_back(prefill_ms > 0 ? static_cast<double>(prompt) * 1000.0 / prefill_ms : 0.0);
    decode_rate.push_back(decode_ms > 0 ? static_cast<double>(decode) * 1000.0 / decode_ms : 0.0);
    // Memory while a full decode state is alive: weights plus caches.
    steady_rss = proc_status_bytes("VmRSS").value_or(0);
  }
  // VmHWM is Linux's peak resident size for the whole process, covering load and all runs.
  const std::uint64_t peak_rss = proc_status_bytes("VmHWM").value_or(0);

  status("measuring read bandwidth");
  // Measured after the runs, so the bandwidth buffer does not add to the peak counted above.
  const Bandwidth bw = measure_read_bandwidth(bandwidth_bytes, 3);
  // The same rows as the prompt (up to a size that keeps the activations
  // small), so the products run at the shape the prompt pass gives them.
  status("measuring the prefill products' rate");
  // Rows are capped at 2048 so the activations stay small for long prompts.
  const KernelRate kr = measure_prefill_kernel_rate(s, static_cast<std::size_t>(std::min<std::uint64_t>(prompt, 2048)), 3);
  status("");
  const std::uint64_t weight_bytes = decode_weight_bytes(s);
  const Spread pre = spread(prefill_rate), dec = spread(decode_rate);
  // Bytes read per token times tokens per second over bandwidth: 2e9 bytes x 10 tok/s / 40e9 B/s
  // gives 0.5. It is 0 when bandwidth could not be measured.
  const double efficiency =
      bw.bytes_per_second > 0 ? static_cast<double>(weight_bytes) * dec.median / bw.bytes_per_second : 0.0;
  const double flops_per_token = prefill_flops_per_token(s, prompt);
  // The same shape for compute: operations per token times the median prefill rate over the
  // measured product rate, and 0 when that rate is 0.
  const double prefill_efficiency = kr.flops_per_second > 0 ? flops_per_token * pre.median / kr.flops_per_second : 0.0;

  if (json) {
    nlohmann::json out = {{"bundle", bundle},
                          {"model_id", std::string(s.family)},
                          {"backend", s.backend},
                          {"load_ms", load_ms},
                          {"prompt_tokens", prompt},
                          {"decode_tokens", decode},
                          {"repetitions", reps},
                          {"prefill_tok_s", spread_json(pre)},
                          {"decode_tok_s", spread_json(dec)},
                          {"logits_finite", finite},
                          {"peak_rss_bytes", peak_rss},
                          {"load_rss_bytes", load_rss},
                          {"weights", weight_forms_json(s)},
                          {"steady_rss_bytes", steady_rss},
                          {"decode_weight_bytes", weight_bytes},
                          {"read_bandwidth_bytes_s", bw.bytes_per_second},
                          {"bandwidth_buffer_bytes", bw.buffer_bytes},
                          {"bandwidth_threads", bw.threads},
                          {"decode_efficiency", efficiency},
                          {"prefill_flops_per_token", flops_per_token},
                          {"prefill_kernel_flops_s", kr.flops_per_second},
                          {"prefill_kernel_rows", kr.rows},
                          {"prefill_efficiency", prefill_efficiency}};
    std::cout << dump_json(out) << "\n";
    // Exit 1 if writing to stdout failed.
    return std::cout ? 0 : 1;
  }
  auto rate_line = [&](const Spread& sp) {
    return fixed(sp.median, 1) + " tok/s median (min " + fixed(sp.min, 1) + ", max " + fixed(sp.max, 1) + ")";
  };
  // Memory is shown in GiB, while weights per token and bandwidth use decimal GB (1e9) so the
  // efficiency line's three numbers divide as printed.
  const double gib = 1024.0 * 1024.0 * 1024.0;
  std::cout << "bundle:             " << bundle << " (" << s.family << ", " << s.backend << ")\n"
            << "load:               " << fixed(load_ms, 1) << " ms\n"
            << "prefill:            " << rate_line(pre) << ", " << prompt << "-token prompt, " << reps << " runs\n"
            << "decode:             " << rate_line(dec) << ", " << decode << " tokens after the prompt\n"
            << "memory:             peak " << fixed(peak_rss / gib, 2) << " GiB, steady " << fixed(steady_rss / gib, 2)
            << " GiB, after load " << fixed(load_rss / gib, 2) << " GiB\n"
            << "weights:            " << weights_mode_str(s.weights_mode) << " ("
            << weight_forms_text(summarize_weight_forms(s.weights)) << ")\n"
            << "weights per token:  " << fixed(weight_bytes / 1e9, 3) << " GB\n"
            << "read bandwidth:     " << fixed(bw.bytes_per_second / 1e9, 1) << " GB/s (" << bw.threads
            << " threads, " << fixed(bw.buffer_bytes / gib, 2) << " GiB buffer, best of " << bw.passes << ")\n"
            << "decode efficiency:  " << fixed(efficiency * 100, 1) << "% of bandwidth ("
            << fixed(weight_bytes / 1e9, 3) << " GB x " << fixed(dec.median, 1) << " tok/s / "
            << fixed(bw.bytes_per_second / 1e9, 1) << " GB/s)\n"
            << "prefill products:   " << fixed(kr.flops_per_second / 1e9, 1) << " GFLOP/s (the first layer's matrices, "
            << kr.rows << " rows, best of 3)\n"
            << "prefill efficiency: " << fixed(prefill_efficiency * 100, 1) << "% of the products' rate ("
            << fixed(flops_per_token / 1e9, 3) << " GFLOP x " << fixed(pre.median, 1) << " tok/s / "
            << fixed(kr.flops_per_second / 1e9, 1) << " GFLOP/s)\n";
  // The warning follows the report so the numbers are still shown when logits went bad.
  if (!finite) std::cout << "warning:            the last logits were not all finite\n";
  return std::cout ? 0 : 1;
}

}  // namespace kivo::cli
