#!/usr/bin/python3
"""The value feeders and scanners against Python: the feeders' output against
html.unescape, urllib.parse.unquote_to_bytes, base64.b64decode and the utf-7
codec, and data: URIs built here (in href values, url( targets and meta
refresh values) against a plain search of their decoded content. Values go
through the harness whole, byte by byte and in random pieces."""
import base64
import ctypes
import html
import random
import re
import sys
import unittest
import urllib.parse

LIB = ctypes.CDLL(sys.argv.pop(1))
LIB.sapscan_scan_init()
LIB.value_feed_run.restype = ctypes.c_int32
LIB.value_feed_run.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int32, ctypes.c_char_p, ctypes.c_uint32,
                               ctypes.POINTER(ctypes.c_uint32), ctypes.c_uint32, ctypes.c_int32, ctypes.c_uint64,
                               ctypes.c_uint32, ctypes.c_int, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint32)]
SEED = random.randrange(1 << 30)
RNG = random.Random(SEED)

RECORD, URI, CSS, META, TAGS = 0, 1, 2, 3, 5
COPY, HTML, CSSFEED, URL, BASE64, UTF7 = 0, 1, 2, 3, 4, 5
TAG = re.compile(r"<(script|embed)[ \t\r\n\f/>]", re.IGNORECASE)


def run(scanner, feeder, arg, data, pieces=None, mode=0, flags=0):
    """(verdict, recorded output) of one value."""
    room = len(data) * 4 + 64
    out = ctypes.create_string_buffer(room)
    out_len = ctypes.c_uint32(room)
    array = (ctypes.c_uint32 * len(pieces))(*pieces) if pieces else None
    verdict = LIB.value_feed_run(scanner, feeder, arg, data, len(data), array, len(pieces) if pieces else 0, mode,
                                 flags, 0, 0, out, ctypes.byref(out_len))
    return verdict, out.raw[:out_len.value]


def random_pieces():
    return [RNG.randrange(1, 40) for _ in range(64)]


def decode(feeder, arg, data, mode=0):
    """The feeder's output, checked to be the same whole and in random pieces."""
    _, whole = run(RECORD, feeder, arg, data, mode=mode)
    _, pieces = run(RECORD, feeder, arg, data, random_pieces(), mode=mode)
    assert whole == pieces, (data[:80], whole[:80], pieces[:80], SEED)
    return whole


class HtmlReferences(unittest.TestCase):
    RANGES = (range(1, 0x80), range(0xA0, 0xD800), range(0xE000, 0x110000))
    DROPPED = (set(range(1, 9)) | {0xB} | set(range(0xE, 0x20)) | {0x7F} | set(range(0xFDD0, 0xFDF0))
               | {plane << 16 | low for plane in range(17) for low in (0xFFFE, 0xFFFF)})

    def test_numeric_references_equal_unescape(self):
        self.assertEqual(len(self.DROPPED), 94)
        cps = [cp for r in self.RANGES for cp in r if cp not in self.DROPPED]
        for style in ("&#%d;", "&#x%x;", "&#X%X;"):
            text = "".join(style % cp for cp in cps)
            _, out = run(RECORD, HTML, 0, text.encode())
            self.assertEqual(out.decode("utf-8", "surrogatepass"), html.unescape(text), style)
        # Random pieces over a sample (long references cut anywhere).
        sample = RNG.sample(cps, 3000)
        for style in ("&#%d;", "&#x%x;", "&#0000000000000000000%d;", "&#X00000000000000000%X;"):
            text = "".join(style % cp for cp in sample)
            self.assertEqual(decode(HTML, 0, text.encode()).decode("utf-8", "surrogatepass"), html.unescape(text),
                             f"{style} seed {SEED}")
            for mode, codec in ((1, "utf-16-le"), (2, "utf-16-be")):
                self.assertEqual(decode(HTML, 0, text.encode(codec), mode).decode(codec), html.unescape(text),
                                 f"{style} mode {mode} seed {SEED}")

    def test_capital_x(self):
        self.assertEqual(decode(HTML, 0, b"&#X6A;"), b"j")

    def test_named_references_equal_unescape(self):
        names = ["amp", "lt", "gt", "quot", "apos", "equals", "lpar", "rpar", "excl", "quest", "percnt", "Tab",
                 "NewLine", "colon", "sol", "semi", "comma", "plus", "ast", "midast", "num", "AMP", "LT", "GT", "QUOT"]
        text = "".join("x&%s;" % n for n in names) * 20
        for mode, codec in ((0, "utf-8"), (1, "utf-16-le"), (2, "utf-16-be")):
            self.assertEqual(decode(HTML, 0, text.encode(codec), mode).decode(codec), html.unescape(text))


class Url(unittest.TestCase):
    def test_equals_unquote_to_bytes(self):
        for _ in range(200):
            raw = bytes(RNG.randrange(256) for _ in range(RNG.randrange(0, 300)))
            quoted = urllib.parse.quote_from_bytes(raw, safe=RNG.choice(["", "/<>", "abc"]))
            self.assertEqual(decode(URL, 0, quoted.encode()), urllib.parse.unquote_to_bytes(quoted), f"seed {SEED}")


