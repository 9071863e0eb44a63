#!/usr/bin/python3
"""The text scanner against an HTML5 parser (html5lib, scripting on).

The oracle calls a page active when its parsed tree holds a script, applet,
object or embed element, an attribute named after one of the 130 event
handlers, a URI attribute whose value (less leading U+0001-U+0020 and any
TAB, LF or CR) starts with javascript: or vbscript:, or a style value with
expression( in any case. Every such page must be flagged in unit modes 0, 1
and 2 (written by iconv, with and without a mark) at read sizes 1, 7, 64 and
4032. Pages flagged by the scanner alone are listed, not failed.

Pages: python3.11-doc's HTML and pages generated from the rules above.
    html_oracle_test.py PROBE [--all] [--generated N]
By default a sample drawn with a fixed seed, the same pages every run
(ORACLE_SEED draws another); --all takes every documentation page and 2000
generated ones. Without python3.11-doc's pages the test fails: a run without
its corpus proves nothing.
"""
import glob
import os
import random
import subprocess
import sys
import tempfile
import unittest

import html5lib

PROBE = sys.argv[1]
ALL = "--all" in sys.argv
SEED = int(os.environ.get("ORACLE_SEED", "20260101"))
RNG = random.Random(SEED)
DOC_PAGES = sorted(glob.glob("/usr/share/doc/python3.11-doc/html/**/*.html", recursive=True))

EVENTS = """onabort onactivate onafterprint onafterupdate onbeforeactivate onbeforecopy onbeforecut
onbeforedeactivate onbeforeeditfocus onbeforepaste onbeforeprint onbeforeunload onbeforeupdate onbegin onblur
onbounce oncanplay oncanplaythrough oncellchange onchange onclick oncontextmenu oncontrolselect oncopy oncut
ondataavailable ondatasetchanged ondatasetcomplete ondblclick ondeactivate ondrag ondragdrop ondragend
ondragenter ondragleave ondragover ondragstart ondrop ondurationchange onemptied onend onended onerror
onerrorupdate onfilterchange onfinish onfocus onfocusin onfocusout onhashchange onhelp oninput oninvalid
onkeydown onkeypress onkeyup onlayoutcomplete onload onloadeddata onloadedmetadata onloadstart onlosecapture
onmediacomplete onmediaerror onmessage onmousedown onmouseenter onmouseleave onmousemove onmouseout onmouseover
onmouseup onmousewheel onmove onmoveend onmovestart onoffline ononline onopen onoutofsync onpagehide
onpageshow onpaste onpause onplay onplaying onpopstate onprogress onpropertychange onratechange
onreadystatechange onrepeat onreset onresize onresizeend onresizestart onresume onreverse onrowsdelete
onrowexit onrowsinserted onrowenter onscroll onsearch onseeked onseeking onselect onselectionchange
onselectstart onshow onstalled onstart onstop onstorage onsubmit onsuspend onsyncrestored ontimeupdate
ontoggle ontouchcancel ontouchend ontouchmove ontouchstart ontrackchange onundo onunload onurlflip
onvolumechange onwaiting onwheel""".split()
URI_ATTRS = """action background cite classid codebase data dynsrc formaction href icon longdesc lowsrc
manifest profile poster src usemap""".split()
ACTIVE_ELEMENTS = {"script", "applet", "object", "embed"}
EVENT_SET = set(EVENTS)
URI_SET = set(URI_ATTRS)
READ_SIZES = [1, 7, 64, 4032]
# (unit mode, iconv target, mark)
ENCODINGS = [(0, None, b""), (0, None, b"\xef\xbb\xbf"), (1, "UTF-16LE", b""), (1, "UTF-16LE", b"\xff\xfe"),
             (2, "UTF-16BE", b""), (2, "UTF-16BE", b"\xfe\xff")]


def local(name):
    return name.rsplit("}", 1)[-1].lower()


def oracle(text):
    """Why html5lib's tree of the page is active, or None."""
    tree = html5lib.parse(text, treebuilder="etree", namespaceHTMLElements=False, scripting=True)
    for el in tree.iter():
        if not isinstance(el.tag, str):
            continue
        if local(el.tag) in ACTIVE_ELEMENTS:
            return "element " + local(el.tag)
        for name, value in el.attrib.items():
            name = local(name if isinstance(name, str) else name[1])
            if name in EVENT_SET:
                return "event " + name
            if name in URI_SET:
                v = value.lstrip("".join(chr(c) for c in range(1, 0x21)))
                v = v.replace("\t", "").replace("\n", "").replace("\r", "").lower()
                if v.startswith("javascript:") or v.startswith("vbscript:"):
                    return "uri " + name
            if name == "style" and "expression(" in value.lower():
                return "style"
    return None


def case(word):
    return "".join(c.upper() if RNG.random() < 0.3 else c for c in word)


def quoted(value, allow_unquoted=True):
    q = RNG.choice(['"', "'"] + ([""] if allow_unquoted else []))
    return q + value + q


