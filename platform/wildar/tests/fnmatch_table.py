#!/usr/bin/env python3
"""Prints a table of wildcard cases with Python's own verdict:
<pattern hex> TAB <text hex> TAB <0|1>, one per line (UTF-8 bytes)."""
import fnmatch
import random

rnd = random.Random(20261212)
PAT = ["a", "b", "*", "?", "[", "]", "!", "-", "\\", "/", "é", "z", "^"]
TXT = ["a", "b", "-", "]", "[", "!", "\\", "/", "é", "z", "^", "\n"]
fixed = [
    ("*", ""), ("?", ""), ("[", "["), ("[]", "]"), ("[]]", "]"), ("[!]]", "a"), ("[!]", "!]"),
    ("[a-c]", "b"), ("[c-a]", "b"), ("[a-]", "-"), ("[--0]", "/"), ("[!a-c]", "d"), ("\\*", "\\x"),
    ("a*b*c", "aXbYc"), ("*.txt", "dir/f.txt"), ("?", "é"), ("??", "é"), ("[é]", "é"),
    ("[a-b-c]", "-"), ("[c-a-z]", "z"), ("[c-a-z]", "b"), ("[^a]", "^"), ("[[]", "["),
]
rows = list(fixed)
for _ in range(4000):
    p = "".join(rnd.choice(PAT) for _ in range(rnd.randint(0, 7)))
    t = "".join(rnd.choice(TXT) for _ in range(rnd.randint(0, 6)))
    rows.append((p, t))
    if rnd.random() < 0.3:  # texts that are built to match often
        t2 = "".join(c if c not in "*?[]!" else rnd.choice("ab") for c in p)
        rows.append((p, t2))
for p, t in rows:
    print("%s\t%s\t%d" % (p.encode().hex(), t.encode().hex(), 1 if fnmatch.fnmatchcase(t, p) else 0))
