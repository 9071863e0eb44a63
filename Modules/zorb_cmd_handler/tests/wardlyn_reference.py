"""Writes a suspicious-object list file the way its readers expect it.

Input (stdin): JSON list of objects with ruleName, filterCRC, sha1,
detectedAction, sourceType, expireTime. Argument: the file to write.
Big-endian: u32 count, then per object a 64-byte entry.
"""
import json
import string
import struct
import sys

ACTIONS = {1: 25, 2: 4, 3: 2, 4: 3, 5: 0}


def crc(text):
    # strtoul base 16: optional 0x prefix, leading hex digits, else 0.
    t = text.strip()
    if t[:2].lower() == "0x":
        t = t[2:]
    digits = ""
    for c in t:
        if c not in string.hexdigits:
            break
        digits += c
    return int(digits, 16) & 0xFFFFFFFF if digits else 0


def sha1(text):
    digits = "".join(c if c in string.hexdigits else "0" for c in text[:40]).ljust(40, "0")
    return bytes.fromhex(digits)


def entry(o):
    return struct.pack(">IiIIq20s16sI", crc(o["filterCRC"]), o["sourceType"],
                       ACTIONS.get(o["detectedAction"], 255), 0, o["expireTime"],
                       sha1(o["sha1"]), o["ruleName"].encode()[:16], 0)


objects = json.load(sys.stdin)
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack(">I", len(objects)))
    for o in objects:
        f.write(entry(o))
