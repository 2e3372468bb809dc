// Turns a loaded bundle into ModelWeights: every layer's tensors found by
// their candidate names, decoded once, size-checked against the configuration
// and stored in the records the token pass reads. Nothing is looked up by name
// after this.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "kivo/base/ascii.hpp"
#include "kivo/base/checked.hpp"
#include "kivo/kernel/error.hpp"
#include "model/family.hpp"
#include "kivo/kernel/ops/packed.hpp"
#include "session/session.hpp"
#include "model/tensor_names.hpp"

namespace kivo {

std::string_view attn_kind_str(AttnKind k) noexcept { return k == AttnKind::Sliding ? "Sliding" : "Full"; }

std::string layer_type_str(const ModelConfig& config, std::size_t i) {
  if (!config.layer_types || config.layer_types->size() <= i) return "full_attention";
  return ascii_lower((*config.layer_types)[i]);
}

MatWeight any_mat(const Bundle& bundle, std::span<const std::string> names) {
  return MatWeight::from_loaded(bundle.weight_loaded_any(names));
}

std::vector<float> any_vec(const Bundle& bundle, std::span<const std::string> names) {
  const LoadedWeight w = bundle.weight_loaded_any(names);
  const auto s = w.data.span();
  return {s.begin(), s.end()};
}

namespace {

namespace tn = tensor_names;
using Names = tn::Candidates;

std::string num(std::uint64_t v) { return std::to_string(v); }

// a * b, or nothing when the product does not fit: sizes come from the
// bundle's configuration and must not wrap.
bool len_is(std::uint64_t len, std::optional<std::uint64_t> expected) { return expected && *expected == len; }

Names concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What a matrix is used for decides whether it may stay packed.
enum class Role {
  Product,   // only multiplied: packed in packed mode
  Embedding, // read by row and maybe multiplied (tied head): packed in packed mode unless rotated
  RowTable,  // only ever read by row: packed in every mode unless rotated
  Decoded,   // always decoded
};

// The bundle as materialisation reads it. With a table to release into, a
// codebook entry can be kept packed: its packed form is made once, shared by
// every later lookup of the name, and the table's copy of the indices is
// given back at once, so the stored bytes are never held twice.
struct Src {
  const Bundle& bundle;
  TensorTable* table = nullptr;  // null: the plain decoded path, nothing packed
  WeightsMode mode = WeightsMode::F32;
  std::unordered_map<std::string, SharedPacked> packed;
  // Raw tensors already taken out of the table (their floats moved, not
  // copied): an f32 bundle is held once, not twice, while it loads.
  std::unordered_map<std::string, MatWeight> copied;

  static bool rotates(const CodebookTensor& t) { return rotation_applied(t.hadamard) && t.rows >= 2; }

  static bool packs(const TensorData& entry, Role role, WeightsMode mode) {
    const auto* t = std::get_if<CodebookTensor>(&entry);
    if (!t) return false;
    switch (role) {
      case Role::Product: return mode == WeightsMode::Packed;
      case Role::Embedding: return mode == WeightsMode::Packed && !rotates(*t);
      case Role::RowTable: return !rotates(*t);
      case Role::Decoded: return false;
    }
    return false;
  }

  bool keep_packed(const TensorData& entry, Role role) const { return table != nullptr && packs(entry, role, mode); }

  // The packed form of an entry, or nothing when it cannot be packed (the
  // decoded path then reports whatever is wrong with the entry, exactly as
  // it would without packing).
  SharedPacked pack(const std::string& name, const CodebookTensor& t) {
    SharedPacked p;
    try {
      const std::optional<std::int64_t> seed = rotation_seed(t, bundle.hadamard_seed);
      const std::vector<std::size_t> tiles = hadamard_tile_sizes_from_meta(t.hadamard, t.rows);
      p = std::make_shared<const PackedMatrix>(pack_codebook_matrix(
          t.packed_indices, t.bits, static_cast<std::size_t>(t.rows), static_cast<std::size_t>(t.cols),
          static_cast<std::size_t>(t.group_size), static_cast<std::size_t>(t.row_pad), t.codebook_share != "group",
          t.codebook, rotation_applied(t.hadamard), seed.has_value(),
          seed ? static_cast<std::uint64_t>(*seed) : 0, tiles));
    } catch (const EngineError&) {
      return nullptr;
    }
    packed.emplace(name, p);
    auto it = table->find(name);
    if (it != table->end()) {
      auto& cb = std::get<CodebookTensor>(it->second);
      std::vector<std::uint8_t>().swap(cb.packed_indices);
      std::vector<float>().swap(cb.codebook);
    }
    return p;
  }

