/*
 * Converts a checkpoint directory into a bundle in a fixed order. It reads config.json, detects
 * the model, maps its config and opens the safetensors checkpoint, then settles every tensor's
 * bundle name and class before anything is written. The chosen tensors then pass through a
 * three-stage TBB pipeline (a serial index source, a parallel encoder and a serial in-order
 * writer) into a BundleFileWriter, which also copies tokenizer.json and is committed last. A
 * ConvertReport is filled along the way, and report_json renders it as JSON.
 */
#include "convert/hf_convert.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <unordered_map>
#include <utility>

#include <tbb/parallel_pipeline.h>

#include "convert/bundle_file_writer.hpp"
#include "convert/quantize.hpp"
#include "convert/json_util.hpp"
#include "convert/safetensors.hpp"
#include "kivo/kernel/error.hpp"
#include "kivo/kernel/parallel.hpp"
#include "model/family.hpp"

namespace kivo::convert {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace st = safetensors;

// 64-bit FNV-1a: a rotation seed that depends only on the tensor's name, so a
// conversion is reproducible and every tensor gets its own signs.
std::uint64_t name_seed(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
  return h & 0x7fffffffffffffffull;  // the table stores seeds as signed 64-bit
}

// Every quant other than F32 and F16 goes through the group codebook encoder. This choice also
// decides the rotation default, the group size and the quantization text.
bool is_codebook(Quant q) { return q != Quant::F32 && q != Quant::F16; }

// For example, Q4 with rotation gives "q4-group-codebook-rotated", while raw outputs ignore
// `rotate` entirely.
std::string quantization_text(Quant q, bool rotate) {
  if (q == Quant::F32) return "none-f32";
  if (q == Quant::F16) return "none-f16";
  return std::string(quant_name(q)) + "-group-codebook" + (rotate ? "-rotated" : "");
}

// Sums only the regular files directly inside dir, without recursing. A directory that cannot be
// opened sets ec before the first step and gives 0.
std::uint64_t dir_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

// Reads the whole file as bytes before parsing. An open failure is an io error; a parse failure or
// a non-object is a format error. The non-object error is not a json::exception, so it passes
// through the catch unchanged.
json read_json_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw EngineError::io(p.string() + ": cannot be read");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    json j = json::parse(text);
    if (!j.is_object()) throw EngineError::format(p.string() + ": not a JSON object");
    return j;
  } catch (const json::exception& e) {
    throw EngineError::format(p.string() + ": not valid JSON (" + e.what() + ")");
  }
}

// One tensor chosen for the bundle. src points into the checkpoint, which must outlive the
// pipeline that reads it; cls picks the encoder.
struct Work {
  const st::TensorView* src = nullptr;
  std::string name;
  TensorClass cls = TensorClass::Vector;
};

}  // namespace

// The match is exact and case-sensitive, so "Q4" or "q5" give nullopt.
std::optional<Quant> parse_quant(std::string_view t) noexcept {
  constexpr std::pair<std::string_view, Quant> kQ[] = {{"f32", Quant::F32}, {"f16", Quant::F16}, {"q8", Quant::Q8},
                                                       {"q4", Quant::Q4},   {"q3", Quant::Q3},   {"q2", Quant::Q2}};
  for (const auto& [n, q] : kQ)
    if (n == t) return q;
  return std::nullopt;
}

std::string_view quant_name(Quant q) noexcept {
  switch (q) {
    case Quant::F32: return "f32";
    case Quant::F16: return "f16";
    case Quant::Q8: return "q8";
    case Quant::Q4: return "q4";
    case Quant::Q3: return "q3";
    case Quant::Q2: return "q2";
  }
  // Reached only for a value outside the enum.
  return "?";
}

unsigned quant_bits(Quant q) noexcept {
  switch (q) {
    case Quant::F32: return 32;
    case Quant::F16: return 16;
    case Quant::Q8: return 8;
    case Quant::Q4: return 4;
    case Quant::Q3: return 3;
    case Quant::Q2: return 2;
  }
  // Reached only for a value outside the enum, which is treated like F32.
  return 32;
}

