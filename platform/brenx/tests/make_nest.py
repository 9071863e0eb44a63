#!/usr/bin/env python3
"""Builds nested ZIP files that cost a scanner far more than their size on
disk (the end-to-end tests import its builders). Each layer is written by
hand, its large runs of zeros streamed through CRC and deflate a megabyte at
a time, so a layer of hundreds of megabytes never sits in this process.

  make_nest.py OUT padded DEPTH PAD_BYTES
      DEPTH layers, each holding the next deflated beside PAD_BYTES of
      stored zeros, the test file deflated at the bottom; the file holds
      the outermost layer deflated.
  make_nest.py OUT shared FANOUT DEPTH
      DEPTH layers of FANOUT entries that all name one member, the next
      layer (deflated); at the bottom FANOUT entries of the test file:
      FANOUT**DEPTH objects.
  make_nest.py OUT listing COUNT NAME_BYTES WRAPS
      COUNT entries with names of NAME_BYTES sharing the test file deflated,
      zipped (deflated) WRAPS times more.
  make_nest.py OUT wide COUNT MEMBER_BYTES
      COUNT entries sharing one deflated member of MEMBER_BYTES zeros.
  make_nest.py OUT headed PAD_BYTES
      A ZIP whose first member is the test file, then PAD_BYTES of zeros
      (deflated): found at once, then seconds to inflate and read.
  make_nest.py OUT stack KINDS PAD_BYTES
      A member of PAD_BYTES zeros ending in the test file, in a container
      of the first kind of KINDS (z: ZIP, deflated; t: tar), that one in
      one of the next kind, and so on; the file is the last.
  make_nest.py OUT cleanable PAD_BYTES
      A ZIP holding inner.zip (deflated), which holds PAD_BYTES of stored
      zeros and note.txt, the test file.
  make_nest.py OUT crowded COUNT NAME_BYTES
      The test file, then COUNT entries with names of NAME_BYTES sharing
      one 11-byte member: a small file with a large listing.
  make_nest.py OUT fat COUNT NAME_BYTES
      A jar of COUNT such entries (classes, which are scanned), then
      lib/inner.jar (stored), a jar of the same entries and the test file:
      a listing held while its members are scanned and the next listing is
      made.
Runs of zeros in the file itself are left as holes, so a large tar costs
little disk.
"""
import tarfile
import struct
import sys
import zlib

TEST_FILE = ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-" + "ANTIVIRUS-" + "TEST-FILE!$H+H*").encode()
STORED, DEFLATED = 0, 8
CHUNK = 1 << 20


class Zeros:
    """A run of zero bytes, never made whole."""

    def __init__(self, n):
        self.n = n


def chunks(parts):
    zeros = bytes(CHUNK)
    for part in parts:
        if isinstance(part, Zeros):
            left = part.n
            while left:
                step = min(left, CHUNK)
                yield zeros[:step]
                left -= step
        else:
            yield part


def size_of(parts):
    return sum(p.n if isinstance(p, Zeros) else len(p) for p in parts)


def crc_of(parts):
    crc = 0
    for c in chunks(parts):
        crc = zlib.crc32(c, crc)
    return crc


def deflated(parts):
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    out = [z.compress(c) for c in chunks(parts)]
    out.append(z.flush())
    return b"".join(out)


def local_header(name, method, crc, packed, size):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, packed, size, len(name), 0) + name


def central_record(name, method, crc, packed, size, offset):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x21, crc, packed, size,
                       len(name), 0, 0, 0, 0, 0, offset) + name


def end_record(count, cd_size, cd_offset):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, cd_size, cd_offset, 0)


def archive(members, shared_names=None, shared_at=-1):
    """The parts of a ZIP of members [(name, method, parts)]; shared_names:
    the central directory names the member at shared_at (the last one)
    once per name instead."""
    out, records, offset = [], [], 0
    for name, method, parts in members:
        size, crc = size_of(parts), crc_of(parts)
        data = [deflated(parts)] if method == DEFLATED else parts
        packed = size_of(data)
        head = local_header(name, method, crc, packed, size)
        out.append(head)
        out.extend(data)
        records.append((name, method, crc, packed, size, offset))
        offset += len(head) + packed
    if shared_names is not None:
        _, method, crc, packed, size, at = records[shared_at]
        shared_at %= len(records)
        records = (records[:shared_at] + [(n, method, crc, packed, size, at) for n in shared_names] +
                   records[shared_at + 1:])
    directory = b"".join(central_record(*r) for r in records)
    out.append(directory)
    out.append(end_record(len(records), len(directory), offset))
    return out


