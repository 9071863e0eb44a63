#!/usr/bin/env python3
"""Writes a sealed brenx pattern file.

  make_pattern.py OUT_DIR FAMILY VERSION [--type 'A1 A2 NAME']... [--sig 'NAME TYPE LEVEL FLAGS HEX']...
  make_pattern.py OUT_DIR FAMILY VERSION --literals FILE   (one signature per line, raw text)

The file is named FAMILY + the three digits (VERSION // 100) % 1000 and ends
with the SHA-256 checksum line the engine verifies. A detection family needs
at least one signature (the engine refuses a file without one); only the
exception family may be written empty.
"""
import argparse
import hashlib
import os
import sys

EXCEPTION_FAMILY = "ovkwhite."


def seal(body: bytes) -> bytes:
    return body + b"checksum " + hashlib.sha256(body).hexdigest().encode() + b"\n"


def write(out_dir, family, version, types, sigs):
    lines = ["BRENX-PATTERN 1", f"family {family}", f"version {version}"]
    lines += [f"type {t}" for t in types]
    lines += [f"sig {s}" for s in sigs]
    body = ("\n".join(lines) + "\n").encode()
    path = os.path.join(out_dir, "%s%03d" % (family, (version // 100) % 1000))
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(seal(body))
    os.replace(tmp, path)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("family")
    ap.add_argument("version", type=int)
    ap.add_argument("--type", action="append", default=[])
    ap.add_argument("--sig", action="append", default=[])
    ap.add_argument("--literals")
    a = ap.parse_args()
    types = a.type or ["2 25 Virus"]
    sigs = list(a.sig)
    if a.literals:
        with open(a.literals, "rb") as f:
            for i, line in enumerate(f.read().splitlines()):
                if line:
                    sigs.append(f"Lit_{i} 0 0 clean {line.hex()}")
    if not sigs and a.family != EXCEPTION_FAMILY:
        print(f"make_pattern.py: no signature for {a.family}: the engine would refuse the file",
              file=sys.stderr)
        return 2
    print(write(a.out_dir, a.family, a.version, types, sigs))


if __name__ == "__main__":
    sys.exit(main())
