// kivo inspect BUNDLE_DIR [--json] [--tensor NAME]: what a bundle holds, or
// exactly why it does not load; with --tensor, one tensor decoded to floats so
// a user can check a conversion.
#include <charconv>
#include <cstdio>
#include <cmath>
#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

#include "format/bundle.hpp"
#include "format/json_reader.hpp"
#include "cli_util.hpp"
#include "commands.hpp"
#include "kivo/kernel/error.hpp"
#include "model/family.hpp"
#include "session/session.hpp"

namespace kivo::cli {

namespace {

// Bytes of weight.bin addressed by the tensor entries (overlaps counted once
// per entry), recovered from the table: raw data at its element width,
// packed indices as stored, codebooks as f16.
std::uint64_t addressed_bytes(const TensorTable& tensors) {
  std::uint64_t total = 0;
  for (const auto& [name, entry] : tensors) {
    if (const auto* raw = std::get_if<RawTensor>(&entry)) {
      // Any dtype other than "f32" counts 2 bytes per element, so 1000 f16 values add 2000 bytes
      // and 1000 f32 values add 4000.
      total += raw->data.size() * (raw->dtype == "f32" ? 4 : 2);
    } else {
      const auto& cb = std::get<CodebookTensor>(entry);
      // Packed indices are counted by their stored byte size, and each codebook level adds 2
      // bytes: 1000 index bytes and 16 levels give 1032.
      total += cb.packed_indices.size() + 2 * cb.codebook.size();
    }
  }
  return total;
}

int print_tensor(const Bundle& b, const std::string& name, bool json) {
  // The tensor comes back as one float array whatever its stored form, so this function never
  // looks at the table entry itself.
  const LoadedWeight w = b.weight_loaded(name);
  if (json) {
    // Keys in sorted order, like every result the tool writes.
    std::string out = "{\"data\":[";
    for (std::size_t i = 0; i < w.data.size(); ++i) {
      if (i) out += ',';
      // float_text with true gives the JSON spelling of each value, and a comma goes before every
      // element but the first.
      out += float_text(w.data[i], true);
    }
    // len repeats the array size so a reader can check it. The name is escaped through nlohmann
    // with the replace handler, so invalid UTF-8 in a name becomes replacement characters instead
    // of throwing.
    out += "],\"len\":" + std::to_string(w.data.size()) + ",\"name\":" +
           nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}\n";
    std::cout << out;
    return 0;
  }
  // The plain form is a two-line header and then one value per line, built into one string and
  // written with a single stream write.
  std::string out = "tensor: " + name + "\nlen: " + std::to_string(w.data.size()) + "\n";
  for (float v : w.data.span()) {
    out += float_text(v, false);
    out += '\n';
  }
  std::cout << out;
  return 0;
}

// The form every tensor would be held in under a --weights choice, with the
// totals per form and, for auto, what the choice rests on.
nlohmann::json planned_forms(const Bundle& b, WeightsMode requested) {
  // These are the bytes every tensor would take decoded to f32, and the free memory, which is
  // absent when unknown. Both feed resolve_weights_mode, which picks the concrete mode that auto
  // turns into, and both are reported back.
  const std::uint64_t decoded = decoded_weight_bytes(b);
  const std::optional<std::uint64_t> available = available_memory_bytes();
  const WeightsMode mode = resolve_weights_mode(requested, decoded, available);
  std::uint64_t packed_n = 0, packed_bytes = 0, f32_n = 0, f32_bytes = 0;
  nlohmann::json forms = nlohmann::json::object();
  for (const auto& [name, entry] : b.tensors) {
    // Each tensor is decided under the resolved mode, not the requested one.
    const bool packed = planned_packed(name, entry, mode);
    forms[name] = packed ? "packed" : "f32";
    if (packed) {
      // Only a codebook entry is expected to be planned packed here; std::get throws
      // bad_variant_access for any other alternative.
      const auto& cb = std::get<CodebookTensor>(entry);
      packed_n += 1;
      // In packed form the codebook counts 4 bytes per level, where addressed_bytes counts 2:
      // 1048576 index bytes and 4096 levels give 1048576 + 16384 bytes.
      packed_bytes += cb.packed_indices.size() + 4 * cb.codebook.size();
    } else if (const auto* raw = std::get_if<RawTensor>(&entry)) {
      f32_n += 1;
      f32_bytes += 4 * raw->data.size();
    } else {
      const auto& cb = std::get<CodebookTensor>(entry);
      f32_n += 1;
      // A codebook tensor held as f32 counts its full decoded size, rows times cols times 4, so a
      // 1024 by 4096 matrix is 16 MiB.
      f32_bytes += 4 * cb.rows * cb.cols;
    }
  }
  // nlohmann's default object keeps its keys sorted, so the dump is alphabetical whatever order
  // they are listed in here.
  return {{"requested", std::string(weights_mode_str(requested))},
          {"mode", std::string(weights_mode_str(mode))},
          {"decoded_f32_bytes", decoded},
          {"available_bytes", available ? nlohmann::json(*available) : nlohmann::json(nullptr)},
          {"packed", {{"tensors", packed_n}, {"bytes", packed_bytes}}},
          {"f32", {{"tensors", f32_n}, {"bytes", f32_bytes}}},
          {"forms", std::move(forms)}};
}

// Why a directory names no supported model, for the user.
std::string no_model_reason(const std::string& dir) {
  const std::string base = family::model_name_base(dir);
  // An empty base gets its own message so the user never sees an empty quoted name.
  if (base.empty()) return "the directory name leaves no model name";
  return "no supported model is named " + quote_escaped(base);
}

}  // namespace

