#!/usr/bin/env python3
"""Prints each regular member of a tar or ZIP archive as NAME=HEX (its
content in hex), one a line, as Python's own readers see it; exits 1 when
they cannot read the archive.

  read_archive.py ARCHIVE
"""
import sys
import tarfile
import zipfile


def main():
    path = sys.argv[1]
    try:
        with open(path, "rb") as f:
            is_zip = f.read(2) == b"PK"  # a tar may hold a ZIP: by the head only
        if is_zip:
            with zipfile.ZipFile(path) as z:
                for info in z.infolist():
                    print("%s=%s" % (info.filename, z.read(info).hex()))
        else:
            with tarfile.open(path) as t:
                for m in t.getmembers():
                    if m.isfile():
                        print("%s=%s" % (m.name, t.extractfile(m).read().hex()))
    except (tarfile.TarError, zipfile.BadZipFile, OSError, EOFError) as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
