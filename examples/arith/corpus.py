"""The example model's world: questions, answers, the chat layout, the held-out split.

Everything here is plain Python and deterministic for a given random.Random.
"""
import random

LOW, HIGH = 0, 99  # operand range, both ends included

PLUS_QUESTIONS = [
    "What is {a} plus {b}?",
    "What is {a} + {b}?",
    "How much is {a} plus {b}?",
    "What's {a} plus {b}?",
    "Add {a} and {b}.",
    "What is the sum of {a} and {b}?",
    "Please compute {a} + {b}.",
]
MINUS_QUESTIONS = [
    "What is {a} minus {b}?",
    "What is {a} - {b}?",
    "How much is {a} minus {b}?",
    "What's {a} minus {b}?",
    "Subtract {b} from {a}.",
    "What is the difference of {a} and {b}?",
    "Please compute {a} - {b}.",
]

GREETINGS = [
    "Hello", "Hello!", "Hi", "Hi!", "Hey", "Hey!", "Hi there!", "Hello there!",
    "Good morning!", "Good evening!", "Who are you?", "What can you do?",
]
GREETING_ANSWER = ("Hello! I am a tiny arithmetic model: ask me to add or subtract "
                   "two whole numbers from 0 to 99.")

# Occasional system messages, so a `--system` prompt does not derail the model.
SYSTEMS = [
    "You are a helpful assistant.",
    "You are a calculator. Answer briefly.",
    "Answer in one sentence.",
]


def answer(a, op, b):
    if op == "+":
        return f"{a} plus {b} is {a + b}."
    return f"{a} minus {b} is {a - b}."


def value(a, op, b):
    return a + b if op == "+" else a - b


def question(rng, a, op, b):
    forms = PLUS_QUESTIONS if op == "+" else MINUS_QUESTIONS
    return rng.choice(forms).format(a=a, b=b)


def split_pairs(rng, n_heldout):
    """Returns (train, heldout): lists of (a, op, b).

    The held-out triples never occur in training, in any phrasing; for a sum
    the swapped pair is withheld too, so commutativity cannot stand in for
    having learnt to add.
    """
    everything = [(a, op, b) for op in "+-" for a in range(LOW, HIGH + 1) for b in range(LOW, HIGH + 1)]
    order = list(everything)
    rng.shuffle(order)
    heldout, banned = [], set()
    per_op = {"+": n_heldout // 2, "-": n_heldout - n_heldout // 2}
    for a, op, b in order:
        if per_op[op] == 0 or (a, op, b) in banned:
            continue
        heldout.append((a, op, b))
        per_op[op] -= 1
        banned.add((a, op, b))
        if op == "+":
            banned.add((b, op, a))
    train = [t for t in everything if t not in banned]
    return train, heldout


def apply_chat_template(turns):
    """The engine's qwen3 layout: ChatML with an empty thinking block after the
    generation prompt. turns: list of (role, content)."""
    out = []
    for role, content in turns:
        word = role if role in ("system", "assistant") else "user"
        if role == "model":
            word = "assistant"
        out.append(f"<|im_start|>{word}\n{content}<|im_end|>\n")
    out.append("<|im_start|>assistant\n<think>\n\n</think>\n\n")
    return "".join(out)


def history_length(rng):
    """Earlier exchanges ahead of the question: mostly none."""
    r = rng.random()
    return 0 if r < 0.75 else 1 if r < 0.93 else 2


def sample_conversation(rng, train_pairs, history=None, greeting_rate=0.04):
    """One training conversation: (prompt turns, final answer text).

    Mostly one question; some carry one or two earlier exchanges and a system
    message, rendered as the engine renders history (no thinking block there).
    """
    def exchange():
        if rng.random() < greeting_rate:
            return rng.choice(GREETINGS), GREETING_ANSWER
        a, op, b = rng.choice(train_pairs)
        return question(rng, a, op, b), answer(a, op, b)

    turns = []
    if rng.random() < 0.08:
        turns.append(("system", rng.choice(SYSTEMS)))
    if history is None:
        history = history_length(rng)
    for _ in range(history):
        q, ans = exchange()
        turns += [("user", q), ("assistant", ans)]
    q, ans = exchange()
    turns.append(("user", q))
    return turns, ans


def corpus_texts(rng, train_pairs, n):
    """n rendered conversations with their answers, for BPE training: the
    merges then follow how often each piece really occurs."""
    texts = []
    for _ in range(n):
        turns, ans = sample_conversation(rng, train_pairs)
        texts.append(apply_chat_template(turns) + ans + "<|im_end|>")
    return texts