class Base64(unittest.TestCase):
    def test_final_equals_b64decode_padded_or_not(self):
        for _ in range(300):
            plain = bytes(RNG.randrange(256) for _ in range(RNG.randrange(0, 200)))
            padded = base64.b64encode(plain)
            for text in (padded, padded.rstrip(b"=")):
                self.assertEqual(decode(BASE64, 0, text), base64.b64decode(padded), f"seed {SEED}")
                wide = text.decode().encode("utf-16-le")
                self.assertEqual(decode(BASE64, 0, wide, 1), plain, f"seed {SEED}")


class Utf7(unittest.TestCase):
    def test_equals_the_codec_on_bmp_text(self):
        for _ in range(200):
            text = "".join(chr(RNG.choice([RNG.randrange(0x20, 0x7F), RNG.randrange(0xA0, 0xD800),
                                           RNG.randrange(0xE000, 0xFFFE)])) for _ in range(RNG.randrange(1, 80)))
            encoded = text.encode("utf-7")
            self.assertEqual(decode(UTF7, 0, encoded).decode("utf-8", "surrogatepass"), text, f"seed {SEED}")
            wide = encoded.decode("ascii").encode("utf-16-le")
            self.assertEqual(decode(UTF7, 0, wide, 1).decode("utf-16-le"), text, f"seed {SEED}")


def random_markup():
    """HTML-ish text that holds a script or embed tag or only near misses;
    every piece ends its own tag, so the pieces never join into one."""
    parts = []
    for _ in range(RNG.randrange(0, 6)):
        parts.append(RNG.choice(["hello ", "<p>", "a < b", "<scripts>", "<embe>", "<SCRIPTx>", "x=1;", " ", "\n",
                                 RNG.choice(["<script>", "<EMBED src=x>", "<script/", "<embed\t"])
                                 if RNG.random() < 0.4 else "<div>"]))
    return "".join(parts)[:200]


def references(value):
    """Some characters of an attribute value written as references."""
    out = []
    for ch in value:
        r = RNG.random()
        if r < 0.05:
            out.append("&#%d;" % ord(ch))
        elif r < 0.1:
            out.append("&#x%X;" % ord(ch))
        elif r < 0.12:
            out.append("&#000000000000000%d;" % ord(ch))
        elif ch == "&":
            out.append("&amp;")
        else:
            out.append(ch)
    return "".join(out)


def data_uri(leading_blank=True):
    """A data: URI and the verdict its content must give: 1 for a script
    tag, 4 for an embed tag, whichever comes first."""
    text = random_markup()
    if not leading_blank:
        text = text.lstrip(" \t\n")
    if RNG.random() < 0.3:
        text = "\0" + text
    charset, codec = RNG.choice([(None, "latin-1"), ("utf-8", "latin-1"), ("utf-16le", "utf-16-le"),
                                 ("UTF-16", "utf-16-le"), ("utf-16be", "utf-16-be")])
    # 1 to 200 bytes of content.
    content = (text or "x").encode(codec)[:200]
    text = content.decode(codec)
    header = "data:text/html" + (";charset=" + charset if charset else "")
    if RNG.random() < 0.5:
        body = base64.b64encode(content).decode()
        if RNG.random() < 0.5:
            body = body.rstrip("=")
        header += ";base64"
    else:
        body = urllib.parse.quote_from_bytes(content, safe=RNG.choice(["", "<>", "abcdefgh"]))
    found = TAG.search(text)
    return header + "," + body, (1 if found.group(1).lower() == "script" else 4) if found else 0


class DataUris(unittest.TestCase):
    def check(self, scanner, feeder, make_value, leading_blank=True):
        for _ in range(150):
            uri, expected = data_uri(leading_blank)
            value = make_value(references(uri)).encode()
            for pieces in (None, [1], random_pieces()):
                verdict, _ = run(scanner, feeder, 2, value, pieces)
                self.assertEqual(verdict, expected, f"{value!r} pieces {pieces} seed {SEED}")

    def test_href_values(self):
        self.check(URI, HTML, lambda uri: uri)

    def test_url_targets(self):
        # A url( target is percent-decoded before the URI scanner reads it,
        # which skips blanks after the ',', so content may not begin with one
        # (a UTF-16LE text would be read one byte off).
        self.check(CSS, CSSFEED, lambda uri: RNG.choice(['a{background:url("%s")}', "b{x:url( '%s' )}",
                                                           "url(%s)"]) % uri, leading_blank=False)

    def test_meta_refresh_values(self):
        self.check(META, HTML, lambda uri: RNG.choice(["0; url='%s'", "5;URL=%s", 'url = "%s"']) % uri)

    def test_script_schemes_with_references(self):
        for value in (b"&#X6A;avascript:x", b"jav&#x09;ascript:x", b"&#106;ava&#10;script:x", b" JavaScript:x"):
            for pieces in (None, [1]):
                self.assertEqual(run(URI, HTML, 2, value, pieces)[0], 21, value)
        for value in (b"ex/**/pression(alert(1))", b"x:EXPRESSION(1)", b"e&#x78;/* c */pression("):
            for pieces in (None, [1]):
                self.assertEqual(run(CSS, CSSFEED, 2, value, pieces)[0], 42, value)


if __name__ == "__main__":
    unittest.main(verbosity=1)