def script_uri():
    scheme = RNG.choice(["javascript:", "vbscript:"])
    inside = list(case(scheme))
    unquoted = RNG.random() < 0.3
    if not unquoted:
        for _ in range(RNG.randrange(0, 3)):
            inside.insert(RNG.randrange(1, len(inside)), RNG.choice("\t\n\r"))
        lead = "".join(chr(RNG.randrange(1, 0x21)) for _ in range(RNG.randrange(0, 4)))
    else:
        lead = "".join(chr(RNG.randrange(1, 9)) for _ in range(RNG.randrange(0, 3)))
    value = (lead + "".join(inside) + "alert(1)").replace('"', "").replace("'", "")
    tag = RNG.choice(["a", "img", "form", "iframe", "link", "area", "blockquote", "video"])
    attr = RNG.choice(URI_ATTRS)
    return "<%s %s=%s>x</%s>" % (case(tag), case(attr), quoted(value, unquoted) if unquoted else quoted(value, False),
                                tag)


def positive():
    kind = RNG.randrange(5)
    if kind == 0:
        return RNG.choice(["<script>var a = 1 < 2;</script>", "<script src=x.js></script>",
                           "<script type=\"text/javascript\">f()</script>", "<applet code=x></applet>",
                           "<object data=x></object>", "<embed src=x>"]).replace("script", case("script"))
    if kind == 1:
        tag = RNG.choice(["div", "img", "span", "a", "input", "p", "td"])
        return "<%s %s%s=%s>y</%s>" % (case(tag), RNG.choice(["", "id=k "]), case(RNG.choice(EVENTS)),
                                       quoted("alert(1)"), tag)
    if kind == 2:
        return script_uri()
    if kind == 3:
        return "<div style=%s>z</div>" % quoted("color:red;width:" + case("expression") + "(1)", False)
    return RNG.choice(["<svg><a %s=\"f()\"><circle/></a></svg>" % RNG.choice(EVENTS),
                       "<math><mi %s=\"f()\">x</mi></math>" % RNG.choice(EVENTS),
                       "<table><tr><td><embed src=x></td></tr></table>"])


BENIGN = ["<p>text &amp; more</p>", "<div class=\"a\">b</div>", "<a href=\"/x\">link</a>", "a &lt; b > c",
          "<!-- a comment -->", "<br/>", "<img src=\"x.png\" alt='y'>", "<table><tr><td>1</td></tr></table>",
          "<textarea>&lt;script&gt;</textarea>", "<title>t</title>", "<style>p{color:red}</style>",
          "<ul><li>one<li>two</ul>", "<pre>if a < b then</pre>", "<a title=\"on click\">q</a>",
          "<div data-onclick=\"1\">w</div>", "<a href=\"java.html\">j</a>", "\n", "   "]


def generated_page():
    parts = ["<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"]
    for _ in range(RNG.randrange(1, 12)):
        parts.append(positive() if RNG.random() < 0.25 else RNG.choice(BENIGN))
    parts.append("</body></html>")
    return "".join(parts)


def scan(paths, mode, read_size):
    out = subprocess.run([PROBE, "--read-unit", str(read_size), "--mode", str(mode), "text"] + paths,
                         check=True, capture_output=True, text=True).stdout.split("\n")
    return {p: int(line.split()[0].split("=")[1]) for p, line in zip(paths, out)}


class HtmlOracle(unittest.TestCase):
    def test_active_pages_are_flagged(self):
        self.assertTrue(DOC_PAGES, "no pages of python3.11-doc under /usr/share/doc/python3.11-doc/html "
                        "(scripts/install-deps installs them)")
        doc_pages = DOC_PAGES if ALL else RNG.sample(DOC_PAGES, min(6, len(DOC_PAGES)))
        generated = 2000 if ALL else 150
        pages = []  # (name, utf-8 text)
        for path in doc_pages:
            with open(path, encoding="utf-8", errors="replace") as f:
                pages.append((path, f.read()))
        pages += [("generated %d" % i, generated_page()) for i in range(generated)]
        truth = {name: oracle(text) for name, text in pages}
        print("seed %d: %d pages, %d active by the oracle" % (SEED, len(pages), sum(1 for v in truth.values() if v)))
        scanner_alone = set()
        with tempfile.TemporaryDirectory() as tmp:
            for index, (mode, target, mark) in enumerate(ENCODINGS):
                paths = {}
                for i, (name, text) in enumerate(pages):
                    raw = text.encode("utf-8")
                    if target:
                        raw = subprocess.run(["iconv", "-f", "UTF-8", "-t", target], input=raw, check=True,
                                             capture_output=True).stdout
                    path = os.path.join(tmp, "p%d_%d.html" % (index, i))
                    with open(path, "wb") as f:
                        f.write(mark + raw)
                    paths[path] = name
                for size in READ_SIZES:
                    verdicts = scan(list(paths), mode, size)
                    for path, name in paths.items():
                        if truth[name]:
                            self.assertGreater(verdicts[path], 0, "%s (%s) missed in mode %d%s at read size %d, seed %d"
                                               % (name, truth[name], mode, " with a mark" if mark else "", size, SEED))
                        elif verdicts[path] > 0:
                            scanner_alone.add((name, verdicts[path]))
        for name, verdict in sorted(scanner_alone):
            print("flagged by the scanner alone: %s (verdict %d)" % (name, verdict))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=1)