// The elapsed time covers the whole conversion, including the tokenizer copy and the commit.
ConvertReport convert_checkpoint(const fs::path& src_dir, const fs::path& out_dir, const ConvertOptions& opts) {
  const auto t0 = std::chrono::steady_clock::now();
  ConvertReport r;
  r.output = out_dir;
  std::error_code ec;
  // Refused before any work; the writer checks again when it renames.
  if (fs::exists(out_dir, ec) || fs::is_symlink(out_dir, ec))
    throw EngineError::io(out_dir.string() + ": output directory already exists");

  const fs::path config_path = src_dir / "config.json";
  // A missing config.json is reported against the source directory, before the checkpoint is
  // opened.
  if (!fs::is_regular_file(config_path, ec)) throw EngineError::format(src_dir.string() + ": missing config.json");
  const json hf = read_json_file(config_path);
  // An explicit opts.model_id takes precedence over anything in config.json.
  r.model = detect_model(hf, src_dir, opts.model_id);
  // The mapped record becomes the bundle's "model" entry and supplies tie_word_embeddings below.
  json model = map_model_config(hf, r.model.family, config_path.string());
  const st::Checkpoint ckpt = st::Checkpoint::open(src_dir);
  r.input_bytes = ckpt.total_bytes();

  const bool codebook = is_codebook(opts.quant);
  // Rotation defaults to on for codebook output. An explicit rotate=true with F32 or F16 is forced
  // off.
  r.rotate = codebook && opts.rotate.value_or(true);
  // For example, Q4 with group_size 0 takes group_size_default(). F32 and F16 get 0, and their
  // config carries no group_size_default.
  r.group_size = codebook ? (opts.group_size ? opts.group_size : group_size_default()) : 0;
  r.quantization = quantization_text(opts.quant, r.rotate);

  // Which tensors go in, under which names: decided and checked up front so a
  // bad checkpoint fails before anything is written.
  const bool tied = model.value("tie_word_embeddings", false);
  std::vector<Work> work;
  std::unordered_map<std::string, std::string> taken;  // bundle name -> source
  // Tensors are taken in ckpt.tensors() order, and that order becomes the weight.bin order.
  for (const st::TensorView* t : ckpt.tensors()) {
    std::string why;
    std::optional<std::string> name = map_tensor_name(t->name, r.model.family, &why);
    if (name && tied && (*name == "lm_head.weight" || name->ends_with(".lm_head.weight"))) {
      name.reset();
      why = "output head tied to the embedding table";
    }
    if (!name) {
      r.skipped.push_back({t->name, why});
      continue;
    }
    // The dtype is checked only for tensors that are kept, so skipped tensors may have any dtype.
    if (!st::is_float_dtype(t->dtype))
      throw EngineError::unsupported(ckpt.file_of(*t).string() + ": tensor " + qtext(t->name) + " has dtype " +
                                     std::string(st::dtype_name(t->dtype)) +
                                     "; only F32, F16 and BF16 tensors can be converted");
    // taken remembers the first source name for each bundle name. A second source tensor mapped to
    // the same bundle name fails the whole conversion, with both source names in the message.
    const auto [it, fresh] = taken.emplace(*name, t->name);
    if (!fresh)
      throw EngineError::format(src_dir.string() + ": tensors " + qtext(it->second) + " and " + qtext(t->name) +
                                " both map to " + qtext(*name));
    work.push_back({t, *name, classify_tensor(*name, t->shape)});
  }
  // An empty work list is an error, but a missing embedding table is only a warning.
  if (work.empty()) throw EngineError::format(src_dir.string() + ": no tensors of a text model to convert");
  if (std::none_of(work.begin(), work.end(), [](const Work& w) { return w.cls == TensorClass::Embedding; }))
    r.warnings.push_back("no embedding table found (embed_tokens.weight): the bundle will not load");

  json config = {{"format", "kivo-quant-bundle"},
                 {"format_version", 2},
                 {"quantization", r.quantization},
                 {"model", std::move(model)}};
  if (codebook) config["group_size_default"] = r.group_size;

  // The writer is created only after every name and dtype check has passed.
  BundleFileWriter writer(out_dir, std::move(config));
  CodebookOptions cb;
  cb.bits = quant_bits(opts.quant);
  cb.group_size = r.group_size;

  // Cases are tried in order. An F32 quant or a Vector tensor gives raw f32, so small tensors stay
  // exact even at q2. Then an F16 quant, or an embedding with keep_embeddings_f16, gives raw f16.
  // Everything else is a codebook over shape[0] rows by shape[1] columns, which relies on
  // classify_tensor giving Projection and Embedding only to 2-D shapes.
  const auto encode_one = [&](const Work& w) -> EncodedTensor {
    std::vector<float> values = st::take_f32(*w.src);
    const auto& shape = w.src->shape;
    if (opts.quant == Quant::F32 || w.cls == TensorClass::Vector) return encode_raw_f32(shape, values);
    if (opts.quant == Quant::F16 || (w.cls == TensorClass::Embedding && opts.keep_embeddings_f16))
      return encode_raw_f16(shape, values);
    CodebookOptions o = cb;
    // A lookup decodes one row alone, so embedding tables are never rotated.
    o.rotate = w.cls == TensorClass::Projection && r.rotate;
    // The seed comes from the bundle name, not the source name.
    o.seed = name_seed(w.name);
    return encode_codebook(shape[0], shape[1], values, o);
  };
  // Encoder errors (a value that is not finite, say) name the tensor and file.
  const auto encode = [&](const Work& w) -> EncodedTensor {
    try {
      return encode_one(w);
    } catch (const EngineError& e) {
      // The error keeps its kind and gets the tensor's file and source name prepended.
      throw EngineError(e.kind(), ckpt.file_of(*w.src).string() + ": tensor " + qtext(w.src->name) + ": " + e.message());
    }
  };

  // Read, encode in parallel, write in order: at most `tokens` tensors (their
  // floats and encodings) are alive at once, whatever the model's size. Only
  // indices travel between the stages; the encodings wait in `slots`, so a
  // failing stage leaves nothing the pipeline would have to free.
  r.tensors.reserve(work.size());
  // At least 2 tokens. With 8 workers reported by par::concurrency, 9 tensors may be in flight.
  const std::size_t tokens = std::max<std::size_t>(2, par::concurrency() + 1);
  // There is one slot per tensor. Each slot is filled by the encoder stage and emptied by the
  // writing stage, so a tensor's encoding is freed as soon as it is written.
  std::vector<std::optional<EncodedTensor>> slots(work.size());
  std::size_t next = 0;
  std::size_t done = 0;
  // next, done, r.tensors and the writer are touched only by the two serial stages, so they need
  // no lock. The in-order writer stage makes weight.bin follow the work order whatever order the
  // encodings finish in.
  tbb::parallel_pipeline(
      tokens,
      tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                          [&](tbb::flow_control& fc) -> std::size_t {
                                            if (next == work.size()) {
                                              fc.stop();
                                              // The value returned after fc.stop() is discarded by
                                              // the pipeline.
                                              return 0;
                                            }
                                            return next++;
                                          }) &
          tbb::make_filter<std::size_t, std::size_t>(tbb::filter_mode::parallel,
                                                     [&](std::size_t i) {
                                                       // Each index reaches exactly one encoder, so
                                                       // parallel writes land in distinct slots.
                                                       slots[i] = encode(work[i]);
                                                       return i;
                                                     }) &
          tbb::make_filter<std::size_t, void>(tbb::filter_mode::serial_in_order, [&](std::size_t i) {
            const Work& w = work[i];
            EncodedTensor e = std::move(*slots[i]);
            slots[i].reset();
            // The report row is built before the encoding is moved into the writer.
            r.tensors.push_back({w.name, w.src->name, w.cls, e.kind, e.bits, e.rel_rms, e.values,
                                 static_cast<std::uint64_t>(e.bytes.size())});
            writer.append(w.name, std::move(e));
            ++done;
            if (opts.progress) opts.progress(done, work.size());
          }));

  const fs::path tok = src_dir / "tokenizer.json";
  // The tokenizer is optional; without it the conversion still commits, with a warning.
  if (fs::is_regular_file(tok, ec)) {
    writer.copy_file(tok, "tokenizer.json");
    r.tokenizer_copied = true;
  } else {
    r.warnings.push_back("no tokenizer.json in the checkpoint: the bundle loads without a tokenizer");
  }
  // The commit comes after every weight and the tokenizer, and output_bytes is measured on the
  // committed directory.
  writer.commit();
  r.output_bytes = dir_bytes(out_dir);

  // The engine takes the model id from the directory name: say what it will
  // take, and warn when that is not this checkpoint's family.
  if (auto id = family::infer_family_path(out_dir)) r.load_id = std::string(*id);
  // For example, the id "Org/Name" with Q4 suggests "Name_q4"; raw output suggests just "Name".
  const std::string suggest = std::string(final_segment(r.model.model_id)) +
                              (codebook ? "_" + std::string(quant_name(opts.quant)) : std::string());
  if (!r.load_id) {
    r.warnings.push_back("the engine infers no model id from the directory name " +
                         qtext(out_dir.filename().string()) + " and will load it as its default model; name it " +
                         qtext(suggest) + " to load it as " + r.model.model_id);
  } else if (const family::Family loads_as = conversion_family(family::family_of_id(*r.load_id));
             loads_as != r.model.family) {
    r.warnings.push_back("the directory name loads as " + *r.load_id + " (" +
                         std::string(family::family_name(loads_as)) + "), but the checkpoint is " +
                         std::string(family::family_name(r.model.family)) + "; name it " + qtext(suggest));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

// The fields mirror ConvertReport one for one, with the tensor class as its class_name text.
json report_json(const ConvertReport& r) {
  json tensors = json::array();
  for (const auto& t : r.tensors)
    tensors.push_back({{"name", t.name},
                       {"source", t.source},
                       {"class", class_name(t.cls)},
                       {"kind", t.kind},
                       {"bits", t.bits},
                       {"rel_rms", t.rel_rms},
                       {"values", t.values},
                       {"bytes", t.bytes}});
  json skipped = json::array();
  for (const auto& s : r.skipped) skipped.push_back({{"name", s.name}, {"reason", s.reason}});
  json j = {{"model_id", r.model.model_id},
            {"family", family::family_name(r.model.family)},
            {"detected_from", r.model.source},
            {"output", r.output.string()},
            {"quantization", r.quantization},
            {"group_size", r.group_size},
            {"rotate", r.rotate},
            {"tensors", std::move(tensors)},
            {"skipped", std::move(skipped)},
            {"input_bytes", r.input_bytes},
            {"output_bytes", r.output_bytes},
            {"tokenizer_copied", r.tokenizer_copied},
            {"warnings", r.warnings},
            {"seconds", r.seconds}};
  // A missing load_id is written as JSON null rather than left out.
  j["load_id"] = r.load_id ? json(*r.load_id) : json(nullptr);
  return j;
}

}  // namespace kivo::convert
