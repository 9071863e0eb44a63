#!/usr/bin/env python3
"""Builds test archives with Python's own tarfile and zipfile.

  make_archive.py OUT [KIND] ENTRY...
KIND: tar, zip (stored), zipd (deflated); by default tar for a ".tar" OUT,
else zip. ENTRY: name=@file (the bytes of a
file), name=eicar, name=eicar@OFFSET (the test string after OFFSET filler
bytes), name=text:WORDS, name=zeros:N (N zero bytes).
"""
import io
import sys
import tarfile
import zipfile

EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-" + "ANTIVIRUS-" + "TEST-FILE!$H+H*"


def content(desc):
    if desc.startswith("@"):
        with open(desc[1:], "rb") as f:
            return f.read()
    if desc.startswith("eicar"):
        off = int(desc[6:]) if desc.startswith("eicar@") else 0
        return b"." * off + EICAR.encode()
    if desc.startswith("text:"):
        return desc[5:].encode()
    if desc.startswith("zeros:"):
        return bytes(int(desc[6:]))
    raise SystemExit("bad content " + desc)


def main():
    out, entries = sys.argv[1], sys.argv[2:]
    if entries and entries[0] in ("tar", "zip", "zipd"):
        kind, entries = entries[0], entries[1:]
    else:
        kind = "tar" if out.endswith(".tar") else "zip"
    items = []
    for e in entries:
        name, desc = e.split("=", 1)
        items.append((name, content(desc)))
    if kind == "tar":
        with tarfile.open(out, "w", format=tarfile.USTAR_FORMAT) as t:
            for name, data in items:
                info = tarfile.TarInfo(name)
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    else:
        method = zipfile.ZIP_DEFLATED if kind == "zipd" else zipfile.ZIP_STORED
        with zipfile.ZipFile(out, "w", method) as z:
            for name, data in items:
                z.writestr(name, data)


main()
