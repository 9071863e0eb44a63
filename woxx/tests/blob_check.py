#!/usr/bin/python3
"""Checks a rule blob on its own terms: unscrambles it with the key words
given on the command line, walks its records, marks, pads and pools, and
recomputes its SHA-1 with hashlib. Prints "ok marks=N mini=M sha1=HEX" or
"bad: REASON" (exit status 1)."""
import hashlib
import struct
import sys

MAGIC = 0xACFEEDAC
HDR, FCONF, PF = 4344, 3152, 160


def fail(why):
    print("bad: " + why)
    sys.exit(1)


def main():
    path, key = sys.argv[1], [int(w, 16) for w in sys.argv[2:11]]
    blob = bytearray(open(path, "rb").read())
    if len(blob) < HDR + 12 or struct.unpack_from("<I", blob, len(blob) - 4)[0] != MAGIC:
        fail("trailer")
    k, kix = 0, 0
    for i in range(HDR + 8, len(blob) - 4):
        t = (k + key[kix]) & 0xFFFFFFFF
        blob[i] = (t ^ blob[i]) & 0xFF
        k = (t + blob[i]) & 0xFFFFFFFF
        kix = (kix + 1) % 9

    sha = hashlib.sha1()
    stored = bytes(blob[28:48])
    blob[28:48] = bytes(20)
    state = {"pos": 0, "tag": 1}

    def u32(buf, off):
        return struct.unpack_from("<I", buf, off)[0]

    def i32(buf, off):
        return struct.unpack_from("<i", buf, off)[0]

    def take(n, hashed=True, marked=True):
        pos = state["pos"]
        end = pos + n
        padded = (end + 7) & ~7
        if padded + (8 if marked else 0) > len(blob) - 4:
            fail("record at %d runs past the end" % pos)
        if any(blob[end:padded]):
            fail("pad after %d not zero" % pos)
        stop = padded
        if marked:
            if pos % 8:
                fail("record at %d not aligned" % pos)
            magic, tag = struct.unpack_from("<II", blob, padded)
            if magic != MAGIC or tag != state["tag"]:
                fail("mark %d at %d reads %x/%d" % (state["tag"], padded, magic, tag))
            state["tag"] += 1
            stop += 8
        if hashed:
            sha.update(blob[pos:stop])
        state["pos"] = stop
        return pos

    def vec(entry, count):
        if count < 0:
            fail("negative count")
        return take(entry * count)

    take(HDR)
    vec(16416, i32(blob, 4152))
    vec(16416, i32(blob, 4152))
    vec(536, i32(blob, 4312))
    f = take(FCONF, hashed=False)
    p = take(PF, hashed=False)
    F = lambda off: i32(blob, f + off)
    P = lambda off: i32(blob, p + off)
    for _ in range(3):
        vec(4, F(1800))
    vec(4, F(1832))
    vec(36, F(1848))
    vec(4, F(2896))
    for entry, off in ((56, 8), (152, 24), (24, 40), (10, 56), (4, 120), (36, 136), (36, 152)):
        vec(entry, P(off))
    vec(40, F(3116))
    vec(32, 256)
    vec(32, 256)
    if u32(blob, state["pos"]) != MAGIC:
        fail("magic copy")
    sha.update(blob[state["pos"]:state["pos"] + 4])
    state["pos"] += 4
    mini = state["pos"]
    take(u32(blob, p + 72), marked=False)
    vec(16, P(88))
    vec(8, P(104))
    take(u32(blob, f + 2936), marked=False)
    npairs = struct.unpack_from("<h", blob, f + 2976)[0]
    take(8 * npairs + u32(blob, f + 2992), marked=False)
    for entry, off in ((4, 3016), (44, 3032), (12, 3064), (8, 3048), (256, 3080), (1052, 3096), (1036, 3112),
                       (104, 2912)):
        vec(entry, F(off))
    for i in range(u32(blob, f + 4)):
        d = f + 8 + 112 * i
        n = u32(blob, d + 40)
        if n == 0:
            continue
        rules = u32(blob, d + 84) + u32(blob, d + 88) + 1
        span = 1024 * u32(blob, d + 108) + 4 * u32(blob, d + 96) + 4 * u32(blob, d + 24) + 8 * n
        span += 60 * rules + 4 * (u32(blob, d + 80) + 1)
        sha.update(blob[state["pos"]:state["pos"] + span])
        state["pos"] += span
    if state["pos"] != len(blob) - 4:
        fail("%d bytes between the last array and the trailer" % (len(blob) - 4 - state["pos"]))
    if sha.digest() != stored:
        fail("sha1 %s, header says %s" % (sha.hexdigest(), stored.hex()))
    print("ok marks=%d mini=%d sha1=%s" % (state["tag"] - 1, mini, stored.hex()))


main()
