"""A small byte-level BPE: trainer, encoder, and a Hugging Face tokenizer.json writer.

Pre-tokenization is the one the written tokenizer.json declares: added tokens
split the text first, then every digit becomes a piece of its own (so numbers
are always spelt digit by digit, which keeps carrying learnable), then the
GPT-2 pattern of the ByteLevel pre-tokenizer, then bytes map to printable
characters. The pattern here is written with ASCII classes, which is exact for
the ASCII corpus the model is trained on; the engine's own tokenizer is what
encodes text at run time.
"""
import collections
import json
import re

SPECIAL_TOKENS = [
    # (content, special)
    ("<|endoftext|>", True),
    ("<|im_start|>", True),
    ("<|im_end|>", True),
    ("<think>", False),
    ("</think>", False),
]

_GPT2 = re.compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?[A-Za-z]+| ?[0-9]+| ?[^\sA-Za-z0-9]+|\s+(?!\S)|\s+""")
_DIGIT = re.compile(r"[0-9]")
_SPECIAL = re.compile("|".join(re.escape(c) for c, _ in sorted(SPECIAL_TOKENS, key=lambda s: -len(s[0]))))


def bytes_to_unicode():
    """The ByteLevel table: every byte to one printable character."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, (chr(c) for c in cs)))


BYTE_CHAR = bytes_to_unicode()


def pre_tokenize(text):
    """Pre-tokens of a text without added tokens, as byte-level strings."""
    out = []
    pos = 0
    pieces = []
    for m in _DIGIT.finditer(text):
        if m.start() > pos:
            pieces.append(text[pos:m.start()])
        pieces.append(m.group())
        pos = m.end()
    if pos < len(text):
        pieces.append(text[pos:])
    for piece in pieces:
        for w in _GPT2.findall(piece):
            out.append("".join(BYTE_CHAR[b] for b in w.encode("utf-8")))
    return out


def train(texts, num_merges):
    """Learns up to num_merges merges from the texts; stops early when no pair
    occurs twice. Ties break on the pair itself, so the result is deterministic."""
    words = collections.Counter()
    for t in texts:
        for piece in _SPECIAL.split(t):
            words.update(pre_tokenize(piece))
    seqs = {w: list(w) for w in words}
    merges = []
    while len(merges) < num_merges:
        pairs = collections.Counter()
        for w, n in words.items():
            s = seqs[w]
            for i in range(len(s) - 1):
                pairs[(s[i], s[i + 1])] += n
        if not pairs:
            break
        best, count = min(pairs.items(), key=lambda kv: (-kv[1], kv[0]))
        if count < 2:
            break
        merges.append(best)
        a, b = best
        for w in seqs:
            s = seqs[w]
            i, t = 0, []
            while i < len(s):
                if i + 1 < len(s) and s[i] == a and s[i + 1] == b:
                    t.append(a + b)
                    i += 2
                else:
                    t.append(s[i])
                    i += 1
            seqs[w] = t
    return merges


class Tokenizer:
    def __init__(self, merges):
        self.merges = list(merges)
        self.vocab = {}
        for b in range(256):
            self.vocab[BYTE_CHAR[b]] = b
        for a, b in self.merges:
            self.vocab.setdefault(a + b, len(self.vocab))
        self.ranks = {m: i for i, m in enumerate(self.merges)}
        self.added = {}
        for content, _ in SPECIAL_TOKENS:
            self.added[content] = len(self.vocab) + len(self.added)
        self.id_to_token = {i: t for t, i in self.vocab.items()}
        self.id_to_token.update({i: t for t, i in self.added.items()})
        self._cache = {}

    def __len__(self):
        return len(self.vocab) + len(self.added)

    def _bpe(self, word):
        if word in self._cache:
            return self._cache[word]
        s = list(word)
        while len(s) > 1:
            best = None
            for i in range(len(s) - 1):
                r = self.ranks.get((s[i], s[i + 1]))
                if r is not None and (best is None or r < best[0]):
                    best = (r, i)
            if best is None:
                break
            i = best[1]
            s[i:i + 2] = [s[i] + s[i + 1]]
        ids = [self.vocab[p] for p in s]
        self._cache[word] = ids
        return ids

    def encode(self, text):
        ids = []
        pos = 0
        for m in _SPECIAL.finditer(text):
            for w in pre_tokenize(text[pos:m.start()]):
                ids += self._bpe(w)
            ids.append(self.added[m.group()])
            pos = m.end()
        for w in pre_tokenize(text[pos:]):
            ids += self._bpe(w)
        return ids

    def decode(self, ids):
        inv = {c: b for b, c in BYTE_CHAR.items()}
        out, buf = [], []
        for i in ids:
            t = self.id_to_token[i]
            if t in self.added:
                out.append(bytes(buf).decode("utf-8", "replace"))
                buf = []
                out.append(t)
            else:
                buf += [inv[c] for c in t]
        out.append(bytes(buf).decode("utf-8", "replace"))
        return "".join(out)

    def to_json(self):
        """The Hugging Face tokenizer.json text."""
        byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": True}
        doc = {
            "version": "1.0",
            "truncation": None,
            "padding": None,
            "added_tokens": [
                {"id": self.added[c], "content": c, "single_word": False, "lstrip": False, "rstrip": False,
                 "normalized": False, "special": special}
                for c, special in SPECIAL_TOKENS
            ],
            "normalizer": None,
            "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
                {"type": "Digits", "individual_digits": True},
                byte_level,
            ]},
            "post_processor": dict(byte_level),
            "decoder": dict(byte_level),
            "model": {
                "type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                "vocab": self.vocab,
                "merges": [[a, b] for a, b in self.merges],
            },
        }
        return json.dumps(doc, ensure_ascii=False, indent=1)
