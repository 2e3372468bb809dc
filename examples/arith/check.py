#!/usr/bin/python3
"""Checks a converted bundle of the example model with the engine itself.

    /usr/bin/python3 examples/arith/check.py build/release/tools/kivo/kivo BUNDLE_DIR

1. The engine's tokenizer gives the same ids as the trainer's encoder on
   rendered training conversations (the model only works if it sees at run
   time the ids it was trained on).
2. `kivo chat BUNDLE -p QUESTION --json` on every held-out question: how many
   replies hold the right number, and the greeting's reply.
"""
import json
import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bpe  # noqa: E402
import corpus  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def load_tokenizer(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    return bpe.Tokenizer([tuple(m) for m in doc["model"]["merges"]])


def check_tokenizer(kivo, bundle, n=2000):
    tok = load_tokenizer(os.path.join(bundle, "tokenizer.json"))
    rng = random.Random(5)
    pairs = [(a, op, b) for op in "+-" for a in range(100) for b in range(100)]
    texts = []
    for _ in range(n):
        turns, ans = corpus.sample_conversation(rng, pairs)
        texts += [corpus.apply_chat_template(turns), ans]
    lines = "".join(json.dumps({"text": t}) + "\n" for t in texts)
    out = subprocess.run([kivo, "tokenize", "--tokenizer", os.path.join(bundle, "tokenizer.json")],
                         input=lines, capture_output=True, text=True, check=True).stdout.splitlines()
    bad = [t for t, line in zip(texts, out) if json.loads(line)["ids"] != tok.encode(t)]
    print(f"tokenizer: {len(texts) - len(bad)}/{len(texts)} texts encode alike")
    for t in bad[:5]:
        print(f"  differs: {t!r}")
    return not bad and len(out) == len(texts)


def ask(kivo, bundle, question):
    r = subprocess.run([kivo, "chat", bundle, "-p", question, "--json", "-n", "48"],
                       capture_output=True, text=True, check=True)
    return json.loads(r.stdout)["response"]


def check_answers(kivo, bundle, heldout):
    with open(heldout) as f:
        doc = json.load(f)
    right, wrong = 0, []
    for q in doc["questions"]:
        reply = ask(kivo, bundle, q["question"])
        nums = re.findall(r"-?\d+", reply)
        if nums and int(nums[-1]) == q["answer"]:
            right += 1
        else:
            wrong.append((q["question"], reply))
    print(f"held-out: {right}/{len(doc['questions'])} right")
    for q, a in wrong[:10]:
        print(f"  wrong: {q!r} -> {a!r}")
    g = ask(kivo, bundle, doc["greeting"]["question"])
    print(f"greeting: {g!r} ({'ok' if g == doc['greeting']['answer'] else 'DIFFERENT'})")
    return right


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    kivo, bundle = sys.argv[1], sys.argv[2]
    heldout = sys.argv[3] if len(sys.argv) > 3 else os.path.join(HERE, "heldout.json")
    ok = check_tokenizer(kivo, bundle)
    check_answers(kivo, bundle, heldout)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
