#!/usr/bin/env python3
"""Builds test archives with Python's own tarfile and zipfile (the
end-to-end tests import its builders).

  make_archive.py OUT [KIND] ENTRY...
KIND: tar, zip (stored), zipd (deflated), v7 (a tar without the "ustar"
magic), ar; by default tar for a ".tar" OUT, else zip. ENTRY: name=@file (the bytes of a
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


def ustar(items):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, data in items:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def v7(items):
    """The ustar tar with each header's magic and later fields cleared and
    its checksum made anew."""
    data = bytearray(ustar(items))
    at = 0
    while at + 512 <= len(data) and any(data[at:at + 512]):
        size = int(data[at + 124:at + 136].strip(b" \0") or b"0", 8)
        data[at + 257:at + 512] = bytes(255)
        data[at + 148:at + 156] = b" " * 8
        data[at + 148:at + 156] = b"%06o\0 " % sum(data[at:at + 512])
        at += 512 + (size + 511) // 512 * 512
    return bytes(data)


def ar(items):
    out = b"!<arch>\n"
    for name, data in items:
        out += b"%-16s%-12d%-6d%-6d%-8o%-10d`\n" % ((name + "/").encode(), 0, 0, 0, 0o644, len(data))
        out += data + (b"\n" if len(data) % 2 else b"")
    return out


def main():
    out, entries = sys.argv[1], sys.argv[2:]
    if entries and entries[0] in ("tar", "zip", "zipd", "v7", "ar"):
        kind, entries = entries[0], entries[1:]
    else:
        kind = "tar" if out.endswith(".tar") else "zip"
    items = []
    for e in entries:
        name, desc = e.split("=", 1)
        items.append((name, content(desc)))
    if kind in ("tar", "v7", "ar"):
        with open(out, "wb") as f:
            f.write({"tar": ustar, "v7": v7, "ar": ar}[kind](items))
    else:
        method = zipfile.ZIP_DEFLATED if kind == "zipd" else zipfile.ZIP_STORED
        with zipfile.ZipFile(out, "w", method) as z:
            for name, data in items:
                z.writestr(name, data)


if __name__ == "__main__":
    main()
