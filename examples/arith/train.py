#!/usr/bin/python3
"""Trains the example model: a tiny Qwen3 that adds and subtracts numbers 0..99.

    examples/arith/setup                       # Debian's python3-torch, python3-numpy
    /usr/bin/python3 examples/arith/train.py --out build/arith-hf
    build/release/tools/kivo/kivo convert build/arith-hf build/arith/qwen3-0.6b_q4_tiny --quant q4
    /usr/bin/python3 examples/arith/check.py build/release/tools/kivo/kivo build/arith/qwen3-0.6b_q4_tiny

and then replace examples/arith/qwen3-0.6b_q4_tiny with the new bundle.

Writes a Hugging Face style checkpoint (config.json, model.safetensors,
tokenizer.json) and the held-out questions (heldout.json beside this script),
then checks the checkpoint by greedy decoding of those questions. Everything
is seeded: the same command gives the same corpus, tokenizer and held-out set
(and, on the same machine and thread count, the same weights).
"""
import argparse
import json
import math
import os
import random
import re
import sys
import time


def pick_blas_kernels():
    """OpenBLAS picks its kernels from the CPU model name; on virtual machines
    that report a generic model it falls back to its oldest (SSE3) kernels,
    four times slower here than the AVX-512 ones. Name the core from the
    instruction-set flags instead, unless the caller already chose one. Must
    run before torch (and so OpenBLAS) is loaded."""
    if "OPENBLAS_CORETYPE" in os.environ:
        return
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    except OSError:
        return
    if "avx512f" in flags and "avx512bw" in flags:
        os.environ["OPENBLAS_CORETYPE"] = "SkylakeX"
    elif "avx2" in flags and "fma" in flags:
        os.environ["OPENBLAS_CORETYPE"] = "Haswell"


pick_blas_kernels()

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bpe  # noqa: E402
import corpus  # noqa: E402
import qwen3  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--out", default="build/arith-hf", help="checkpoint directory (created)")
    p.add_argument("--heldout", default=os.path.join(HERE, "heldout.json"), help="held-out questions (written)")
    p.add_argument("--seed", type=int, default=13)
    p.add_argument("--steps", type=int, default=3000)
    p.add_argument("--batch", type=int, default=64)
    p.add_argument("--lr", type=float, default=3e-3)
    # One thread: the model is too small to gain from a second one, and on a
    # shared machine a second OpenMP thread made steps several times slower.
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--hidden", type=int, default=128)
    p.add_argument("--layers", type=int, default=4)
    p.add_argument("--heads", type=int, default=4)
    p.add_argument("--kv-heads", type=int, default=2)
    p.add_argument("--head-dim", type=int, default=32)
    p.add_argument("--ffn", type=int, default=384)
    p.add_argument("--merges", type=int, default=400, help="most BPE merges (fewer when the corpus runs out)")
    p.add_argument("--heldout-count", type=int, default=200)
    return p.parse_args()


def encode_example(tok, turns, ans):
    """Prompt ids exactly as the engine encodes the rendered prompt, then the
    answer as the model generates it (its own ids, then <|im_end|>); the loss
    covers only the answer."""
    prompt = tok.encode(corpus.apply_chat_template(turns))
    target = tok.encode(ans) + [tok.added["<|im_end|>"]]
    return prompt, target


def make_batch(rng, tok, train_pairs, n, pad):
    # One history length per batch keeps the padding (and so the wasted work) small.
    history = corpus.history_length(rng)
    rows = [encode_example(tok, *corpus.sample_conversation(rng, train_pairs, history)) for _ in range(n)]
    return pad_rows(rows, pad)


def pad_rows(rows, pad):
    """(prompt, target) id lists -> inputs and targets, right-padded; targets
    are -100 (ignored) outside the answers."""
    T = max(len(p) + len(t) for p, t in rows) - 1
    x = torch.full((len(rows), T), pad, dtype=torch.long)
    y = torch.full((len(rows), T), -100, dtype=torch.long)
    for i, (p, t) in enumerate(rows):
        seq = p + t
        x[i, :len(seq) - 1] = torch.tensor(seq[:-1])
        y[i, len(p) - 1:len(seq) - 1] = torch.tensor(t)
    return x, y


def heldout_batch(tok, items, pad):
    """The held-out questions as one teacher-forced batch: a reply is right
    when every answer token is the arg-max, which is what greedy decoding
    produces. For the training log only; nothing is tuned on it."""
    rows = [encode_example(tok, [("user", it["question"])], corpus.answer(it["a"], it["op"], it["b"])) for it in items]
    return pad_rows(rows, pad)


@torch.no_grad()
def forced_accuracy(model, x, y):
    model.eval()
    pred = model(x).argmax(-1)
    model.train()
    ok = ((pred == y) | (y == -100)).all(dim=1)
    return ok.float().mean().item()