  // One candidate: its packed form, or the decoded tensor.
  MatWeight load(const std::string& name, Role role) {
    if (auto hit = packed.find(name); hit != packed.end()) {
      if (role != Role::Decoded) return MatWeight::from_packed(hit->second);
      return MatWeight{std::nullopt,
                       std::make_shared<const AlignedBuffer>(MatWeight::from_packed(hit->second).decoded()), {}};
    }
    if (auto hit = copied.find(name); hit != copied.end()) return hit->second;
    auto it = bundle.tensors.find(name);
    if (it != bundle.tensors.end() && keep_packed(it->second, role)) {
      if (SharedPacked p = pack(name, std::get<CodebookTensor>(it->second))) return MatWeight::from_packed(std::move(p));
    }
    if (table != nullptr) {
      // A raw tensor's floats move out of the table: no second copy.
      if (auto t = table->find(name); t != table->end()) {
        if (auto* raw = std::get_if<RawTensor>(&t->second)) {
          MatWeight m = MatWeight::from_loaded(LoadedWeight{std::nullopt, std::move(raw->data)});
          raw->data = AlignedBuffer();
          copied.emplace(name, m);
          return m;
        }
      }
    }
    return MatWeight::from_loaded(bundle.weight_loaded(name));
  }

  // Whether the tensor the candidates name would be kept packed.
  bool would_pack(std::span<const std::string> names, Role role) const {
    for (const auto& n : names) {
      if (packed.count(n)) return true;
      auto it = bundle.tensors.find(n);
      if (it != bundle.tensors.end()) return keep_packed(it->second, role);
    }
    return false;
  }

  // The role for two matrices that are concatenated: packed only when both
  // would be, since a packed half could not be joined to a decoded one.
  Role pair_role(std::span<const std::string> a, std::span<const std::string> b) const {
    return would_pack(a, Role::Product) && would_pack(b, Role::Product) ? Role::Product : Role::Decoded;
  }

  // The first candidate that exists; as Bundle::weight_loaded_any.
  MatWeight mat(std::span<const std::string> names, Role role = Role::Product) {
    return first_present(names, [&](const std::string& n) { return load(n, role); });
  }

