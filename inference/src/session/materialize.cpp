// Turns a loaded bundle into ModelWeights: every layer's tensors found by
// their candidate names, decoded once, size-checked against the configuration
// and stored in the records the token pass reads. Nothing is looked up by name
// after this.
#include "session/materialize.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "kivo/base/ascii.hpp"
#include "kivo/base/checked.hpp"
#include "kivo/kernel/error.hpp"
#include "model/tensor_names.hpp"
#include "session/gemma_ext_weights.hpp"
#include "session/weight_source.hpp"

namespace kivo {

// Every kind other than Sliding is reported as "Full".
std::string_view attn_kind_str(AttnKind k) noexcept { return k == AttnKind::Sliding ? "Sliding" : "Full"; }

std::string layer_type_str(const ModelConfig& config, std::size_t i) {
  // A missing list, or one shorter than the layer count, makes the layer full attention, so
  // load_layer builds an attention op for it.
  if (!config.layer_types || config.layer_types->size() <= i) return "full_attention";
  return ascii_lower((*config.layer_types)[i]);
}

MatWeight any_mat(const Bundle& bundle, std::span<const std::string> names) {
  // Candidates are tried in the order given; the first one that loads wins.
  return MatWeight::from_loaded(bundle.weight_loaded_any(names));
}

std::vector<float> any_vec(const Bundle& bundle, std::span<const std::string> names) {
  // The loaded data is copied into an owned vector, independent of the bundle.
  const LoadedWeight w = bundle.weight_loaded_any(names);
  const auto s = w.data.span();
  return {s.begin(), s.end()};
}

namespace {

using namespace materialize_detail;
namespace tn = tensor_names;

// a keeps its place in front, so its names are tried before b's.
Names concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Prep prepare(const ModelConfig& c) {
  Prep p;
  p.hidden = c.hidden_size;
  p.layers = c.num_layers;
  p.n_heads = c.num_attention_heads;
  p.n_experts = c.num_experts.value_or(0);
  // top_k is taken from the configuration only above 1; otherwise Prep keeps its own default.
  if (c.num_experts_per_tok && *c.num_experts_per_tok > 1) p.top_k = static_cast<std::size_t>(*c.num_experts_per_tok);
  // Sigmoid router scores are chosen only for a mixture-of-experts model whose configuration also
  // lists layer_types.
  p.sigmoid_scores = p.n_experts != 0 && c.layer_types.has_value();
  p.n_shared = c.num_kv_shared_layers.value_or(0);
  // The last n_shared layers consume shared KV: with 30 layers and 10 shared, layers 20 to 29 load
  // no k/v of their own; a shared count above the layer count makes every layer a consumer.
  p.first_consumer = p.n_shared > p.layers ? 0 : p.layers - p.n_shared;
  // A configured conv_l_cache of 0 is raised to 1.
  if (c.conv_l_cache) p.default_kernel = std::max<std::uint64_t>(*c.conv_l_cache, 1);
  p.head_dim = c.head_dim.value_or(0);
  p.global_head_dim = c.global_head_dim.value_or(0);
  // Width-based detection in load_attention is turned on only when both head widths are given and
  // differ.
  p.head_dim_detection = p.head_dim != 0 && p.global_head_dim != 0 && p.head_dim != p.global_head_dim;
  return p;
}

Conv load_conv(WeightSource& b, const Prep& p, std::size_t i) {
  MatWeight in_proj = any_mat(b, tn::conv_in_proj_names(i));
  MatWeight out_proj = any_mat(b, tn::conv_out_proj_names(i));
  std::vector<float> kernel = any_vec(b, tn::conv_kernel_names(i));
  const std::uint64_t hidden = p.hidden;
  const std::uint64_t n = kernel.size();
  if (hidden == 0) shape(layer_msg(i) + "conv needs hidden_size > 0 (kernel len " + num(n) + ")");
  if (n % hidden != 0)
    shape(layer_msg(i) + "conv kernel len " + num(n) + " not divisible by hidden " + num(hidden));
  // The tap count comes from the kernel length: hidden 1024 and length 3072 give 3 taps; a kernel
  // shorter than hidden falls back to default_kernel, which the next check must then match.
  const std::uint64_t kernel_size = n >= hidden ? n / hidden : p.default_kernel;
  if (!len_is(n, checked_mul(hidden, kernel_size)))
    shape(layer_msg(i) + "conv kernel len " + num(n) + " != hidden*kernel " + num(hidden) + "*" + num(kernel_size));
  const auto hh = checked_mul(hidden, hidden);
  // conv_mixer splits each in_proj output row into three hidden-wide parts, hence 3*hidden*hidden.
  if (!len_is(in_proj.len(), hh ? checked_mul(3, *hh) : std::nullopt))
    shape(layer_msg(i) + "conv in_proj len " + num(in_proj.len()) + " != 3*hidden*hidden");
  if (!len_is(out_proj.len(), hh))
    shape(layer_msg(i) + "conv out_proj len " + num(out_proj.len()) + " != hidden*hidden");
  return Conv{std::move(in_proj), std::move(out_proj), std::move(kernel), static_cast<std::size_t>(kernel_size)};
}

LinearAttention load_linear(WeightSource& b, const Prep& p, std::size_t i) {
  const auto la = [i](std::string_view suffix) { return tn::linear_attn_names(i, suffix); };

  // The fused qkvz tensor is preferred; otherwise qkv and z are loaded with one shared role from
  // pair_role and joined along the output dimension.
  std::optional<MatWeight> qkvz = guarded_mat(b, la("in_proj_qkvz.weight"));
  if (!qkvz) {
    const WeightRole role = b.pair_role(la("in_proj_qkv.weight"), la("in_proj_z.weight"));
    const MatWeight qkv = b.mat(la("in_proj_qkv.weight"), role);
    const MatWeight z = b.mat(la("in_proj_z.weight"), role);
    qkvz = MatWeight::concat_out(qkv, z);
  }
  // The same fused-or-pair rule holds for the b and a projections.
  std::optional<MatWeight> ba = guarded_mat(b, la("in_proj_ba.weight"));
  if (!ba) {
    const WeightRole role = b.pair_role(la("in_proj_b.weight"), la("in_proj_a.weight"));
    const MatWeight bw = b.mat(la("in_proj_b.weight"), role);
    const MatWeight aw = b.mat(la("in_proj_a.weight"), role);
    ba = MatWeight::concat_out(bw, aw);
  }
  std::vector<float> conv1d = any_vec(b, la("conv1d.weight"));
  MatWeight out_proj = any_mat(b, la("out_proj.weight"));
  // The plain name is tried before the _fp32_params one, for A_log here and dt_bias below.
  std::vector<float> a_log = any_vec(b, concat(la("A_log"), la("_fp32_params.A_log")));
  std::vector<float> dt_bias = any_vec(b, concat(la("dt_bias"), la("_fp32_params.dt_bias")));

  const std::uint64_t n_v = a_log.size();
  // The value-head count is read from the length of A_log, and dt_bias must have one entry per
  // head.
  if (n_v == 0 || dt_bias.size() != n_v) shape(layer_msg(i) + "A_log/dt_bias head mismatch");

  const std::uint64_t hidden = p.hidden;
  if (hidden == 0) shape(layer_msg(i) + "linear attention needs hidden_size > 0");
  if (ba->len() % hidden != 0) shape("linear in_proj_ba not divisible by hidden");
  // ba holds b then a, each one value per head: 16 heads at hidden 2048 need a length of 2048*32.
  if (ba->len() / hidden != 2 * n_v)
    shape(layer_msg(i) + "in_proj_ba out " + num(ba->len() / hidden) + " != 2*n_v_heads " + num(2 * n_v));

  if (qkvz->len() % hidden != 0) shape("linear in_proj_qkvz not divisible by hidden");
  const std::uint64_t q_out = qkvz->len() / hidden;
  // qkvz splits into four equal widths, q, k, v and z: an output of 8192 gives d 2048, and with 16
  // heads a head width of 128 and conv_dim 6144.
  if (q_out % 4 != 0) shape(layer_msg(i) + "qkvz out " + num(q_out) + " not divisible by 4");
  const std::uint64_t d = q_out / 4;
  // An empty projection would make conv_dim 0 and every later split divide by it.
  if (d == 0) shape(layer_msg(i) + "qkvz out 0 leaves DeltaNet conv_dim 0");
  if (d % n_v != 0) shape(layer_msg(i) + "cannot infer DeltaNet head dims");
  const std::uint64_t head_v = d / n_v;
  const std::uint64_t conv_dim = 3 * d;

  if (conv1d.size() % conv_dim != 0)
    shape(layer_msg(i) + "conv1d len " + num(conv1d.size()) + " not divisible by conv_dim " + num(conv_dim));
  // Example: a conv1d length of 24576 over conv_dim 6144 gives 4 taps.
  const std::uint64_t conv_kernel = conv1d.size() / conv_dim;
  // The recurrent state keeps conv_kernel - 1 inputs per channel; zero taps
  // would wrap that count around.
  if (conv_kernel == 0) shape(layer_msg(i) + "conv1d len 0 gives no kernel taps (conv_dim " + num(conv_dim) + ")");

  if (out_proj.len() != hidden * d)
    shape(layer_msg(i) + "linear out_proj len " + num(out_proj.len()) + " != hidden*value_dim");

  // A missing norm becomes head_v ones; a norm that is present must be exactly head_v long.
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
  // Keys and values get the same head count and width, matching the equal four-way split above,
  // which delta_mixer's n_v == n_k check requires.
  op.n_k_heads = op.n_v_heads = static_cast<std::size_t>(n_v);
  op.head_k_dim = op.head_v_dim = static_cast<std::size_t>(head_v);
  return op;
}

// The layer's own key (or value) projection, else the most recent earlier one
// (sharing its buffer).
MatWeight own_or_shared(WeightSource& b, const Names& names, std::optional<MatWeight>& last,
                        const char* what, std::size_t i) {
  try {
    MatWeight w = any_mat(b, names);
    // Recording the projection here lets later layers without their own k or v reuse the most
    // recent one.
    last = w;
    return w;
  } catch (const EngineError& e) {
    // A tensor that exists but does not decode must not be silently replaced
    // by another layer's projection.
    if (e.kind() != ErrorKind::Format) throw;
    // The first layer lacking the tensor has nothing to reuse and is refused.
    if (!last)
      throw EngineError::format(std::string("missing ") + what + " for layer " + num(i) +
                                " and no prior KV to share (" + e.display() + ")");
    return *last;
  }
}

// One KvSlots lives across the whole layer loop in materialize, so sharing follows layer order; k
// and v are tracked separately.
struct KvSlots {
  std::optional<MatWeight> k;
  std::optional<MatWeight> v;
};

Attention load_attention(WeightSource& b, const Prep& p, const ModelConfig& config, std::size_t i,
                         KvSlots& last) {
  Attention op;
  // Consumer layers load no k or v of their own, so op.k and op.v keep their defaults.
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
  // hidden is checked for zero first, so the divisions below never divide by zero.
  if (hidden == 0 || q_len % hidden != 0)
    shape("attn q proj weight not divisible by hidden_size (len=" + num(q_len) + " hidden=" + num(hidden) + ")");
  if (o_len % hidden != 0)
    shape("attn output proj weight not divisible by hidden_size (len=" + num(o_len) + " hidden=" + num(hidden) +
          ")");
  const std::uint64_t q_out = q_len / hidden;
  const std::uint64_t o_in = o_len / hidden;
  std::uint64_t q_dim = 0;
  // Example at hidden 2048: o_len 2048*4096 gives o_in 4096; q_len 2048*8192 gives q_out 8192,
  // twice o_in, so the layer is gated with q_dim 4096.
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
  // Example with 8 heads, head_dim 256 and global_head_dim 512: q_dim 4096 gives 512 and Full,
  // q_dim 2048 gives 256 and Sliding, and any other width falls back to the layer type.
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

FfnWeights load_ffn(WeightSource& b, const Prep& p, std::size_t i) {
  std::optional<MatWeight> router;
  // The router is looked up only when experts are configured; without a router tensor the layer
  // loads as a dense FFN even then.
  if (p.n_experts > 0) router = opt_mat(b, tn::moe_router_names(i));
  if (router) {
    if (!len_is(router->len(), checked_mul(p.n_experts, p.hidden)))
      shape(layer_msg(i) + "MoE router len " + num(router->len()) + " != num_experts*hidden " + num(p.n_experts) +
            "*" + num(p.hidden));
    Moe moe;
    moe.router = std::move(*router);
    // Bounded: the router length check above ties n_experts to a real tensor.
    moe.experts.reserve(static_cast<std::size_t>(p.n_experts));
    // Experts are loaded by index, 0 to n_experts - 1, and every one must exist.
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

// The first finite entry; 1 (no scaling) when the tensor is absent or has none.
float load_layer_scalar(WeightSource& b, std::size_t i) {
  // Any EngineError, a missing tensor included, yields 1; {NaN, 0.5} yields 0.5.
  try {
    for (float v : any_vec(b, tn::layer_scalar_names(i)))
      if (std::isfinite(v)) return v;
  } catch (const EngineError&) {
  }
  return 1.0f;
}

LayerWeights load_layer(WeightSource& b, const ModelRules& rules, const ModelConfig& config, const Prep& p,
                        std::size_t i, KvSlots& last) {
  std::vector<float> attn_norm = any_vec(b, tn::attn_norm_names(i));
  std::optional<std::vector<float>> pre = opt_vec(b, tn::with_layer_suffix(i, "pre_feedforward_layernorm.weight"));
  // Only a model with a separate pre-feed-forward norm has a post-attention
  // norm of its own; otherwise that tensor is the pre-feed-forward norm.
  std::optional<std::vector<float>> post_attn_norm;
  if (pre) post_attn_norm = opt_vec(b, tn::attn_post_norm_names(i));
  std::optional<std::vector<float>> post_ffn_norm = opt_vec(b, tn::ffn_post_norm_names(i));
  // With a pre-feed-forward norm present it becomes ffn_norm, and the ffn_norm names are not
  // consulted.
  std::vector<float> ffn_norm = pre ? std::move(*pre) : any_vec(b, tn::ffn_norm_names(i));

  const std::string t = layer_type_str(config, i);
  LayerOp op;
  // "conv" is tested first, so a type containing both "conv" and "delta" loads as a convolution.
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
  // Activation sparsity applies only to the first rules.sparse_layers layers; later layers get 0.
  const float sparsity = i < rules.sparse_layers ? rules.activation_sparsity : 0.0f;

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

bool separate_head(const ModelRules& rules, const ModelConfig& config) {
  // Only an explicit "not tied" counts, and only where the family allows it.
  return config.tie_word_embeddings == false && !rules.tied_head;
}

// Layers load first and in order, because KvSlots sharing depends on that order and load_ple_model
// checks the finished layers; load_altup_projections writes straight into w.
ModelWeights materialize(WeightSource& src, const ModelRules& rules, const ModelConfig& config) {
  const Prep p = prepare(config);
  ModelWeights w;
  // A layer count beyond the tensor count cannot load; do not let an absurd
  // configured count drive the allocation.
  w.layers.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(p.layers, src.bundle.tensors.size())));
  KvSlots last;
  for (std::uint64_t i = 0; i < p.layers; ++i)
    w.layers.push_back(load_layer(src, rules, config, p, static_cast<std::size_t>(i), last));

  w.embed = src.mat(tn::embed_names(), WeightRole::Embedding);
  // With a tied head, lm_head is the embedding matrix itself.
  w.lm_head = separate_head(rules, config) ? any_mat(src, tn::head_names()) : w.embed;
  w.ple = load_ple_model(src, rules, p, w.layers);
  load_altup_projections(src, p, w);
  w.final_norm = any_vec(src, tn::final_norm_names());
  w.mm_projector = opt_mat(src, tn::mm_projector_names());
  w.action_head = opt_mat(src, tn::action_head_names());
  return w;
}

}  // namespace

ModelWeights materialize_with_config(const Bundle& bundle, const ModelRules& rules, const ModelConfig& config) {
  // The const bundle gets no pointer to its tensor table, and the form is always F32.
  WeightSource src{bundle, nullptr, WeightsMode::F32, {}, {}};
  return materialize(src, rules, config);
}

ModelWeights materialize_with_config(Bundle& bundle, const ModelRules& rules, const ModelConfig& config,
                                     WeightsMode mode) {
  // Any mode other than Packed is treated as F32.
  const WeightsMode form = mode == WeightsMode::Packed ? WeightsMode::Packed : WeightsMode::F32;
  WeightSource src{bundle, &bundle.tensors, form, {}, {}};
  return materialize(src, rules, config);
}

}  // namespace kivo
