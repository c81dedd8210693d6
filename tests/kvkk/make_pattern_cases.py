#!/usr/bin/env python3
"""Random texts and what Python's regular expressions, written from the
detection rules, find in them: an independent reference for our hand-written
scanners. Digits are ASCII; white space and word characters are Unicode's."""
import json
import random
import re
import sys

PATTERNS = {
    "tc": r"(?<!\w)[1-9](?:\s*[0-9]){10}(?!\w)",
    "phone": r"(?:\+?90|0)?[\s-]*\(?5[0-9]{2}\)?[\s-]*[0-9]{3}[\s-]*[0-9]{2}[\s-]*[0-9]{2}(?!\w)",
    "email": r"[A-Za-z0-9_.+-]+@[A-Za-z0-9-]+\.[A-Za-z0-9.-]+",
    "cc": r"(?<!\w)(?:[0-9][ -]*){13,16}(?!\w)",
    "iban": r"(?<!\w)[Tt][Rr]\s*[0-9]{2}[A-Za-z0-9\s-]{20,32}(?!\w)",
}

rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 13)
pieces = list("0123456789") * 6 + list("5" * 6) + [" ", " ", "  ", "-", "+", "(", ")", "@", ".", "_", "\n", "\t",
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
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(cases, f, ensure_ascii=False)
