#!/usr/bin/python3
"""Data types, server-script and GIF-signature verdicts on real files, through the probe.

Files typed as the engine would (18 or 117, no extension) must get the type
their first 4096 bytes call for, judged here with Python's own view of the
bytes: postgresql-doc-15 pages -1,15 (XHTML document type); python3.11-doc
pages -1,12 when an <svg tag is among those bytes, else 28,1; Adwaita SVG
icons -1,12; XML files that xmllint accepts, that begin with <?xml and hold
no <svg, <xsl:stylesheet or XHTML document type there, -1,10; CSV files of two
or more rows and columns written by the csv module, -1,16. Each file, cut at
its last line end before 2000 bytes, must get its cut's type as UTF-8, as
UTF-16LE and UTF-16BE with a mark (iconv), and, for ASCII-only HTML, also
without a mark.

Every .php file of php-pear holding <?php must give 6 from the server-script
scanner. A Pillow GIF with a jar appended by zip -A gives 1 from the GIF
signature check, the jar alone 0, each reading no more than 6 bytes at read
sizes 1, 4 and 6.

Large packages are sampled (a bounded number of files, printed seed; set
DTYPE_SEED to repeat a run). Usage: dtype_reference_test.py PATH_TO_sapscan_probe
"""
import csv
import glob
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

from reference_files import gif_and_jar

PROBE = None
SAMPLE = 25
HEAD = 4096
CUT = 2000
SEED = int(os.environ.get("DTYPE_SEED", random.randrange(1 << 30)))
print(f"dtype_reference_test: seed {SEED} (DTYPE_SEED={SEED} repeats this run)", file=sys.stderr)

XHTML = re.compile(rb'<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML', re.I)
SVG = re.compile(rb"<svg(?![A-Za-z0-9])", re.I)
XSL = re.compile(rb"<xsl:stylesheet(?![A-Za-z0-9])", re.I)
XML_TYPE = (-1, 10)
SVG_TYPE = (-1, 12)
XHTML_TYPE = (-1, 15)
CSV_TYPE = (-1, 16)
HTML_TYPE = (28, 1)


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, **kwargs).stdout


def probe(entry, paths, *options):
    """One dict per path: the probe's key=value output."""
    out = run(PROBE, *options, entry, *paths).decode().splitlines()
    return [{k: int(v) for k, v in (item.split("=") for item in line.split())} for line in out]


def sample(pattern, rng, count=SAMPLE):
    files = sorted(glob.glob(pattern, recursive=True))
    return rng.sample(files, min(count, len(files)))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def cut(data):
    """The bytes up to the last line end before CUT bytes."""
    end = data.rfind(b"\n", 0, CUT)
    return data[: end + 1] if end >= 0 else data[:CUT]


def iconv(data, target):
    return run("iconv", "-f", "UTF-8", "-t", target, input=data)


def html_type(head):
    """A page's type: the document type, an svg element, an XML declaration
    (a page cut right after it), else HTML."""
    if XHTML.search(head):
        return XHTML_TYPE
    if SVG.search(head):
        return SVG_TYPE
    return XML_TYPE if head.startswith(b"<?xml") else HTML_TYPE