  std::vector<float> vec(std::span<const std::string> names) {
    for (const auto& n : names) {
      // A name already held packed (a matrix also listed as a vector) is
      // decoded from that form; its table copy is gone.
      if (auto hit = packed.find(n); hit != packed.end()) {
        const AlignedBuffer d = MatWeight::from_packed(hit->second).decoded();
        return {d.span().begin(), d.span().end()};
      }
      if (auto hit = copied.find(n); hit != copied.end()) return {hit->second.span().begin(), hit->second.span().end()};
      if (bundle.tensors.count(n)) break;
    }
    return any_vec(bundle, names);
  }
};

MatWeight any_mat(Src& b, const Names& names) { return b.mat(names); }
std::vector<float> any_vec(Src& b, const Names& names) { return b.vec(names); }

// Absent on any failure.
std::optional<MatWeight> opt_mat(Src& b, const Names& names) {
  try {
    return any_mat(b, names);
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

std::optional<std::vector<float>> opt_vec(Src& b, const Names& names) {
  try {
    return any_vec(b, names);
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

// Absent only when no candidate exists (Format); a tensor that exists but
// fails to decode is an error, not an absence.
std::optional<MatWeight> guarded_mat(Src& b, const Names& names) {
  try {
    return any_mat(b, names);
  } catch (const EngineError& e) {
    if (e.kind() != ErrorKind::Format) throw;
    return std::nullopt;
  }
}

[[noreturn]] void shape(std::string m) { throw EngineError::shape_mismatch(std::move(m)); }

std::string layer_msg(std::size_t i) { return "layer " + num(i) + " "; }

struct Prep {
  std::uint64_t hidden = 0;
  std::uint64_t layers = 0;
  std::uint64_t n_heads = 0;
  std::uint64_t n_experts = 0;
  std::size_t top_k = 1;
  bool sigmoid_scores = false;
  std::uint64_t n_shared = 0;
  std::uint64_t first_consumer = 0;
  std::uint64_t default_kernel = 3;
  bool head_dim_detection = false;
  std::uint64_t head_dim = 0;
  std::uint64_t global_head_dim = 0;
  bool gemma3n = false;
};

Prep prepare(std::string_view family, const ModelConfig& c) {
  Prep p;
  p.hidden = c.hidden_size;
  p.layers = c.num_layers;
  p.n_heads = c.num_attention_heads;
  p.n_experts = c.num_experts.value_or(0);
  if (c.num_experts_per_tok && *c.num_experts_per_tok > 1) p.top_k = static_cast<std::size_t>(*c.num_experts_per_tok);
  p.sigmoid_scores = p.n_experts != 0 && c.layer_types.has_value();
  p.n_shared = c.num_kv_shared_layers.value_or(0);
  p.first_consumer = p.n_shared > p.layers ? 0 : p.layers - p.n_shared;
  if (c.conv_l_cache) p.default_kernel = std::max<std::uint64_t>(*c.conv_l_cache, 1);
  p.head_dim = c.head_dim.value_or(0);
  p.global_head_dim = c.global_head_dim.value_or(0);
  p.head_dim_detection = p.head_dim != 0 && p.global_head_dim != 0 && p.head_dim != p.global_head_dim;
  p.gemma3n = family::is_gemma3n(family);
  return p;
}

Conv load_conv(Src& b, const Prep& p, std::size_t i) {
  MatWeight in_proj = any_mat(b, tn::conv_in_proj_names(i));
  MatWeight out_proj = any_mat(b, tn::conv_out_proj_names(i));
  std::vector<float> kernel = any_vec(b, tn::conv_kernel_names(i));
  const std::uint64_t hidden = p.hidden;
  const std::uint64_t n = kernel.size();
  if (hidden == 0) shape(layer_msg(i) + "conv needs hidden_size > 0 (kernel len " + num(n) + ")");
  if (n % hidden != 0)
    shape(layer_msg(i) + "conv kernel len " + num(n) + " not divisible by hidden " + num(hidden));
  const std::uint64_t kernel_size = n >= hidden ? n / hidden : p.default_kernel;
  if (!len_is(n, checked_mul(hidden, kernel_size)))
    shape(layer_msg(i) + "conv kernel len " + num(n) + " != hidden*kernel " + num(hidden) + "*" + num(kernel_size));
  const auto hh = checked_mul(hidden, hidden);
  if (!len_is(in_proj.len(), hh ? checked_mul(3, *hh) : std::nullopt))
    shape(layer_msg(i) + "conv in_proj len " + num(in_proj.len()) + " != 3*hidden*hidden");
  if (!len_is(out_proj.len(), hh))
    shape(layer_msg(i) + "conv out_proj len " + num(out_proj.len()) + " != hidden*hidden");
  return Conv{std::move(in_proj), std::move(out_proj), std::move(kernel), static_cast<std::size_t>(kernel_size)};
}

LinearAttention load_linear(Src& b, const Prep& p, std::size_t i) {
  const auto la = [i](std::string_view suffix) { return tn::linear_attn_names(i, suffix); };

  std::optional<MatWeight> qkvz = guarded_mat(b, la("in_proj_qkvz.weight"));
  if (!qkvz) {
    const Role role = b.pair_role(la("in_proj_qkv.weight"), la("in_proj_z.weight"));
    const MatWeight qkv = b.mat(la("in_proj_qkv.weight"), role);
    const MatWeight z = b.mat(la("in_proj_z.weight"), role);
    qkvz = MatWeight::concat_out(qkv, z);
  }
  std::optional<MatWeight> ba = guarded_mat(b, la("in_proj_ba.weight"));
  if (!ba) {
    const Role role = b.pair_role(la("in_proj_b.weight"), la("in_proj_a.weight"));
    const MatWeight bw = b.mat(la("in_proj_b.weight"), role);
    const MatWeight aw = b.mat(la("in_proj_a.weight"), role);
    ba = MatWeight::concat_out(bw, aw);
  }
  std::vector<float> conv1d = any_vec(b, la("conv1d.weight"));
  MatWeight out_proj = any_mat(b, la("out_proj.weight"));
  std::vector<float> a_log = any_vec(b, concat(la("A_log"), la("_fp32_params.A_log")));
  std::vector<float> dt_bias = any_vec(b, concat(la("dt_bias"), la("_fp32_params.dt_bias")));

  const std::uint64_t n_v = a_log.size();
  if (n_v == 0 || dt_bias.size() != n_v) shape(layer_msg(i) + "A_log/dt_bias head mismatch");

  const std::uint64_t hidden = p.hidden;
  if (hidden == 0) shape(layer_msg(i) + "linear attention needs hidden_size > 0");
  if (ba->len() % hidden != 0) shape("linear in_proj_ba not divisible by hidden");
  if (ba->len() / hidden != 2 * n_v)
    shape(layer_msg(i) + "in_proj_ba out " + num(ba->len() / hidden) + " != 2*n_v_heads " + num(2 * n_v));

  if (qkvz->len() % hidden != 0) shape("linear in_proj_qkvz not divisible by hidden");
  const std::uint64_t q_out = qkvz->len() / hidden;
  if (q_out % 4 != 0) shape(layer_msg(i) + "qkvz out " + num(q_out) + " not divisible by 4");
  const std::uint64_t d = q_out / 4;
  // An empty projection would make conv_dim 0 and every later split divide by it.
  if (d == 0) shape(layer_msg(i) + "qkvz out 0 leaves DeltaNet conv_dim 0");
  if (d % n_v != 0) shape(layer_msg(i) + "cannot infer DeltaNet head dims");
  const std::uint64_t head_v = d / n_v;
  const std::uint64_t conv_dim = 3 * d;

  if (conv1d.size() % conv_dim != 0)
    shape(layer_msg(i) + "conv1d len " + num(conv1d.size()) + " not divisible by conv_dim " + num(conv_dim));
  const std::uint64_t conv_kernel = conv1d.size() / conv_dim;
  // The recurrent state keeps conv_kernel - 1 inputs per channel; zero taps
  // would wrap that count around.
  if (conv_kernel == 0) shape(layer_msg(i) + "conv1d len 0 gives no kernel taps (conv_dim " + num(conv_dim) + ")");

  if (out_proj.len() != hidden * d)
    shape(layer_msg(i) + "linear out_proj len " + num(out_proj.len()) + " != hidden*value_dim");

  std::vector<float> norm = opt_vec(b, concat(la("norm.weight"), la("out_norm.weight")))
                                .value_or(std::vector<float>(static_cast<std::size_t>(head_v), 1.0f));
  if (norm.size() != head_v)
    shape(layer_msg(i) + "linear_attn.norm len " + num(norm.size()) + " != head_v " + num(head_v));

  LinearAttention op;
  op.qkvz = std::move(*qkvz);
  op.ba = std::move(*ba);
  op.conv1d = std::move(conv1d);
  op.out_proj = std::move(out_proj);
  op.norm = std::move(norm);
  op.a_log = std::move(a_log);
  op.dt_bias = std::move(dt_bias);
  op.conv_kernel = static_cast<std::size_t>(conv_kernel);
  op.n_k_heads = op.n_v_heads = static_cast<std::size_t>(n_v);
  op.head_k_dim = op.head_v_dim = static_cast<std::size_t>(head_v);
  return op;
}

// The layer's own key (or value) projection, else the most recent earlier one
// (sharing its buffer).
MatWeight own_or_shared(Src& b, const Names& names, std::optional<MatWeight>& last,
                        const char* what, std::size_t i) {
  try {
    MatWeight w = any_mat(b, names);
    last = w;
    return w;
  } catch (const EngineError& e) {
    // A tensor that exists but does not decode must not be silently replaced
    // by another layer's projection.
    if (e.kind() != ErrorKind::Format) throw;
    if (!last)
      throw EngineError::format(std::string("missing ") + what + " for layer " + num(i) +
                                " and no prior KV to share (" + e.display() + ")");
    return *last;
  }
}

struct KvSlots {
  std::optional<MatWeight> k;
  std::optional<MatWeight> v;
};

Attention load_attention(Src& b, const Prep& p, const ModelConfig& config, std::size_t i,
                         KvSlots& last) {
  Attention op;
  const bool consumer = p.n_shared > 0 && i >= p.first_consumer;
  if (!consumer) {
    op.k = own_or_shared(b, tn::attn_k_names(i), last.k, "k_proj", i);
    op.v = own_or_shared(b, tn::attn_v_names(i), last.v, "v_proj", i);
  }
  op.q = any_mat(b, tn::attn_q_names(i));
  op.o = any_mat(b, tn::attn_o_names(i));

  const std::uint64_t hidden = p.hidden;
  const std::uint64_t q_len = op.q.len();
  const std::uint64_t o_len = op.o.len();
  if (hidden == 0 || q_len % hidden != 0)
    shape("attn q proj weight not divisible by hidden_size (len=" + num(q_len) + " hidden=" + num(hidden) + ")");
  if (o_len % hidden != 0)
    shape("attn output proj weight not divisible by hidden_size (len=" + num(o_len) + " hidden=" + num(hidden) +
          ")");
  const std::uint64_t q_out = q_len / hidden;
  const std::uint64_t o_in = o_len / hidden;
  std::uint64_t q_dim = 0;
  if (q_out == o_in) {
    q_dim = q_out;
  } else if (q_out == 2 * o_in) {
    op.gated = true;
    q_dim = o_in;
  } else {
    shape("attn output proj weight shape mismatch (wo_len=" + num(o_len) + " hidden=" + num(hidden) +
          " q_out=" + num(q_out) + ")");
  }

  op.q_norm = opt_vec(b, tn::attn_q_norm_names(i));
  op.k_norm = opt_vec(b, tn::attn_k_norm_names(i));
  op.v_norm = opt_vec(b, tn::attn_v_norm_names(i));

  // Models with two head widths tell full from sliding layers by the width of q.
  std::optional<AttnKind> kind;
  if (p.head_dim_detection && p.n_heads != 0 && q_dim % p.n_heads == 0) {
    const std::uint64_t hd = q_dim / p.n_heads;
    if (hd == p.global_head_dim) kind = AttnKind::Full;
    else if (hd == p.head_dim) kind = AttnKind::Sliding;
  }
  if (!kind)
    kind = layer_type_str(config, i).find("sliding") != std::string::npos ? AttnKind::Sliding : AttnKind::Full;
  op.kind = *kind;
  return op;
}

FfnWeights load_ffn(Src& b, const Prep& p, std::size_t i) {
  std::optional<MatWeight> router;
  if (p.n_experts > 0) router = opt_mat(b, tn::moe_router_names(i));
  if (router) {
    if (!len_is(router->len(), checked_mul(p.n_experts, p.hidden)))
      shape(layer_msg(i) + "MoE router len " + num(router->len()) + " != num_experts*hidden " + num(p.n_experts) +
            "*" + num(p.hidden));
    Moe moe;
    moe.router = std::move(*router);
    // Bounded: the router length check above ties n_experts to a real tensor.
    moe.experts.reserve(static_cast<std::size_t>(p.n_experts));
    for (std::size_t e = 0; e < p.n_experts; ++e) {
      ExpertWeights ex;
      ex.gate = any_mat(b, tn::moe_expert_gate_names(i, e));
      ex.up = any_mat(b, tn::moe_expert_up_names(i, e));
      ex.down = any_mat(b, tn::moe_expert_down_names(i, e));
      moe.experts.push_back(std::move(ex));
    }
    moe.top_k = p.top_k;
    moe.sigmoid_scores = p.sigmoid_scores;
    return moe;
  }
  Dense d;
  d.gate = any_mat(b, tn::ffn_gate_names(i));
  d.up = any_mat(b, tn::ffn_up_names(i));
  d.down = any_mat(b, tn::ffn_down_names(i));
  return d;
}

std::optional<LayerPle> load_layer_ple(Src& b, std::size_t i) {
  std::optional<MatWeight> gate = opt_mat(b, tn::layer_ple_gate_names(i));
  std::optional<MatWeight> proj = opt_mat(b, tn::layer_ple_proj_names(i));
  std::optional<std::vector<float>> post_norm = opt_vec(b, tn::layer_ple_post_norm_names(i));
  if (!gate || !proj || !post_norm) return std::nullopt;
  return LayerPle{std::move(*gate), std::move(*proj), std::move(*post_norm)};
}

std::optional<LayerAltUp> load_layer_altup(Src& b, std::size_t i) {
  std::optional<MatWeight> router = guarded_mat(b, tn::layer_altup_router_names(i));
  std::optional<std::vector<float>> router_norm = opt_vec(b, tn::layer_altup_router_norm_names(i));
  std::optional<MatWeight> pred = guarded_mat(b, tn::layer_altup_prediction_coef_names(i));
  std::optional<MatWeight> corr = guarded_mat(b, tn::layer_altup_correction_coef_names(i));
  std::optional<std::vector<float>> scale = opt_vec(b, tn::layer_altup_correct_scale_names(i));
  const int present = int(router.has_value()) + int(router_norm.has_value()) + int(pred.has_value()) +
                      int(corr.has_value()) + int(scale.has_value());
  if (present == 0) return std::nullopt;
  if (present != 5)
    throw EngineError::format("layer " + num(i) +
                              ": partial Gemma-3n AltUp tensors (need router, norms, pred/corr coefs, "
                              "correct_output_scale)");
  return LayerAltUp{std::move(*router), std::move(*router_norm), std::move(*pred), std::move(*corr),
                    std::move(*scale)};
}

std::optional<LayerLaurel> load_layer_laurel(Src& b, const Prep& p, std::size_t i) {
  std::optional<MatWeight> left = guarded_mat(b, tn::layer_laurel_left_names(i));
  std::optional<MatWeight> right = guarded_mat(b, tn::layer_laurel_right_names(i));
  std::optional<std::vector<float>> norm = opt_vec(b, tn::layer_laurel_norm_names(i));
  const auto partial = [i] { return EngineError::format("layer " + num(i) + ": partial Gemma-3n Laurel tensors"); };
  if (!left) {
    if (right || norm) throw partial();
    return std::nullopt;
  }
  if (!right || !norm) throw partial();
  if (p.hidden == 0 || left->len() % p.hidden != 0) shape(layer_msg(i) + "laurel left not divisible by hidden");
  const std::uint64_t rank = left->len() / p.hidden;
  if (rank == 0 || !len_is(right->len(), checked_mul(rank, p.hidden))) shape(layer_msg(i) + "laurel rank/shape mismatch");
  return LayerLaurel{std::move(*left), std::move(*right), std::move(*norm), static_cast<std::size_t>(rank)};
}

// The first finite entry; 1 (no scaling) when the tensor is absent or has none.
float load_layer_scalar(Src& b, std::size_t i) {
  try {
    for (float v : any_vec(b, tn::layer_scalar_names(i)))
      if (std::isfinite(v)) return v;
  } catch (const EngineError&) {
  }
  return 1.0f;
}

LayerWeights load_layer(Src& b, const ModelConfig& config, const Prep& p, std::size_t i,
                        KvSlots& last) {
  std::vector<float> attn_norm = any_vec(b, tn::attn_norm_names(i));
  std::optional<std::vector<float>> pre = opt_vec(b, tn::with_layer_suffix(i, "pre_feedforward_layernorm.weight"));
  // Only a model with a separate pre-feed-forward norm has a post-attention
  // norm of its own; otherwise that tensor is the pre-feed-forward norm.
  std::optional<std::vector<float>> post_attn_norm;
  if (pre) post_attn_norm = opt_vec(b, tn::attn_post_norm_names(i));
  std::optional<std::vector<float>> post_ffn_norm = opt_vec(b, tn::ffn_post_norm_names(i));
  std::vector<float> ffn_norm = pre ? std::move(*pre) : any_vec(b, tn::ffn_norm_names(i));

  const std::string t = layer_type_str(config, i);
  LayerOp op;
  if (t.find("conv") != std::string::npos)
    op = load_conv(b, p, i);
  else if (t.find("linear_attention") != std::string::npos || t.find("delta") != std::string::npos)
    op = load_linear(b, p, i);
  else
    op = load_attention(b, p, config, i, last);

  FfnWeights ffn = load_ffn(b, p, i);
  std::optional<LayerPle> ple = load_layer_ple(b, i);
  std::optional<LayerAltUp> altup = load_layer_altup(b, i);
  std::optional<LayerLaurel> laurel = load_layer_laurel(b, p, i);
  const float layer_scalar = load_layer_scalar(b, i);
  // Gemma-3n keeps only the strongest gate activations in its first ten layers.
  const float sparsity = (i < 10 && p.layers > 29 && p.gemma3n) ? 0.95f : 0.0f;

  LayerWeights lw;
  lw.attn_norm = std::move(attn_norm);
  lw.ffn_norm = std::move(ffn_norm);
  lw.post_attn_norm = std::move(post_attn_norm);
  lw.post_ffn_norm = std::move(post_ffn_norm);
  lw.ple = std::move(ple);
  lw.altup = std::move(altup);
  lw.laurel = std::move(laurel);
  lw.op = std::move(op);
  lw.ffn = std::move(ffn);
  lw.activation_sparsity = sparsity;
  lw.layer_scalar = layer_scalar;
  return lw;
}

const Names kEmbedNames{"token_embd.weight", "model.language_model.embed_tokens.weight",
                        "language_model.model.embed_tokens.weight", "model.embed_tokens.weight",
                        "model.model.embed_tokens.weight"};
const Names kHeadNames{"output.weight",
                       "lm_head.weight",
                       "model.language_model.embed_tokens.weight",
                       "language_model.model.embed_tokens.weight",
                       "model.embed_tokens.weight",
                       "model.model.embed_tokens.weight"};
const Names kPleEmbedNames{"model.language_model.embed_tokens_per_layer.weight",
                           "language_model.model.embed_tokens_per_layer.weight",
                           "model.embed_tokens_per_layer.weight"};
const Names kPleProjNames{"model.per_layer_model_projection.weight",
                          "model.language_model.per_layer_model_projection.weight",
                          "language_model.model.per_layer_model_projection.weight"};
const Names kPleNormNames{"model.per_layer_projection_norm.weight",
                          "model.language_model.per_layer_projection_norm.weight",
                          "language_model.model.per_layer_projection_norm.weight"};
const Names kFinalNormNames{"output_norm.weight", "model.norm.weight", "model.language_model.norm.weight",
                            "language_model.model.norm.weight", "model.model.norm.weight"};
const Names kMmProjectorNames{"mm_projector.weight",
                              "vision_projector.weight",
                              "multi_modal_projector.linear.weight",
                              "multi_modal_projector.weight",
                              "model.visual.merger.mlp.0.weight",
                              "visual.merger.mlp.0.weight",
                              "model.mm_projector.weight",
                              "vision_tower.projector.weight"};
const Names kActionHeadNames{"action_head.weight", "action_out.weight", "model.action_head.weight",
                             "model.action_out_proj.weight", "policy.action_out.weight"};

bool separate_head(std::string_view family, const ModelConfig& config) {
  // Only an explicit "not tied" counts; Qwen3 (not 3.5), Gemma-4 and Gemma-3n
  // always reuse the embedding whatever the bundle says.
  return config.tie_word_embeddings == false && !family::is_gemma4(family) && !family::is_gemma3n(family) &&
         (!family::is_qwen3(family) || family::is_qwen35(family));
}

std::optional<PleModel> load_ple_model(Src& b, std::string_view family, const Prep& p,
                                       const std::vector<LayerWeights>& layers) {
  const bool required = p.hidden > 1023 && (family::is_gemma4(family) || p.gemma3n);
  std::optional<MatWeight> e, pr;
  std::string e_status = "ok", p_status = "ok";
  try {
    e = b.mat(kPleEmbedNames, Role::RowTable);
  } catch (const EngineError& err) {
    e_status = err.display();
  }
  try {
    pr = any_mat(b, kPleProjNames);
  } catch (const EngineError& err) {
    p_status = err.display();
  }
  std::optional<std::vector<float>> n = opt_vec(b, kPleNormNames);

  if (!e || !pr || !n) {
    if (required)
      throw EngineError::format(std::string(family) + ": codebook PLE required (embed_tokens_per_layer=" + e_status +
                                ", per_layer_model_projection=" + p_status +
                                ", per_layer_projection_norm=" + (n ? "ok" : "missing") + ")");
    return std::nullopt;
  }
  const std::uint64_t ple_dim = n->size();
  if (ple_dim == 0) shape("PLE projection norm dim is 0");

  const std::optional<std::uint64_t> packed = checked_mul(p.layers, ple_dim);
  const bool packed_ok = packed && *packed != 0;
  if (!packed_ok || e->len() % *packed != 0 || !len_is(pr->len(), checked_mul(*packed, p.hidden)))
    shape("PLE shapes: embed " + num(e->len()) + " proj " + num(pr->len()) + " expected packed=" +
          (packed ? num(*packed) : std::string("overflow")) + " hidden=" + num(p.hidden));

  const std::optional<std::uint64_t> gate_len = checked_mul(ple_dim, p.hidden);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& lp = layers[i].ple;
    if (!lp)
      throw EngineError::format("PLE model tensors present but layer " + num(i) + " missing gate/proj/norm");
    if (!len_is(lp->gate.len(), gate_len) || !len_is(lp->proj.len(), gate_len))
      shape(layer_msg(i) + "PLE gate/proj shape mismatch (d=" + num(ple_dim) + ", hidden=" + num(p.hidden) + ")");
    if (lp->post_norm.size() != p.hidden)
      shape(layer_msg(i) + "PLE post_norm len " + num(lp->post_norm.size()) + " != hidden " + num(p.hidden));
  }
  PleModel model{std::move(e->data), std::move(*pr), std::move(*n), static_cast<std::size_t>(ple_dim), nullptr};
  if (e->is_packed()) model.embed_packed = std::move(e->packed.front());
  return model;
}

void load_altup_projections(Src& b, const Prep& p, ModelWeights& w) {
  std::vector<std::optional<MatWeight>> proj, unembed;
  for (std::size_t j = 0; j < 3; ++j) {
    proj.push_back(guarded_mat(b, tn::altup_projection_names(j)));
    unembed.push_back(guarded_mat(b, tn::altup_unembed_names(j)));
  }
  std::size_t present = 0;
  for (std::size_t j = 0; j < 3; ++j) present += std::size_t(proj[j].has_value()) + std::size_t(unembed[j].has_value());
  if (present == 0) return;
  if (present != 6) throw EngineError::format("partial Gemma-3n altup_projections / altup_unembed_projections");
  const std::optional<std::uint64_t> hh = checked_mul(p.hidden, p.hidden);
  for (const auto* set : {&proj, &unembed})
    for (const auto& m : *set)
      if (!len_is(m->len(), hh))
        shape("Gemma-3n altup projection len " + num(m->len()) + " != hidden\u00b2 " + num(p.hidden));
  for (std::size_t j = 0; j < 3; ++j) {
    w.altup_projections.push_back(std::move(*proj[j]));
    w.altup_unembed_projections.push_back(std::move(*unembed[j]));
  }
}

}  // namespace

namespace {

ModelWeights materialize(Src& src, std::string_view family, const ModelConfig& config) {
  const Prep p = prepare(family, config);
  ModelWeights w;
  // A layer count beyond the tensor count cannot load; do not let an absurd
  // configured count drive the allocation.
  w.layers.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(p.layers, src.bundle.tensors.size())));
  KvSlots last;
  for (std::uint64_t i = 0; i < p.layers; ++i)
    w.layers.push_back(load_layer(src, config, p, static_cast<std::size_t>(i), last));

  w.embed = src.mat(kEmbedNames, Role::Embedding);
  w.lm_head = separate_head(family, config) ? any_mat(src, kHeadNames) : w.embed;
  w.ple = load_ple_model(src, family, p, w.layers);
  load_altup_projections(src, p, w);
  w.final_norm = any_vec(src, kFinalNormNames);
  w.mm_projector = opt_mat(src, kMmProjectorNames);
  w.action_head = opt_mat(src, kActionHeadNames);
  return w;
}

}  // namespace

bool planned_packed(const std::string& name, const TensorData& entry, WeightsMode mode) {
  const auto in = [&name](const Names& list) { return std::find(list.begin(), list.end(), name) != list.end(); };
  const Role role = in(kPleEmbedNames) ? Role::RowTable : in(kEmbedNames) ? Role::Embedding : Role::Product;
  return Src::packs(entry, role, mode == WeightsMode::Packed ? WeightsMode::Packed : WeightsMode::F32);
}

std::uint64_t decoded_weight_bytes(const Bundle& bundle) {
  std::uint64_t total = 0;
  auto add = [&total](std::uint64_t n, std::uint64_t width) {
    if (__builtin_mul_overflow(n, width, &n) || __builtin_add_overflow(total, n, &total)) total = UINT64_MAX;
  };
  for (const auto& [name, entry] : bundle.tensors) {
    if (const auto* raw = std::get_if<RawTensor>(&entry)) {
      add(raw->data.size(), sizeof(float));
      continue;
    }
    const auto& cb = std::get<CodebookTensor>(entry);
    const bool row_table = std::find(kPleEmbedNames.begin(), kPleEmbedNames.end(), name) != kPleEmbedNames.end();
    // The per-layer table stays packed in every mode when it can: count its stored bytes.
    if (row_table && !Src::rotates(cb)) {
      add(cb.packed_indices.size(), 1);
      add(cb.codebook.size(), sizeof(float));
    } else add(checked_mul(cb.rows, cb.cols).value_or(UINT64_MAX / sizeof(float)), sizeof(float));
  }
  return total;
}

ModelWeights materialize_with_config(const Bundle& bundle, std::string_view family, const ModelConfig& config) {
  Src src{bundle, nullptr, WeightsMode::F32, {}, {}};
  return materialize(src, family, config);
}

ModelWeights materialize_with_config(Bundle& bundle, std::string_view family, const ModelConfig& config,
                                     WeightsMode mode) {
  Src src{bundle, &bundle.tensors, mode == WeightsMode::Packed ? WeightsMode::Packed : WeightsMode::F32, {}, {}};
  return materialize(src, family, config);
}

}  // namespace kivo
