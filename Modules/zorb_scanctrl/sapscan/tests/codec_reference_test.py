#!/usr/bin/python3
"""The text decoders against independent ones: Python's codecs, base64,
urllib and html modules, and iconv. Valid input must agree; where this
scanner's decoders differ on purpose (malformed or unusual input), the
difference is pinned in the unit tests' edge tables, and the HTML references
that Python drops are checked here to be exactly the expected 94."""
import base64
import ctypes
import html
import random
import subprocess
import sys
import unittest
import urllib.parse

LIB = ctypes.CDLL(sys.argv.pop(1))
U32 = ctypes.c_uint32
for name in ("bt_html_decode", "bt_base64_decode", "bt_url_decode", "bt_utf7_decode", "bt_utf7_encode",
             "bt_get_value", "bt_convert"):
    getattr(LIB, name).restype = U32
LIB.bt_decode_init()
SEED = random.randrange(1 << 30)
RNG = random.Random(SEED)


def stream(fn, data, mode, last, room=None):
    """One call; returns (output, consumed)."""
    room = room if room is not None else len(data) * 4 + 16
    out = ctypes.create_string_buffer(room)
    length = U32(room)
    used = fn(data, U32(len(data)), out, ctypes.byref(length), U32(mode), last)
    return out.raw[:length.value], used


def decode_all(fn, data, mode, flags):
    out, used = stream(fn, data, mode, U32(flags))
    assert used == len(data), (used, len(data))
    return out


def utf7_decode(data, mode=0):
    state = U32(1)
    out, used = stream(LIB.bt_utf7_decode, data, mode, ctypes.byref(state))
    assert used == len(data), (used, len(data))
    return out


def random_text(n, max_cp=0x10FFFF):
    chars = []
    while len(chars) < n:
        cp = RNG.choice([RNG.randrange(0x20, 0x7F), RNG.randrange(0x80, 0x800), RNG.randrange(0x800, 0x10000),
                         RNG.randrange(0x10000, max_cp + 1) if max_cp > 0xFFFF else 0x41])
        if 0xD800 <= cp <= 0xDFFF:
            continue
        chars.append(chr(cp))
    return "".join(chars)


class CodePoints(unittest.TestCase):
    def test_each_mode_decodes_like_python(self):
        text = random_text(4000)
        for mode, codec in ((0, "utf-8"), (1, "utf-16-le"), (2, "utf-16-be")):
            data = text.encode(codec)
            cps, at = [], 0
            while at < len(data):
                cp = U32()
                n = LIB.bt_get_value(data[at:], U32(len(data) - at), ctypes.byref(cp), U32(mode))
                self.assertGreater(n, 0)
                cps.append(cp.value)
                at += n
            self.assertEqual("".join(map(chr, cps)), text, f"mode {mode} seed {SEED}")

    def test_invalid_utf8_bytes_become_dc80_to_dcff(self):
        data = bytes(RNG.randrange(256) for _ in range(3000))
        cps, at = [], 0
        while at < len(data):
            cp = U32()
            at += LIB.bt_get_value(data[at:], U32(len(data) - at), ctypes.byref(cp), U32(0))
            cps.append(cp.value)
        # Python's surrogateescape maps invalid bytes the same way; encoded
        # surrogates are the one case it refuses and this decoder reads.
        expected = data.decode("utf-8", "surrogateescape")
        got = "".join(map(chr, cps))
        if "\xed" not in data.decode("latin-1"):
            self.assertEqual(got, expected, f"seed {SEED}")


class Base64(unittest.TestCase):
    def test_rfc4648_vectors(self):
        for plain, encoded in ((b"", b""), (b"f", b"Zg=="), (b"fo", b"Zm8="), (b"foo", b"Zm9v"), (b"foob", b"Zm9vYg=="),
                               (b"fooba", b"Zm9vYmE="), (b"foobar", b"Zm9vYmFy")):
            self.assertEqual(decode_all(LIB.bt_base64_decode, encoded, 0, 1), plain)

    def test_random_payloads_in_each_mode(self):
        for _ in range(200):
            plain = bytes(RNG.randrange(256) for _ in range(RNG.randrange(0, 300)))
            encoded = base64.b64encode(plain).decode()
            for mode, codec in ((0, "ascii"), (1, "utf-16-le"), (2, "utf-16-be")):
                self.assertEqual(decode_all(LIB.bt_base64_decode, encoded.encode(codec), mode, 1), plain, f"seed {SEED}")