class DtypeReference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="dtype_reference_")
        cls.rng = random.Random(SEED)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def assertTypes(self, cases, engine_types=(18, 117)):
        """cases: (label, path, expected (type, subtype))."""
        for engine_type in engine_types:
            got = probe("dtype", [p for _, p, _ in cases], "--type", str(engine_type), "--subtype", "-1")
            for (label, _, expect), result in zip(cases, got):
                self.assertEqual((result["type"], result["subtype"]), expect,
                                 f"{label} typed {engine_type} (seed {SEED})")

    def check_files(self, files, expect_of, ascii_html=False):
        """Each file whole, and its cut in every encoding."""
        cases = []
        for index, path in enumerate(files):
            data = read_bytes(path)
            cases.append((path, path, expect_of(data[:HEAD])))
            short = cut(data)
            expect = expect_of(short)
            variants = {
                "utf-8": short,
                "utf-16le": b"\xff\xfe" + iconv(short, "UTF-16LE"),
                "utf-16be": b"\xfe\xff" + iconv(short, "UTF-16BE"),
            }
            if ascii_html and short.isascii():
                variants["utf-16le, no mark"] = iconv(short, "UTF-16LE")
                variants["utf-16be, no mark"] = iconv(short, "UTF-16BE")
            for name, variant in variants.items():
                cut_path = self.path(f"{len(cases)}-{index}")
                with open(cut_path, "wb") as f:
                    f.write(variant)
                cases.append((f"{path} cut, {name}", cut_path, expect))
        self.assertTypes(cases)
        return cases

    def test_postgresql_pages(self):
        files = sample("/usr/share/doc/postgresql-doc-15/html/*.html", self.rng)
        self.assertTrue(files, "postgresql-doc-15 is not installed")
        for path in files:
            self.assertTrue(XHTML.search(read_bytes(path)[:HEAD]), path)
        self.check_files(files, html_type, ascii_html=True)

    def test_python_pages(self):
        root = "/usr/share/doc/python3.11/html"
        files = sample(root + "/**/*.html", self.rng) + [root + "/search.html"]
        self.assertTrue(os.path.exists(files[-1]), "python3.11-doc is not installed")
        self.assertFalse(SVG.search(read_bytes(files[-1])[:HEAD]))
        self.check_files(files, html_type, ascii_html=True)

    def test_adwaita_icons(self):
        files = sample("/usr/share/icons/Adwaita/**/*.svg", self.rng)
        self.assertTrue(files, "adwaita-icon-theme is not installed")
        for path in files:
            self.assertTrue(SVG.search(read_bytes(path)[:HEAD]), path)
        self.check_files(files, lambda head: SVG_TYPE)

    def test_xml_files(self):
        candidates = sorted(glob.glob("/usr/share/**/*.xml", recursive=True))
        self.rng.shuffle(candidates)
        files = []
        for path in candidates:
            if len(files) == SAMPLE:
                break
            try:
                data = read_bytes(path)
            except OSError:
                continue
            head = data[:HEAD]
            if not data.startswith(b"<?xml") or SVG.search(head) or XSL.search(head) or XHTML.search(head):
                continue
            if subprocess.run(["xmllint", "--noout", "--nonet", path], capture_output=True).returncode != 0:
                continue
            files.append(path)
        self.assertGreaterEqual(len(files), 5, "too few XML files found")
        self.check_files(files, lambda head: XML_TYPE)

    def test_csv_written_by_the_csv_module(self):
        words = ["alpha", "beta", "gamma 7", "12.5", "-3", "x y", "a,b", 'say "hi"', "", "2024-01-02", "naïve"]
        files = []
        for index in range(12):
            rows = self.rng.randint(2, 30)
            columns = self.rng.randint(2, 6)
            delimiter = self.rng.choice([",", ";", "\t"])
            path = self.path(f"table{index}.csv")
            with open(path, "w", newline="", encoding="utf-8") as f:
                writer = csv.writer(f, delimiter=delimiter)
                for _ in range(rows):
                    writer.writerow([self.rng.choice(words) for _ in range(columns)])
            with open(path, newline="", encoding="utf-8") as f:
                read = list(csv.reader(f, delimiter=delimiter))
            self.assertEqual(len(read), rows)
            files.append(path)
        self.check_files(files, lambda head: CSV_TYPE)

    def test_php_pear_sources(self):
        files = [p for p in sorted(glob.glob("/usr/share/php/**/*.php", recursive=True)) if b"<?php" in read_bytes(p)]
        self.assertTrue(files, "php-pear is not installed")
        for path, result in zip(files, probe("asp", files)):
            self.assertEqual(result["verdict"], 6, path)

    def test_gif_with_a_jar_and_a_plain_jar(self):
        _, jar, gifar = gif_and_jar(self.tmp.name)
        for size in ("1", "4", "6"):
            for option in ("--read-unit", "--chunk"):
                for path, expect in ((gifar, 1), (jar, 0)):
                    result = probe("gifar-jar", [path], option, size)[0]
                    self.assertEqual(result["verdict"], expect, f"{path} {option} {size}")
                    self.assertLessEqual(result["highest"], 6, f"{path} {option} {size}")


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main(verbosity=2)
