/*
 * Helpers the kivo subcommands share: strict count parsing, float and JSON text that never throws
 * on NaN, infinity or bad UTF-8, session loading with a timed build, weight-form summaries as text
 * or JSON, terminal checks and usage printing. Each function is independent and keeps no state
 * between calls. usage_ok and usage_error return the process exit codes 0 and 2, so a command can
 * return their result directly.
 */
#include "cli_util.hpp"

#include <cstdio>

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <iostream>

#include "model/family.hpp"
#include "profile.hpp"

namespace kivo::cli {

bool is_help(std::string_view a) { return a == "--help" || a == "-h"; }

std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t min, std::uint64_t max) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, v);
  // The empty check comes before the value test; r.ptr != end rejects trailing text such as "12x".
  // from_chars rejects signs and reports overflow, while "007" reads as 7.
  if (text.empty() || r.ec != std::errc() || r.ptr != end || v < min || v > max) return std::nullopt;
  return v;
}

std::string float_text(float v, bool json) {
  if (std::isnan(v)) return json ? "\"NaN\"" : "NaN";
  if (std::isinf(v)) return v > 0 ? (json ? "\"Infinity\"" : "Infinity") : (json ? "\"-Infinity\"" : "-Infinity");
  char buf[32];
  // to_chars without a precision gives the shortest text that reads back as the same float; 32
  // bytes is more than any float needs.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string float_array_json(std::span<const float> v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += float_text(v[i], true);
  }
  out += ']';
  return out;
}

std::string dump_json(const nlohmann::json& j) {
  // Indent -1 gives one line; invalid UTF-8 becomes U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string model_id_for(const std::string& dir) {
  if (auto id = family::infer_family_path(dir)) return std::string(*id);
  return SessionBuilder::create().model_id;
}

Session load_session(const std::string& dir, bool profile, double* load_ms, std::optional<WeightsMode> weights) {
  SessionBuilder b = SessionBuilder::create();
  b.path = std::filesystem::path(dir);
  b.profile = profile;
  b.weights = weights;
  Stopwatch watch;
  // Only the build is timed; the builder setup above is not counted.
  Session s = std::move(b).build();
  if (load_ms) *load_ms = watch.elapsed_ms();
  return s;
}

bool parse_weights_option(const std::string& value, std::optional<WeightsMode>& out, std::string& problem) {
  if (auto m = parse_weights_mode(value)) {
    out = *m;
    return true;
  }
  problem = "--weights takes f32, packed or auto, not '" + value + "'";
  return false;
}

namespace {

std::string gib_text(std::uint64_t bytes) {
  char buf[32];
  // Binary gibibytes: 1610612736 bytes prints as "1.50".
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
  return buf;
}

std::string count_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " matrix" : " matrices"); }

}  // namespace

std::string weight_forms_text(const WeightFormSummary& s) {
  return "packed " + count_text(s.packed_matrices) + ", " + gib_text(s.packed_bytes) + " GiB; f32 " +
         count_text(s.f32_matrices) + ", " + gib_text(s.f32_bytes) + " GiB";
}

nlohmann::json weight_forms_json(const Session& s) {
  const WeightFormSummary f = summarize_weight_forms(s.weights);
  return {{"mode", std::string(weights_mode_str(s.weights_mode))},
          {"packed", {{"matrices", f.packed_matrices}, {"bytes", f.packed_bytes}}},
          {"f32", {{"matrices", f.f32_matrices}, {"bytes", f.f32_bytes}}}};
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

int usage_ok(const char* usage) {
  std::cout << usage;
  return 0;
}

int usage_error(const char* cmd, const std::string& problem, const char* usage) {
  // Problem on stderr, then the usage; exit code 2 marks a usage error.
  std::cerr << "kivo " << cmd << ": " << problem << "\n" << usage;
  return 2;
}

}  // namespace kivo::cli
