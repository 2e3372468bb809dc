// Small pieces the subcommands share: argument parsing, number and JSON
// formatting, session loading, and terminal tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "session/session.hpp"

namespace kivo::cli {

// True for "--help" and "-h".
bool is_help(std::string_view a);

// A decimal count in [min, max]; nullopt for anything else (signs, blanks,
// fractions, overflow).
std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t min = 0,
                                         std::uint64_t max = UINT64_MAX);

// The shortest text that reads back as the same float. JSON has no NaN or
// infinity, so those are written as the strings "NaN", "Infinity", "-Infinity".
std::string float_text(float v, bool json);

// A float vector as one JSON array.
std::string float_array_json(std::span<const float> v);

// Compact JSON with sorted keys; invalid UTF-8 replaced, never thrown.
std::string dump_json(const nlohmann::json& j);

// The model id a bundle directory loads as: inferred from its name, else the
// builder's default.
std::string model_id_for(const std::string& dir);

// Builds a session for the bundle; the wall time of the build in *load_ms.
// weights: the --weights choice; absent leaves it to KIVO_WEIGHTS.
Session load_session(const std::string& dir, bool profile, double* load_ms = nullptr,
                     std::optional<WeightsMode> weights = std::nullopt);

// The --weights option text shared by the commands that load a model.
inline constexpr const char* kWeightsHelp =
    "  --weights f32|packed|auto\n"
    "                      how codebook matrices are held: decoded to f32 (default),\n"
    "                      packed (about 8x smaller at 4 bits, multiplied in place),\n"
    "                      or auto (f32 when it fits in memory, else packed);\n"
    "                      overrides KIVO_WEIGHTS\n";

// Parses the value of --weights into *out; false (with the problem in
// *problem) for anything but f32, packed or auto.
bool parse_weights_option(const std::string& value, std::optional<WeightsMode>& out, std::string& problem);

// "packed: 197 matrices, 0.31 GiB; f32: 1 matrix, 0.58 GiB" - what a
// session holds in each form.
std::string weight_forms_text(const WeightFormSummary& s);
nlohmann::json weight_forms_json(const Session& s);

bool stdin_is_terminal();
bool stderr_is_terminal();

// Usage text printed for --help (stdout, exit 0) or after a bad argument
// (stderr, exit 2).
int usage_ok(const char* usage);
int usage_error(const char* cmd, const std::string& problem, const char* usage);

}  // namespace kivo::cli
