"""A Qwen3 decoder in plain PyTorch, and the Hugging Face checkpoint writer.

The forward pass follows the engine's token pass for the qwen3 family: RMS
norms with eps 1e-6, per-head q/k norms before the rotation, rotate-half
rotary positions, grouped key/value heads, scale 1/sqrt(head_dim), SwiGLU,
and an output head tied to the embedding.
"""
import json
import math
import os
import struct

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

EPS = 1e-6


class RMSNorm(nn.Module):
    def __init__(self, n):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(n))

    def forward(self, x):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * self.weight


def rope_tables(n_pos, head_dim, theta):
    inv = 1.0 / (theta ** (torch.arange(0, head_dim, 2, dtype=torch.float32) / head_dim))
    ang = torch.arange(n_pos, dtype=torch.float32)[:, None] * inv[None, :]
    ang = torch.cat([ang, ang], dim=-1)
    return ang.cos(), ang.sin()


def rotate_half(x):
    h = x.shape[-1] // 2
    return torch.cat([-x[..., h:], x[..., :h]], dim=-1)


class Layer(nn.Module):
    def __init__(self, c):
        super().__init__()
        h, hd = c["hidden_size"], c["head_dim"]
        self.nh, self.nkv, self.hd = c["num_attention_heads"], c["num_key_value_heads"], hd
        self.input_layernorm = RMSNorm(h)
        self.q_proj = nn.Linear(h, self.nh * hd, bias=False)
        self.k_proj = nn.Linear(h, self.nkv * hd, bias=False)
        self.v_proj = nn.Linear(h, self.nkv * hd, bias=False)
        self.o_proj = nn.Linear(self.nh * hd, h, bias=False)
        self.q_norm = RMSNorm(hd)
        self.k_norm = RMSNorm(hd)
        self.post_attention_layernorm = RMSNorm(h)
        f = c["intermediate_size"]
        self.gate_proj = nn.Linear(h, f, bias=False)
        self.up_proj = nn.Linear(h, f, bias=False)
        self.down_proj = nn.Linear(f, h, bias=False)

    def forward(self, x, cos, sin, mask):
        B, T, _ = x.shape
        n = self.input_layernorm(x)
        q = self.q_norm(self.q_proj(n).view(B, T, self.nh, self.hd)).transpose(1, 2)
        k = self.k_norm(self.k_proj(n).view(B, T, self.nkv, self.hd)).transpose(1, 2)
        v = self.v_proj(n).view(B, T, self.nkv, self.hd).transpose(1, 2)
        q = q * cos + rotate_half(q) * sin
        k = k * cos + rotate_half(k) * sin
        rep = self.nh // self.nkv
        k = k.repeat_interleave(rep, dim=1)
        v = v.repeat_interleave(rep, dim=1)
        att = (q @ k.transpose(-1, -2)) * (1.0 / math.sqrt(self.hd)) + mask
        a = (att.softmax(-1) @ v).transpose(1, 2).reshape(B, T, self.nh * self.hd)
        x = x + self.o_proj(a)
        n = self.post_attention_layernorm(x)
        return x + self.down_proj(F.silu(self.gate_proj(n)) * self.up_proj(n))