def padded(depth, pad):
    layer = archive([(b"e.com", DEFLATED, [TEST_FILE])])
    for _ in range(depth):
        layer = archive([(b"pad", STORED, [Zeros(pad)]), (b"next.zip", DEFLATED, layer)])
    return archive([(b"next.zip", DEFLATED, layer)])


def names(count, width=8):
    return [b"%0*d" % (width, i) for i in range(count)]


def shared(fanout, depth):
    leaves = names(fanout)
    layer = archive([(leaves[0], STORED, [TEST_FILE])], leaves)
    for _ in range(depth - 1):
        layers = [b"%d.zip" % i for i in range(fanout)]
        layer = archive([(layers[0], DEFLATED, layer)], layers)
    return layer


def listing(count, name_bytes, wraps):
    long_names = [b"n" * (name_bytes - 8) + n for n in names(count)]
    layer = archive([(long_names[0], DEFLATED, [TEST_FILE])], long_names)
    for _ in range(wraps):
        layer = archive([(b"in.zip", DEFLATED, layer)])
    return layer


def wide(count, member_bytes):
    shared_names = names(count)
    return archive([(shared_names[0], DEFLATED, [Zeros(member_bytes)])], shared_names)




def tar_of(members):
    """The parts of a tar of members [(name, parts)]."""
    out = []
    for name, parts in members:
        info = tarfile.TarInfo(name.decode())
        info.size = size_of(parts)
        out += [info.tobuf(format=tarfile.USTAR_FORMAT)] + list(parts) + [Zeros((512 - info.size % 512) % 512)]
    return out + [Zeros(1024)]


def tar(name, parts):
    return tar_of([(name, parts)])


def stack(kinds, pad):
    layer = [Zeros(pad), TEST_FILE]
    name = b"e.com"
    for kind in str(kinds):
        layer = archive([(name, DEFLATED, layer)]) if kind == "z" else tar(name, layer)
        name = b"in.zip" if kind == "z" else b"in.tar"
    return layer


def headed(pad):
    return archive([(b"e.com", DEFLATED, [TEST_FILE]), (b"pad", DEFLATED, [Zeros(pad)])])


def cleanable(pad):
    inner = archive([(b"pad", STORED, [Zeros(pad)]), (b"note.txt", DEFLATED, [TEST_FILE])])
    return archive([(b"inner.zip", DEFLATED, inner)])


def crowded(count, name_bytes):
    crowd = [b"c" * (name_bytes - 8) + n for n in names(count)]
    return archive([(b"e.com", DEFLATED, [TEST_FILE]), (crowd[0], STORED, [b"hello world"])], crowd)


def fat(count, name_bytes):
    crowd = [b"c" * (name_bytes - 14) + n + b".class" for n in names(count)]
    inner = archive([(b"e.com", DEFLATED, [TEST_FILE]), (crowd[0], STORED, [b"hello world"])], crowd)
    return archive([(crowd[0], STORED, [b"hello world"]), (b"lib/inner.jar", STORED, inner)], crowd, 0)


def write(path, parts):
    with open(path, "wb") as f:
        for part in parts:
            if isinstance(part, Zeros):
                f.seek(part.n, 1)
            else:
                f.write(part)
        f.truncate()


BUILDERS = {"padded": padded, "shared": shared, "listing": listing, "wide": wide, "headed": headed,
            "stack": stack, "cleanable": cleanable, "crowded": crowded, "fat": fat}


def main():
    out, kind = sys.argv[1], sys.argv[2]
    args = [a if kind == "stack" and i == 0 else int(a) for i, a in enumerate(sys.argv[3:])]
    write(out, BUILDERS[kind](*args))


if __name__ == "__main__":
    main()
