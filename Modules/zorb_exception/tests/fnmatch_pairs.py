#!/usr/bin/env python3
"""Prints generated (pattern, process path) pairs with Python's own verdict:
<pattern hex> TAB <path hex> TAB <0|1>, one per line (UTF-8 bytes)."""
import fnmatch
import random

rnd = random.Random(30)
PAT = ["/", "usr", "bin", "a", "b", "*", "?", "[ab]", "[!a]", "[a-c]", "é", ".", "-", "]", "["]
TXT = ["/", "usr", "bin", "a", "b", "c", "é", ".", "-", "]", "[", "!"]
rows = 0
while rows < 1000:
    p = "".join(rnd.choice(PAT) for _ in range(rnd.randint(1, 6)))
    if rnd.random() < 0.4:  # a path built to fit the pattern often
        t = "".join(rnd.choice("ab/") if c in "*?[]!" else c for c in p)
    else:
        t = "".join(rnd.choice(TXT) for _ in range(rnd.randint(1, 6)))
    print("%s\t%s\t%d" % (p.encode().hex(), t.encode().hex(), 1 if fnmatch.fnmatchcase(t, p) else 0))
    rows += 1