class Qwen3(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.c = c
        self.embed_tokens = nn.Embedding(c["vocab_size"], c["hidden_size"])
        self.layers = nn.ModuleList(Layer(c) for _ in range(c["num_hidden_layers"]))
        self.norm = RMSNorm(c["hidden_size"])
        cos, sin = rope_tables(c["max_position_embeddings"], c["head_dim"], c["rope_theta"])
        self.register_buffer("cos", cos, persistent=False)
        self.register_buffer("sin", sin, persistent=False)
        std = 0.02
        for m in self.modules():
            if isinstance(m, (nn.Linear, nn.Embedding)):
                nn.init.normal_(m.weight, std=std)
        # Residual outputs start small, so the deep path begins near the identity.
        for l in self.layers:
            nn.init.normal_(l.o_proj.weight, std=std / math.sqrt(2 * len(self.layers)))
            nn.init.normal_(l.down_proj.weight, std=std / math.sqrt(2 * len(self.layers)))

    def forward(self, ids):
        B, T = ids.shape
        x = self.embed_tokens(ids)
        cos, sin = self.cos[:T], self.sin[:T]
        mask = torch.full((T, T), float("-inf")).triu(1)
        for l in self.layers:
            x = l(x, cos, sin, mask)
        return self.norm(x) @ self.embed_tokens.weight.T

    @torch.no_grad()
    def greedy(self, prompt, stop_id, max_new=24):
        """Greedy decoding of one prompt (list of ids); returns the new ids
        without the stop id. Recomputes the whole prefix each step: slow but
        free of any cache logic to get wrong."""
        ids = list(prompt)
        out = []
        for _ in range(max_new):
            nxt = int(self(torch.tensor([ids]))[0, -1].argmax())
            if nxt == stop_id:
                break
            out.append(nxt)
            ids.append(nxt)
        return out

    def hf_tensors(self):
        """The weights under the Hugging Face Qwen3 names, as float32 arrays."""
        return {k: v.detach().float().contiguous().numpy() for k, v in self._hf_params().items()}

    def load_hf_tensors(self, tensors):
        for k, p in self._hf_params().items():
            p.data.copy_(torch.from_numpy(np.array(tensors[k], dtype=np.float32)))

    def _hf_params(self):
        # Tied head: the checkpoint has no lm_head.weight.
        t = {"model.embed_tokens.weight": self.embed_tokens.weight, "model.norm.weight": self.norm.weight}
        for i, l in enumerate(self.layers):
            p = f"model.layers.{i}."
            t[p + "input_layernorm.weight"] = l.input_layernorm.weight
            t[p + "post_attention_layernorm.weight"] = l.post_attention_layernorm.weight
            for n in ("q_proj", "k_proj", "v_proj", "o_proj"):
                t[p + f"self_attn.{n}.weight"] = getattr(l, n).weight
            t[p + "self_attn.q_norm.weight"] = l.q_norm.weight
            t[p + "self_attn.k_norm.weight"] = l.k_norm.weight
            for n in ("gate_proj", "up_proj", "down_proj"):
                t[p + f"mlp.{n}.weight"] = getattr(l, n).weight
        return t


def hf_config(c):
    """config.json with the field names of a Hugging Face Qwen3 checkpoint."""
    return {
        "architectures": ["Qwen3ForCausalLM"],
        "model_type": "qwen3",
        "attention_bias": False,
        "attention_dropout": 0.0,
        "bos_token_id": c["bos_token_id"],
        "eos_token_id": c["eos_token_id"],
        "head_dim": c["head_dim"],
        "hidden_act": "silu",
        "hidden_size": c["hidden_size"],
        "initializer_range": 0.02,
        "intermediate_size": c["intermediate_size"],
        "max_position_embeddings": c["max_position_embeddings"],
        "max_window_layers": c["num_hidden_layers"],
        "num_attention_heads": c["num_attention_heads"],
        "num_hidden_layers": c["num_hidden_layers"],
        "num_key_value_heads": c["num_key_value_heads"],
        "rms_norm_eps": EPS,
        "rope_scaling": None,
        "rope_theta": c["rope_theta"],
        "sliding_window": None,
        "tie_word_embeddings": True,
        "torch_dtype": "float32",
        "use_cache": True,
        "use_sliding_window": False,
        "vocab_size": c["vocab_size"],
    }


def write_safetensors(path, tensors):
    """Writes float32 tensors (name -> numpy array) in the safetensors layout:
    u64 header length, JSON header padded to 8 bytes, then the raw data."""
    header, offset, blobs = {}, 0, []
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name], dtype="<f4")
        b = a.tobytes()
        header[name] = {"dtype": "F32", "shape": list(a.shape), "data_offsets": [offset, offset + len(b)]}
        offset += len(b)
        blobs.append(b)
    header["__metadata__"] = {"format": "pt"}
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * (-len(h) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        for b in blobs:
            f.write(b)


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    base = 8 + n
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        assert e["dtype"] == "F32", e["dtype"]
        s, t = e["data_offsets"]
        out[name] = np.frombuffer(data[base + s:base + t], dtype="<f4").reshape(e["shape"])
    return out


def write_checkpoint(out_dir, model, tokenizer_json):
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "config.json"), "w") as f:
        json.dump(hf_config(model.c), f, indent=2)
        f.write("\n")
    write_safetensors(os.path.join(out_dir, "model.safetensors"), model.hf_tensors())
    with open(os.path.join(out_dir, "tokenizer.json"), "w", encoding="utf-8") as f:
        f.write(tokenizer_json)


def load_checkpoint(ckpt_dir):
    with open(os.path.join(ckpt_dir, "config.json")) as f:
        hf = json.load(f)
    c = {k: hf[k] for k in ("vocab_size", "hidden_size", "intermediate_size", "num_hidden_layers",
                            "num_attention_heads", "num_key_value_heads", "head_dim", "rope_theta",
                            "max_position_embeddings", "bos_token_id", "eos_token_id")}
    m = Qwen3(c)
    m.load_hf_tensors(read_safetensors(os.path.join(ckpt_dir, "model.safetensors")))
    m.eval()
    return m
