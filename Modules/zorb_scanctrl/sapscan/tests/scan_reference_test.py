#!/usr/bin/python3
"""PDF and GIFAR verdicts on files written by independent tools.

PDFs come from pikepdf (no object streams), with JavaScript in /OpenAction,
the catalog's /AA and the Names tree, as literal string, hex string and
indirect reference; copies are edited in qpdf's QDF form to escaped name
spellings and repaired with fix-qdf. qpdf --json (and, but for /OpenAction,
pdfinfo -js) must see each script. Files without the action, and reportlab
files, must give 0. A GIF written by Pillow with a jar appended (zip -A,
checked with unzip -t) must give 1, the GIF alone 0.

Every verdict must hold at read sizes 1, 3, 64 and 4032 (asked through the
read unit, and delivered as short reads); a scan limited to 1024 bytes must
read no further. Usage: scan_reference_test.py PATH_TO_sapscan_probe
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import pikepdf
from PIL import Image
from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas
from reference_files import gif_and_jar

PROBE = None
READ_SIZES = (1, 3, 64, 4032)
SCRIPT = "app.alert(1)"
SPELLINGS = (b"/#4AS", b"/J#53", b"/#4a#53", b"/#4A#53", b"/#4aS")


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, **kwargs).stdout


def probe(entry, path, *options):
    out = run(PROBE, *options, entry, path).decode().split()
    return {k: int(v) for k, v in (item.split("=") for item in out)}


def action(pdf, form):
    if form == "literal":
        value = pikepdf.String(SCRIPT)
    elif form == "hex":  # a UTF-16 text string: qpdf writes it in hexadecimal
        value = pikepdf.String(b"\xfe\xff" + SCRIPT.encode("utf-16-be"))
    else:
        value = pdf.make_stream(SCRIPT.encode())
    return pikepdf.Dictionary(S=pikepdf.Name.JavaScript, JS=value)


def write_pdf(path, place=None, form=None):
    pdf = pikepdf.new()
    pdf.add_blank_page()
    if place == "OpenAction":
        pdf.Root.OpenAction = action(pdf, form)
    elif place == "AA":
        pdf.Root.AA = pikepdf.Dictionary(WC=action(pdf, form))
    elif place == "Names":
        pdf.Root.Names = pikepdf.Dictionary(
            JavaScript=pikepdf.Dictionary(Names=pikepdf.Array([pikepdf.String("init"), action(pdf, form)])))
    pdf.save(path, object_stream_mode=pikepdf.ObjectStreamMode.disable)


def edit_qdf(src, dst, edit):
    qdf = dst + ".qdf"
    run("qpdf", "--qdf", "--object-streams=disable", src, qdf)
    with open(qdf, "rb") as f:
        text = f.read()
    with open(qdf, "wb") as f:
        f.write(edit(text))
    with open(dst, "wb") as out:
        subprocess.run(["fix-qdf", qdf], check=True, stdout=out)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def json_has_js(path):
    def walk(node):
        if isinstance(node, dict):
            return "/JS" in node or any(walk(v) for v in node.values())
        if isinstance(node, list):
            return any(walk(v) for v in node)
        return False
    return walk(json.loads(run("qpdf", "--json", path)))


class ScanReference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="sapscan_ref_")
        cls.dir = cls.tmp.name

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def assertVerdict(self, entry, path, expect):
        for size in READ_SIZES:
            for option in ("--read-unit", "--chunk"):
                got = probe(entry, path, option, str(size))
                self.assertEqual(got["verdict"], expect, f"{os.path.basename(path)} {option} {size}")
                limited = probe(entry, path, option, str(size), "--max-len", "1024")
                self.assertLessEqual(limited["highest"], 1024, f"{os.path.basename(path)} {option} {size}")

    def assertScriptSeen(self, path, place):
        self.assertTrue(json_has_js(path), path)
        if place != "OpenAction":
            self.assertIn("app.alert", run("pdfinfo", "-js", path).decode("utf-8", "replace"), path)

    def test_pdf_actions_in_every_place_and_form(self):
        n = 0
        for place in ("OpenAction", "AA", "Names"):
            for form in ("literal", "hex", "indirect"):
                base = self.path(f"{place}-{form}.pdf")
                write_pdf(base, place, form)
                self.assertScriptSeen(base, place)
                self.assertVerdict("pdf", base, 1)
                spelling = SPELLINGS[n % len(SPELLINGS)]
                n += 1
                escaped = self.path(f"{place}-{form}-escaped.pdf")
                edit_qdf(base, escaped, lambda text: text.replace(b"/JS ", spelling + b" "))
                raw = read_bytes(escaped)
                self.assertIn(spelling, raw)
                self.assertNotIn(b"/JS ", raw)
                self.assertScriptSeen(escaped, place)
                self.assertVerdict("pdf", escaped, 1)

    def test_pdf_without_action(self):
        plain = self.path("plain.pdf")
        write_pdf(plain)
        self.assertFalse(json_has_js(plain))
        self.assertVerdict("pdf", plain, 0)

    def test_reportlab_files(self):
        for compress in (0, 1):
            path = self.path(f"reportlab-{compress}.pdf")
            c = canvas.Canvas(path, pagesize=A4, pageCompression=compress)
            c.setTitle("Quarterly report")
            c.drawString(72, 800, "Totals (JS, /JS and <<dictionaries>>) in plain text")
            c.linkURL("https://example.com/", (72, 700, 200, 720))
            c.bookmarkPage("p1")
            c.addOutlineEntry("Start", "p1")
            c.showPage()
            c.save()
            self.assertFalse(json_has_js(path))
            self.assertVerdict("pdf", path, 0)

    def test_dictionary_decoy_does_not_hide_an_action(self):
        decoy = b"% /JS << /S /JavaScript >>\n"
        base = self.path("decoy-base.pdf")
        write_pdf(base, "Names", "literal")
        with_action = self.path("decoy-action.pdf")
        edit_qdf(base, with_action, lambda text: text.replace(b"%QDF-1.0\n", b"%QDF-1.0\n" + decoy, 1))
        raw = read_bytes(with_action)
        self.assertLess(raw.find(b"/JS <<"), raw.find(b"/JS ("))
        self.assertScriptSeen(with_action, "Names")
        self.assertVerdict("pdf", with_action, 1)

        plain = self.path("decoy-plain.pdf")
        write_pdf(plain)
        alone = self.path("decoy-alone.pdf")
        edit_qdf(plain, alone, lambda text: text.replace(b"%QDF-1.0\n", b"%QDF-1.0\n" + decoy, 1))
        self.assertVerdict("pdf", alone, 0)

    def test_gif_with_a_jar_appended(self):
        gif, _, gifar = gif_and_jar(self.tmp.name)
        self.assertVerdict("gifar", gif, 0)
        with Image.open(gifar) as image:
            self.assertEqual(image.format, "GIF")
        self.assertVerdict("gifar", gifar, 1)

if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main(verbosity=2)