int cmd_inspect(const Args& args) {
  std::string dir;
  bool json = false;
  std::optional<std::string> tensor;
  std::optional<WeightsMode> weights;
  // The usage text is built at run time because kWeightsHelp is appended. usage below points into
  // this string, which lives until the function returns.
  const std::string usage_text =
      std::string("usage: kivo inspect BUNDLE_DIR [--json] [--tensor NAME] [--weights F]\n"
                  "\n"
                  "  --tensor NAME       print one tensor decoded to floats\n") +
      kWeightsHelp +
      "                      with --weights: the form each tensor would be held in\n"
      "                      (per tensor in --json), totals per form, and for auto\n"
      "                      the decoded size and the memory available\n";
  const char* const usage = usage_text.c_str();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    // A help flag wins at once, even after other options have been read.
    if (is_help(a)) return usage_ok(usage);
    if (a == "--json") json = true;
    else if (a == "--tensor" && i + 1 < args.size() && !tensor) tensor = args[++i];
    else if (a == "--weights" && i + 1 < args.size()) {
      std::string problem;
      if (!parse_weights_option(args[++i], weights, problem)) {
        std::cerr << "kivo inspect: " << problem << "\n" << usage;
        return 2;
      }
    }
    else if (dir.empty() && (a.empty() || a[0] != '-')) dir = a;
    else {
      // This branch also catches a repeated --tensor, a --tensor or --weights with nothing after
      // it, a second directory and any other dash argument; all of them exit with status 2.
      std::cerr << "kivo inspect: unexpected argument '" << a << "'\n" << usage;
      return 2;
    }
  }
  if (dir.empty()) {
    std::cerr << usage;
    return 2;
  }
  // The bundle is loaded before anything is printed, so a bundle that fails to load writes nothing
  // here and its error leaves through the caller.
  Bundle b = load_bundle(dir);
  // --tensor cuts the summary short, and any --weights given alongside it is ignored.
  if (tensor) return print_tensor(b, *tensor, json);
  // The model id is inferred from the directory path alone. When none is found, the id is written
  // as null and a reason is added.
  const auto model_id = family::infer_family_path(dir);
  const std::uint64_t bytes = addressed_bytes(b.tensors);
  nlohmann::json out = {
      {"bundle", dir},
      {"model_id", model_id ? nlohmann::json(std::string(*model_id)) : nlohmann::json(nullptr)},
      {"format_version", b.format_version},
      {"quantization", b.quantization},
      {"group_size_default", b.group_size_default},
      {"hadamard_seed", b.hadamard_seed ? nlohmann::json(*b.hadamard_seed) : nlohmann::json(nullptr)},
      {"model", model_config_to_json(b.model)},
      {"tensors", {{"count", b.tensors.size()}, {"bytes", bytes}}},
      {"weight_bin_bytes", b.weight_map->size()},
  };
  // The reason key is present only when the id is missing, so JSON readers must treat it as
  // optional.
  if (!model_id) out["model_id_reason"] = no_model_reason(dir);
  if (weights) out["weights"] = planned_forms(b, *weights);
  if (json) {
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
  }
  std::cout << "bundle:          " << dir << "\n"
            << "model id:        " << (model_id ? std::string(*model_id) : "none (" + no_model_reason(dir) + ")") << "\n"
            << "format version:  " << b.format_version << "\n"
            << "quantization:    " << b.quantization << "\n"
            << "weight.bin:      " << b.weight_map->size() << " bytes\n"
            << "tensors:         " << b.tensors.size() << " (" << bytes << " bytes addressed)\n"
            << "model:\n";
  // The text form reuses the model JSON built above and prints each value as compact JSON.
  for (const auto& [k, v] : out["model"].items()) {
    std::cout << "  " << k << ": " << v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  if (weights) {
    const nlohmann::json& w = out["weights"];
    const double gib = 1024.0 * 1024.0 * 1024.0;
    // line formats the totals of one form; 3 tensors and 1610612736 bytes give "3 tensors, 1.50
    // GiB".
    auto line = [&](const char* form) {
      const auto& f = w[form];
      char buf[96];
      std::snprintf(buf, sizeof buf, "%llu tensors, %.2f GiB", static_cast<unsigned long long>(f["tensors"].get<std::uint64_t>()),
                    static_cast<double>(f["bytes"].get<std::uint64_t>()) / gib);
      return std::string(buf);
    };
    std::cout << "weights:         " << w["mode"].get<std::string>();
    // Only auto adds what it rests on: the decoded size in GiB and the free memory in whole MiB
    // (integer division), or "unknown" when none was read.
    if (*weights == WeightsMode::Auto) {
      char buf[128];
      std::snprintf(buf, sizeof buf, " (auto: %.2f GiB decoded, ", w["decoded_f32_bytes"].get<std::uint64_t>() / gib);
      std::cout << buf
                << (w["available_bytes"].is_null()
                        ? std::string("available memory unknown")
                        : std::to_string(w["available_bytes"].get<std::uint64_t>() / (1024 * 1024)) + " MiB available")
                << ")";
    }
    std::cout << "\n  packed: " << line("packed") << "\n  f32:    " << line("f32") << "\n";
  }
  return 0;
}

}  // namespace kivo::cli
