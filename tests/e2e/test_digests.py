"""A detection reports the digests of the bytes on disk when it was scanned:
the staged wox_am driven as the agent drives it (command socket, listener on
"event_socket_am"), one detected file scanned by a manual scan, rewritten,
and scanned again by a new scan request, once for each kind of rewrite:

- the same size (other bytes, a later modification time);
- the same size with the modification time put back (os.utime), so only
  the change time tells the two apart;
- another size.

With action pass and file hashing on, every scan's detection event carries
the MD5, SHA-1 and SHA-256 of the bytes on disk. With action quarantine and
file hashing off, the SHA-1 that the quarantine takes for its record is the
one the detection event carries: it is checked against the bytes written and
against the bytes of the item in the quarantine store. Every digest is
computed here with hashlib.
"""

import hashlib
import os
import shutil
import xml.etree.ElementTree as ElementTree

from e2e_support import manual_scan_vm_body
from test_clean_truth import decrypt
from test_config_store import global_body
from test_own_files import OwnFilesCase
from test_scan_truth import END_CODES, PATTERN, TEST_FILE, unescape
from wox_am_harness import wait_until

VM = b"vm-digests-e2e"
PASS, QUARANTINE = 1, 3  # the agent's action codes
HASH_ALL = ('<FileHashSetting fileHashCalculationEnabled="true" fileHashTypeMD5Enabled="true" '
            'fileHashTypeSHA1Enabled="true" fileHashTypeSHA256Enabled="true" maxFileHashFileSizeMB="128"/>')


def content(tag, extra=0):
    """A detected file's bytes: the test file inside a line of its own, 74
    bytes for every tag of three digits (75 and more with extra)."""
    return b"<" + TEST_FILE + b">" + (b"%03d" % tag) + b"x" * extra + b"\n"


def same_size(path, previous, tag):
    """Other bytes of the same size; previous: the status of the file
    before it (unused)."""
    data = content(tag)
    with open(path, "wb") as f:
        f.write(data)
    return data


def same_size_time_put_back(path, previous, tag):
    """Same size, and the modification time of the file before it."""
    data = same_size(path, previous, tag)
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, previous.st_mtime_ns))
    return data


def size_change(path, previous, tag):
    data = content(tag, extra=1)
    with open(path, "wb") as f:
        f.write(data)
    return data


ROWS = [("same size", same_size), ("same size, modification time put back", same_size_time_put_back),
        ("size change", size_change)]


class Digests(OwnFilesCase):
    def setUp(self):
        super().setUp()
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        self.tree = self.scratch.path("tree")
        os.mkdir(self.tree)
        self.path = os.path.join(self.tree, "dropped.com")
        self.seq = 1

    def ask(self, c, code, **fields):
        self.seq += 1
        self.assertEqual(c.ask(code, seq=self.seq, **fields)[1], 0)

    def detections(self):
        return [ElementTree.fromstring(e["body"]).attrib for e in self.am.snapshot()
                if e["code"] == 2 and e["vm"].rstrip(b"\0") == VM]

    def end_lines(self):
        return [e["body"] for e in self.am.snapshot()
                if e["code"] == 1 and e["vm"].rstrip(b"\0") == VM and e["body"].startswith(END_CODES)]

    def start_configured(self, action, hashing):
        self.start()
        c = self.client()
        qtn = ('<QuarantineSetting maxQuarantinedSpaceMB="512" maxGuestQuarantinedSpaceMB="512" '
               'maxQuarantinedFileSizeBytes="10485760"/>')
        self.ask(c, 1, body=global_body(nubra="false").replace(b"</AmGlobalConfig>", qtn.encode() +
                                                              b"</AmGlobalConfig>"))
        body = manual_scan_vm_body(self.tree, action)
        if hashing:
            body = body.replace(b"</AmSecurityConfig>", HASH_ALL.encode() + b"</AmSecurityConfig>")
        self.ask(c, 2, body=body, vm=VM)
        return c

    def scan(self, c):
        """One complete manual scan (its own request) of the tree, which
        holds one detected file; that file's detection event."""
        ends, before = len(self.end_lines()), len(self.detections())
        self.ask(c, 4, vm=VM)
        end = wait_until(lambda: self.end_lines()[ends:], "the scan's end line")[0]
        self.assertTrue(end.startswith(b"9002|"), end)
        found = wait_until(lambda: self.detections()[before:], "the scan's detection")
        self.assertEqual(len(found), 1, found)
        self.assertEqual(unescape(found[0]["infectedFilePath"]), os.fsencode(self.path))
        return found[0]

    def scans(self, c, check):
        """The first content, then each row's rewrite, each scanned anew;
        check(row, bytes written, detection) after each scan."""
        data = same_size(self.path, None, 0)
        written = os.stat(self.path)
        check("first content", data, self.scan(c))
        for tag, (row, rewrite) in enumerate(ROWS, start=1):
            data = rewrite(self.path, written, tag)
            written = os.stat(self.path)
            check(row, data, self.scan(c))

    def test_every_scan_reports_the_digests_of_the_bytes_it_scanned(self):
        c = self.start_configured(PASS, hashing=True)

        def check(row, data, found):
            for attr, digest in (("fileMD5", hashlib.md5), ("fileSHA1", hashlib.sha1),
                                 ("fileSHA256", hashlib.sha256)):
                with self.subTest(row=row, digest=attr):
                    self.assertEqual(found.get(attr, "").upper(), digest(data).hexdigest().upper(), found)

        self.scans(c, check)
        self.stop()

    def test_a_quarantine_records_the_sha1_of_the_bytes_it_stored(self):
        # Hashing off: the SHA-1 in the event is the one the quarantine took.
        c = self.start_configured(QUARANTINE, hashing=False)
        store = os.path.join(self.guests, VM.decode(), "quarantined")
        kept = set()

        def check(row, data, found):
            items = {n for n in os.listdir(store) if n.endswith(".qtn")} - kept
            kept.update(items)
            with self.subTest(row=row):
                self.assertEqual(found.get("fileSHA1", "").upper(), hashlib.sha1(data).hexdigest().upper(), found)
                self.assertFalse(os.path.exists(self.path), "not quarantined")
                self.assertEqual(len(items), 1, items)
                path, stored = decrypt(os.path.join(store, items.pop()))
                self.assertEqual((path, stored), (self.path, data))

        self.scans(c, check)
        self.stop()