class Url(unittest.TestCase):
    def test_agrees_with_unquote_to_bytes(self):
        for _ in range(300):
            raw = bytes(RNG.randrange(256) for _ in range(RNG.randrange(0, 80)))
            # A '%' near the end waits for more input here (see the edge table).
            text = random_text(RNG.randrange(0, 20)).replace("%", "")
            quoted = urllib.parse.quote_from_bytes(raw, safe=RNG.choice(["", "/", "%"]).replace("%", "")) + text
            data = quoted.encode("utf-8")
            out, used = stream(LIB.bt_url_decode, data, 0, None)
            self.assertEqual(used, len(data))
            self.assertEqual(out, urllib.parse.unquote_to_bytes(quoted), f"seed {SEED}")

    def test_wide_source(self):
        quoted = "a%2Fb%C3%A9 " + random_text(50).replace("%", "")
        for mode, codec in ((1, "utf-16-le"), (2, "utf-16-be")):
            out, used = stream(LIB.bt_url_decode, quoted.encode(codec), mode, None)
            self.assertEqual(out, urllib.parse.unquote_to_bytes(quoted))


class Utf7(unittest.TestCase):
    def check(self, text):
        # The decoder writes in the unit mode it reads: 16-bit UTF-7 text
        # decodes to UTF-16.
        encoded = text.encode("utf-7")
        wide_le = encoded.decode("ascii").encode("utf-16-le")
        wide_be = encoded.decode("ascii").encode("utf-16-be")
        self.assertEqual(utf7_decode(wide_le, 1).decode("utf-16-le"), text, f"seed {SEED}")
        self.assertEqual(utf7_decode(wide_be, 2).decode("utf-16-be"), text, f"seed {SEED}")
        # Mode 0 writes each 16-bit unit on its own, so a character beyond the
        # BMP comes out as two encoded surrogates (see the edge table).
        self.assertEqual(utf7_decode(encoded, 0).decode("utf-8", "surrogatepass").encode("utf-16", "surrogatepass")
                         .decode("utf-16"), text, f"seed {SEED}")
        iconv = subprocess.run(["iconv", "-f", "UTF-7", "-t", "UTF-16LE"], input=encoded, capture_output=True, check=True)
        self.assertEqual(utf7_decode(wide_le, 1), iconv.stdout)

    def test_agrees_with_python_and_iconv(self):
        for _ in range(60):
            self.check(random_text(RNG.randrange(1, 60)) + " +-~\\ plain " + random_text(5, 0xFFFF))
        self.check("Hi Mom -\u263A-!")
        self.check("\u65E5\u672C\u8A9E")

    def test_encoder_output_decodes_with_python(self):
        for _ in range(60):
            text = random_text(RNG.randrange(1, 60)) + "a+b-c~d\\e!f\n"
            data = text.encode("utf-8")
            for flags in (0, 0x20):
                out, used = stream(LIB.bt_utf7_encode, data, 0, U32(flags), room=len(data) * 8 + 16)
                self.assertEqual(used, len(data))
                self.assertEqual(out.decode("utf-7"), text, f"seed {SEED}")


class HtmlReferences(unittest.TestCase):
    RANGES = (range(1, 0x80), range(0xA0, 0xD800), range(0xE000, 0x110000))

    def test_every_code_point_by_reference(self):
        dropped = set()
        for style in ("&#%d;", "&#x%x;", "&#X%X;"):
            cps = [cp for r in self.RANGES for cp in r]
            refs = "".join(style % cp for cp in cps).encode()
            out = decode_all(LIB.bt_html_decode, refs, 0, 1).decode("utf-8", "surrogatepass")
            self.assertEqual(out, "".join(map(chr, cps)))
            for cp in cps:
                if html.unescape(style % cp) != chr(cp):
                    dropped.add(cp)
        # Python drops controls and noncharacters that this decoder writes.
        expected = set(range(1, 9)) | {0xB} | set(range(0xE, 0x20)) | {0x7F} | set(range(0xFDD0, 0xFDF0))
        expected |= {plane << 16 | low for plane in range(17) for low in (0xFFFE, 0xFFFF)}
        self.assertEqual(len(expected), 94)
        self.assertEqual(dropped, expected)

    def test_named_references_agree(self):
        names = ["amp", "lt", "gt", "quot", "apos", "equals", "lpar", "rpar", "excl", "quest", "percnt", "Tab",
                 "NewLine", "colon", "sol", "semi", "comma", "plus", "ast", "midast", "num", "AMP", "LT", "GT", "QUOT"]
        text = "".join("x&%s;" % n for n in names)
        for mode, codec in ((0, "utf-8"), (1, "utf-16-le"), (2, "utf-16-be")):
            out = decode_all(LIB.bt_html_decode, text.encode(codec), mode, 1)
            self.assertEqual(out.decode(codec), html.unescape(text))


if __name__ == "__main__":
    unittest.main(verbosity=1)