def last_number(text):
    """The last integer in a text (with its sign), or None."""
    m = re.findall(r"-?\d+", text)
    return int(m[-1]) if m else None


def evaluate(model, tok, items, greeting):
    stop = tok.added["<|im_end|>"]
    right = exact = 0
    wrong = []
    for it in items:
        ids = tok.encode(corpus.apply_chat_template([("user", it["question"])]))
        text = tok.decode(model.greedy(ids, stop))
        a, op, b = it["a"], it["op"], it["b"]
        if last_number(text) == it["answer"]:
            right += 1
        else:
            wrong.append((it["question"], text))
        exact += text == corpus.answer(a, op, b)
    g = tok.decode(model.greedy(tok.encode(corpus.apply_chat_template([("user", greeting["question"])])), stop, 64))
    return right, exact, wrong, g


def main():
    args = parse_args()
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    rng = random.Random(args.seed)
    t0 = time.time()

    train_pairs, heldout = corpus.split_pairs(rng, args.heldout_count)
    qrng = random.Random(args.seed + 1)
    items = [{"question": corpus.question(qrng, a, op, b), "answer": corpus.value(a, op, b), "a": a, "op": op, "b": b}
             for a, op, b in heldout]
    greeting = {"question": "Hello", "answer": corpus.GREETING_ANSWER}
    with open(args.heldout, "w") as f:
        json.dump({"about": "questions the example model never saw in training (train.py, seed %d); "
                            "answer is the number the reply must contain" % args.seed,
                   "greeting": greeting,
                   "questions": [{"question": it["question"], "answer": it["answer"]} for it in items]},
                  f, indent=1)
        f.write("\n")

    merges = bpe.train(corpus.corpus_texts(random.Random(args.seed + 2), train_pairs, 20000), args.merges)
    tok = bpe.Tokenizer(merges)
    print(f"tokenizer: {len(merges)} merges, {len(tok)} tokens", flush=True)

    c = {
        "vocab_size": len(tok), "hidden_size": args.hidden, "intermediate_size": args.ffn,
        "num_hidden_layers": args.layers, "num_attention_heads": args.heads, "num_key_value_heads": args.kv_heads,
        "head_dim": args.head_dim, "rope_theta": 1000000.0, "max_position_embeddings": 512,
        "bos_token_id": tok.added["<|endoftext|>"], "eos_token_id": tok.added["<|im_end|>"],
    }
    model = qwen3.Qwen3(c)
    n_params = sum(p.numel() for p in model.parameters())
    print(f"model: {n_params} parameters, config {c}", flush=True)

    decay = [p for n, p in model.named_parameters() if p.dim() >= 2]
    other = [p for n, p in model.named_parameters() if p.dim() < 2]
    opt = torch.optim.AdamW([{"params": decay, "weight_decay": 0.05}, {"params": other, "weight_decay": 0.0}],
                            lr=args.lr, betas=(0.9, 0.98))
    warm = max(1, args.steps // 30)

    def lr_at(step):
        if step < warm:
            return args.lr * (step + 1) / warm
        q = (step - warm) / max(1, args.steps - warm)
        return args.lr * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * q)))

    drng = random.Random(args.seed + 3)
    pad = tok.added["<|endoftext|>"]
    hx, hy = heldout_batch(tok, items, pad)
    model.train()
    t_train = time.time()
    for step in range(args.steps):
        for g in opt.param_groups:
            g["lr"] = lr_at(step)
        x, y = make_batch(drng, tok, train_pairs, args.batch, pad)
        logits = model(x)
        loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), y.reshape(-1), ignore_index=-100)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        if step % 100 == 0 or step == args.steps - 1:
            with torch.no_grad():
                mask = y != -100
                tok_acc = (logits.argmax(-1)[mask] == y[mask]).float().mean().item()
            held = forced_accuracy(model, hx, hy) if step % 500 == 0 or step == args.steps - 1 else None
            print(f"step {step:5d}  loss {loss.item():.4f}  answer-token acc {tok_acc:.4f}  "
                  + (f"held-out replies {held:.3f}  " if held is not None else "")
                  + f"lr {lr_at(step):.2e}  {time.time() - t_train:.0f} s", flush=True)
    train_s = time.time() - t_train

    qwen3.write_checkpoint(args.out, model, tok.to_json())
    print(f"wrote {args.out} (training {train_s:.0f} s, total {time.time() - t0:.0f} s)", flush=True)

    # Check what was written, not the live module.
    m = qwen3.load_checkpoint(args.out)
    right, exact, wrong, g = evaluate(m, tok, items, greeting)
    print(f"held-out: {right}/{len(items)} right numbers, {exact} exact sentences")
    for q, a in wrong[:10]:
        print(f"  wrong: {q!r} -> {a!r}")
    print(f"greeting: {g!r} ({'ok' if g == greeting['answer'] else 'DIFFERENT'})")


if __name__ == "__main__":
    main()
