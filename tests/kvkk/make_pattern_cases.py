#!/usr/bin/env python3
"""Random texts and what Python's regular expressions, written from the
detection rules, find in them: an independent reference for our hand-written
scanners. Digits are ASCII; white space and word characters are Unicode's,
and white space inside one match never holds a line end (S below)."""
import json
import random
import re
import sys

# white space that is not one of the line ends str.splitlines breaks at
S = r"[^\S\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029]"
PATTERNS = {
    "tc": r"(?<!\w)[1-9](?:" + S + r"*[0-9]){10}(?!\w)",
    "phone": r"(?:\+?90|0)?(?:" + S + r"|-)*\(?5[0-9]{2}\)?(?:" + S + r"|-)*[0-9]{3}(?:" + S + r"|-)*[0-9]{2}(?:" + S +
             r"|-)*[0-9]{2}(?!\w)",
    "email": r"[A-Za-z0-9_.+-]+@[A-Za-z0-9-]+\.[A-Za-z0-9.-]+",
    "cc": r"(?<!\w)(?:[0-9][ -]*){13,16}(?!\w)",
    "iban": r"(?<!\w)[Tt][Rr]" + S + r"*[0-9]{2}(?:[A-Za-z0-9-]|" + S + r"){20,32}(?!\w)",
}

rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 13)
pieces = list("0123456789") * 6 + list("5" * 6) + [" ", " ", "  ", "-", "+", "(", ")", "@", ".", "_", "\n", "\r\n", "\u2028", "\x0b", "\t",
                                                  "\u00a0", "T", "R", "t", "r", "a", "Z", "ş", "İ", "ı", "ğ", "Ü",
                                                  "90", "+90", "0", "TR", "tr", "x.y", ".com", "-", "é", "٣"]
cases = []
for _ in range(3000):
    text = "".join(rng.choice(pieces) for _ in range(rng.randint(5, 60)))
    cases.append({"text": text, **{k: re.findall(p, text) for k, p in PATTERNS.items()}})
# some that are certain to match, so every pattern is exercised on its matches too
for _ in range(500):
    digits = "".join(str(rng.randint(0, 9)) for _ in range(rng.randint(10, 18)))
    seps = "".join(c + rng.choice(["", "", " ", "-", "  ", "\t"]) for c in digits)
    text = rng.choice(["", "x", " ", "(", "+90", "0", "TR", "tr ", "ş", "a@b."]) + rng.choice(["", "5", "(5"]) + seps + \
        rng.choice(["", ".", " ", "a", "ğ", "@x.co", "-", ")"])
    cases.append({"text": text, **{k: re.findall(p, text) for k, p in PATTERNS.items()}})
# numbers with a line end among their separators: the match stops there
for _ in range(300):
    digits = "".join(str(rng.randint(0, 9)) for _ in range(rng.randint(12, 34)))
    cut = rng.randint(1, len(digits) - 1)
    line_end = rng.choice(["\n", "\r\n", " \n ", "\u2028", "\x0c"])
    text = rng.choice(["", "TR", "tr ", "+90", "0", "(5"]) + digits[:cut] + line_end + \
        rng.choice(["", "IBAN ", "Cep ", "TR"]) + digits[cut:]
    cases.append({"text": text, **{k: re.findall(p, text) for k, p in PATTERNS.items()}})
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(cases, f, ensure_ascii=False)
