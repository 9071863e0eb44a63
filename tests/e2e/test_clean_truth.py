"""A clean answers 0 only for a file that is clean afterwards: the staged
wox_am driven as the agent drives it (command socket, listener on
"event_socket_am"), a manual scan with action clean (second action
quarantine) over a tree of infected files, with compressed scanning off and
on, cloud reputation on (a stand-in server that answers every query
"malicious"), and the lists off (so the clean itself must take the digest
the cloud is asked about) and on (a list entry for one file's digest).

For every detection the agent receives: a file answered 0 scans clean
afterwards under the same configuration; a failed clean answers failure and
the second action runs (the file is in the quarantine store, or, for the
list entry whose second action is pass, stays as it was); every innocent
archive member survives byte for byte, at its path or in the store.
"""

import hashlib
import http.server
import io
import os
import re
import subprocess
import sys
import tarfile
import threading
import xml.etree.ElementTree as ElementTree
import zipfile

from e2e_support import make_immutable, make_mutable, manual_scan_vm_body
from test_agent_events import Listener
from test_config_store import ConfigStore
from test_scan_truth import END_CODES, TEST_FILE, unescape, zip_of
from wox_am_harness import PATIENCE, WOX_AM, no_core_files, wait_until

# The archive builders of the engine's own tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "brenx", "tests"))
from make_archive import ar as ar_of, ustar as tar_of, v7 as v7_tar_of  # noqa: E402

CLEAN = 4  # the agent's action code for clean (the second action is then quarantine)
DELETE = 2  # the agent's action code for delete
# The agent's action codes that say the file was acted on (delete, quarantine,
# clean), as against deny and pass.
ACTED_ON = ("2", "3", "4")
CLOUD_CUT = b"CLOUD-CHECKED-CLEANABLE-MARKER"
CLOUD_ONLY = b"CLOUD-CHECKED-UNCLEANABLE-MARKER"
LISTED = b"an innocent looking file whose digest is listed\n"
QTN_PASS = "pass:brenx-quarantine-2026"


def cloud_family():
    """With cloud reputation on, the engine's main family: the test file
    (cleanable) and two cloud-checked signatures."""
    body = "BRENX-PATTERN 1\nfamily nubra$oth.\nversion 100100\ntype 2 25 Test_Virus\n"
    body += "".join("sig %s\n" % s for s in (
        "Eicar_test_file 0 0 clean " + TEST_FILE.hex(),
        "Cloud_cleanable 0 0 clean,cloud " + CLOUD_CUT.hex(),
        "Cloud_only 0 0 cloud " + CLOUD_ONLY.hex()))
    return body + "checksum %s\n" % hashlib.sha256(body.encode()).hexdigest()


def commented_zip_of(members, comment):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for name, data in members:
            z.writestr(name, data)
        z.comment = comment
    return out.getvalue()


def ar_members(data):
    """name -> bytes of an ar archive; None when it does not read whole."""
    found, at = {}, 8
    while at < len(data):
        header = data[at:at + 60]
        if len(header) < 60 or header[58:60] != b"`\n" or not header[48:58].strip().isdigit():
            return None
        size = int(header[48:58])
        if at + 60 + size > len(data):
            return None
        found[header[:16].decode().strip().rstrip("/")] = data[at + 60:at + 60 + size]
        at += 60 + size + size % 2
    return found


def members_of(data):
    """name -> bytes of a tar, ZIP (also behind a stub, as ZIP readers find
    it) or ar archive's regular members (nested archives as one member);
    None when Python cannot read it."""
    try:
        if data[:2] == b"PK":
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                return {i.filename: z.read(i) for i in z.infolist()}
        if data[:8] == b"!<arch>\n":
            return ar_members(data)
        try:
            with tarfile.open(fileobj=io.BytesIO(data)) as t:
                return {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}
        except tarfile.TarError:
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                return {i.filename: z.read(i) for i in z.infolist()}
    except (tarfile.TarError, zipfile.BadZipFile, EOFError):
        return None


INNER = zip_of([("inner/test.com", TEST_FILE), ("inner/keep.txt", b"inner innocent member\n")])
MEMBERS = [("a.txt", b"alpha innocent\n" * 40), ("test.com", TEST_FILE), ("b.txt", b"bravo innocent\n" * 40)]
INNOCENTS = {"a.txt": b"alpha innocent\n" * 40, "b.txt": b"bravo innocent\n" * 40}
SFX_STUB = b"#!/bin/sh\nexec unzip -o \"$0\"\nexit 0\n"
SECOND_TAR = tar_of([("second.txt", b"an innocent member of the second part\n")])
ZIP_COMMENT = (b"an archive comment line " * 2709)[:65000]
TEXT_AFTER = b"text that follows the archive's members\n" * 4
# name -> (content, innocent members by archive path ("a/b" inside "a"), whether
# the clean can succeed with compressed scanning off, and on).
ROWS = {
    "plain.com": (b"head " + TEST_FILE + b" tail\n", {}, True, True),
    "backup.tar": (tar_of(MEMBERS), INNOCENTS, False, True),
    "backup.zip": (zip_of(MEMBERS), INNOCENTS, False, True),
    "nested.tar": (tar_of([("outer.txt", b"outer innocent member\n"), ("inner.zip", INNER)]),
                   {"outer.txt": b"outer innocent member\n", "inner.zip/inner/keep.txt": b"inner innocent member\n"},
                   False, True),
    # Containers the engine does not open as such are never cut: a ZIP behind
    # a script (found by its end record), and an ar archive; a tar without
    # the "ustar" magic is known by its header checksum and opened.
    "sfx.sh": (SFX_STUB + zip_of(MEMBERS), INNOCENTS, False, False),
    "v7.tar": (v7_tar_of(MEMBERS), INNOCENTS, False, True),
    "members.a": (ar_of(MEMBERS), INNOCENTS, False, False),
    # Bytes outside an archive's members: kept by a member-by-member clean
    # (OUTSIDE_KEPT), scanned as the archive's own (the test file after an
    # archive, in a ZIP that cannot be listed).
    "two_parts.tar": (tar_of(MEMBERS) + SECOND_TAR, INNOCENTS, False, True),
    "commented.zip": (commented_zip_of(MEMBERS, ZIP_COMMENT), INNOCENTS, False, True),
    "text_after.tar": (tar_of(MEMBERS) + TEXT_AFTER, INNOCENTS, False, True),
    "test_after.tar": (tar_of(list(INNOCENTS.items())) + TEST_FILE, INNOCENTS, False, False),
    "test_after.zip": (zip_of(list(INNOCENTS.items())) + TEST_FILE, INNOCENTS, False, False),
    "end_far.zip": (zip_of([("test.com", TEST_FILE)]) + TEXT_AFTER * (76000 // len(TEXT_AFTER)), {}, False, False),
    "cut_short.zip": (zip_of(MEMBERS)[:-120], {}, False, False),
    # A detected member and the test file in the archive's own bytes besides
    # (after it, in its comment): the member's clean leaves the file's own
    # detection, so the whole file's clean fails and it is quarantined as it was.
    "member_and_tail.zip": (zip_of(MEMBERS) + TEST_FILE, INNOCENTS, False, False),
    "member_and_tail.tar": (tar_of(MEMBERS) + TEST_FILE, INNOCENTS, False, False),
    "member_and_comment.zip": (commented_zip_of(MEMBERS, b"comment " + TEST_FILE), INNOCENTS, False, False),
    "cloud.bin": (b"left " + CLOUD_CUT + b" right\n", {}, True, True),
    "cloud_only.bin": (b"left " + CLOUD_ONLY + b" right\n", {}, False, False),
    "listed.bin": (LISTED, {}, False, False),
}
# Rows whose every detection event, a member's and the file's own, tells the
# whole file's failed clean and its quarantine.
WHOLE_FILE = ("member_and_tail.zip", "member_and_tail.tar", "member_and_comment.zip")
# name -> the bytes after its members a clean answered 0 still ends with.
OUTSIDE_KEPT = {"two_parts.tar": SECOND_TAR, "commented.zip": ZIP_COMMENT, "text_after.tar": TEXT_AFTER}


class CloudServer(http.server.ThreadingHTTPServer):
    """The cloud reputation stand-in: every digest is malicious ("1"), or,
    with query_error, every query answers that HTTP error while its status
    stays ok (a cloud whose service is down behind a live front)."""
    daemon_threads = True

    def __init__(self, query_error=None):
        self.queries = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                if "query?sha1=" in handler.path:
                    self.queries += 1
                    if query_error is not None:
                        handler.send_error(query_error)
                        return
                    body = b"1"
                elif handler.path.endswith("status"):
                    body = b"ok"
                else:
                    handler.send_error(404)
                    return
                handler.send_response(200)
                handler.send_header("Content-Length", str(len(body)))
                handler.end_headers()
                handler.wfile.write(body)

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)


def global_body(server_url):
    rule = ('<SuspiciousObjects><SuspiciousObject id="1" ruleName="LISTED_RULE" sha1="%s" detectedAction="%d" '
            'sourceType="1"/></SuspiciousObjects>' % (hashlib.sha1(LISTED).hexdigest().upper(), CLEAN))
    return ('<AmGlobalConfig hostName="clean-truth"><NubraSetting swiftorEnabled="true" swiftorServers="%s"/>'
            '<QuarantineSetting maxQuarantinedSpaceMB="512" maxGuestQuarantinedSpaceMB="512" '
            'maxQuarantinedFileSizeBytes="10485760"/>%s</AmGlobalConfig>' % (server_url, rule)).encode()


def vm_body(tree, compressed, lists, action=CLEAN):
    body = manual_scan_vm_body(tree, action).decode()
    body = body.replace('scanAction="2"', 'scanAction="2" scanCompressed="%s" scanCompressedLayer="5" '
                        'scanCompressedSmaller="10" scanCompressedNumberOfFiles="100"'
                        % ("true" if compressed else "false"))
    body = body.replace("</AmSecurityConfig>", '<LinkwardSetting soDetectionEnabled="%s"/></AmSecurityConfig>'
                        % ("true" if lists else "false"))
    return body.encode()


def decrypt(qtn):
    """The original path and bytes of a quarantined item."""
    plain = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-pbkdf2", "-pass", QTN_PASS, "-in", qtn],
                           check=True, capture_output=True, timeout=PATIENCE).stdout
    header, _, data = plain.partition(b"\n\n")
    path = re.search(rb"^path (.*)$", header, re.M).group(1)
    path = re.sub(rb"%([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), path)
    return path.decode(), data


class CleanTruth(ConfigStore):
    # Reuses the configuration store's daemon set-up; its own tests run there.
    test_stored_configuration_is_applied_again_after_a_restart = None
    test_bad_bodies_and_kill_during_storing_leave_the_last_good_files = None

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.work, "nubra$oth.001"), "w") as f:
            f.write(cloud_family())
        self.am = Listener(self.scratch.path("event_socket_am"), "am")
        self.addCleanup(self.am.close)
        self.cloud = CloudServer()
        threading.Thread(target=self.cloud.serve_forever, daemon=True).start()
        self.addCleanup(self.cloud.server_close)
        self.addCleanup(self.cloud.shutdown)

    def detections(self, vm):
        found = []
        for e in self.am.snapshot():
            if e["code"] == 2 and e["vm"].rstrip(b"\0") == vm:
                x = ElementTree.fromstring(e["body"])
                found.append((unescape(x.get("infectedFilePath")).decode(), x.attrib))
        return found

    def end_lines(self, vm):
        return [e["body"] for e in self.am.snapshot()
                if e["code"] == 1 and e["vm"].rstrip(b"\0") == vm and e["body"].startswith(END_CODES)]

    def scan(self, c, seq, vm, tree, compressed, lists, action=CLEAN):
        """One complete manual scan; the detections it reported, by path
        (the file's own detection event, else its first member's; every
        event of each file in self.events)."""
        ends, before = len(self.end_lines(vm)), len(self.detections(vm))
        self.assertEqual(c.ask(2, seq=seq, body=vm_body(tree, compressed, lists, action), vm=vm)[1], 0)
        self.assertEqual(c.ask(4, seq=seq + 1, vm=vm)[1], 0)
        end = wait_until(lambda: self.end_lines(vm)[ends:], "the scan's end line")[0]
        self.assertTrue(end.startswith(b"9002|"), end)
        infected = int(end.split(b"|")[6])
        # Detections travel apart from the end line.
        wait_until(lambda: len(self.detections(vm)) - before >= infected, "the scan's detections", 30)
        found, self.events = {}, {}
        for path, attrs in self.detections(vm)[before:]:
            top = next((p for p in ROWS if path == os.path.join(tree, p) or path.startswith(os.path.join(tree, p) + "(")),
                       path)
            self.events.setdefault(top, []).append((path, attrs))
            if path == os.path.join(tree, top):
                found[top] = attrs
            else:
                found.setdefault(top, attrs)
        return found

    def store(self, vm):
        """original path -> bytes of every quarantined item of the machine."""
        where = os.path.join(self.guests, vm.decode(), "quarantined")
        if not os.path.isdir(where):
            return {}
        return dict(decrypt(os.path.join(where, n)) for n in os.listdir(where) if n.endswith(".qtn"))

    def check_row(self, tree, name, attrs, stored, compressed):
        """Checks one row's answer and what became of its file."""
        data, innocents, off_ok, on_ok = ROWS[name]
        path = os.path.join(tree, name)
        why = "%s, compressed scanning %s: %s" % (name, "on" if compressed else "off", attrs)
        result1 = int(attrs.get("scanResultAction1", "0"))
        if on_ok if compressed else off_ok:
            self.assertEqual(result1, 0, why)
            with open(path, "rb") as f:
                kept = f.read()
            self.assertNotEqual(kept, data, why + ": answered cleaned, left as it was")
            if name in OUTSIDE_KEPT:
                self.assertTrue(kept.endswith(OUTSIDE_KEPT[name]), why + ": bytes outside the members dropped")
        else:
            self.assertNotEqual(result1, 0, why + ": answered cleaned")
            self.assertEqual(int(attrs.get("scanResultAction2", "-1")), 0, why + ": no second action")
            if name == "listed.bin":
                # A list entry's second action is pass: the file stays.
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data, why)
                return
            if name in WHOLE_FILE:
                self.assertIn(path, [p for p, _ in self.events[name]], why + ": no event of the file's own detection")
                for event_path, event in self.events[name]:
                    self.assertEqual((event.get("scanAction1"), event.get("scanAction2"), event.get("scanResultAction2")),
                                     ("4", "3", "0"), "%s: event of %s" % (why, event_path))
                    self.assertNotEqual(event.get("scanResultAction1"), "0", "%s: event of %s" % (why, event_path))
            self.assertFalse(os.path.exists(path), why + ": not quarantined")
            self.assertEqual(stored.get(path), data, why + ": not in the store as it was")
            kept = stored[path]
        members = members_of(kept) if innocents else {}
        for member, content in innocents.items():
            outer, _, inner = member.partition("/") if member.startswith("inner.zip/") else (member, "", "")
            self.assertIsNotNone(members, why + ": the archive no longer reads")
            got = members.get(outer)
            if inner:
                got = (members_of(got) or {}).get(inner) if got is not None else None
            self.assertEqual(got, content, why + ": innocent member %s lost or changed" % member)

    def check_pass(self, c, seq, compressed, lists):
        """One machine: its tree scanned with action clean, then again."""
        tag = "%s-%s" % ("on" if compressed else "off", "lists" if lists else "nolists")
        vm = b"vm-clean-truth-" + tag.encode()
        tree = self.scratch.path("tree-" + tag)
        os.mkdir(tree)
        rows = [name for name in ROWS if lists or name != "listed.bin"]
        for name in rows:
            with open(os.path.join(tree, name), "wb") as f:
                f.write(ROWS[name][0])
        found = self.scan(c, seq, vm, tree, compressed, lists)
        self.assertEqual(sorted(found), sorted(rows), found)
        stored = self.store(vm)
        for name in rows:
            with self.subTest(row=name, compressed=compressed, lists=lists):
                self.check_row(tree, name, found[name], stored, compressed)
        # Every file answered 0 scans clean under the same configuration.
        answered_clean = [name for name, attrs in found.items() if int(attrs.get("scanResultAction1", "0")) == 0]
        again = self.scan(c, seq + 2, vm, tree, compressed, lists)
        self.assertEqual(sorted(set(again) & set(answered_clean)), [], again)

    def test_a_clean_answers_0_only_for_a_file_that_is_clean(self):
        self.start()
        # Scan control opens the cloud plug-in by its path, so every build
        # loads it, the sanitizer's too.
        self.assertFalse("Nubra is not supporterd." in self.scratch.log_text(), "the cloud plug-in was not loaded")
        c = self.client()
        url = "http://127.0.0.1:%d/" % self.cloud.server_address[1]
        self.assertEqual(c.ask(1, seq=1, body=global_body(url))[1], 0)
        # Lists off: the clean must compute the digest the cloud is asked
        # about itself; lists on: a list-only detection besides.
        seq = 2
        for lists in (False, True):
            for compressed in (False, True):
                self.check_pass(c, seq, compressed, lists)
                seq += 4
        self.assertGreater(self.cloud.queries, 0, "the cloud-checked signatures were never asked about")
        self.stop()


class LongNames(CleanTruth):
    """Files named up to the longest name a directory entry takes (255
    bytes; 82 three-byte characters are 246), scanned with action clean
    (then quarantine), the test file inside text: each is answered cleaned
    and holds its text whole without the test file's bytes, under its own
    name, with nothing beside it."""
    test_a_clean_answers_0_only_for_a_file_that_is_clean = None

    def test_files_named_up_to_the_longest_name_are_cleaned(self):
        self.start()
        c = self.client()
        url = "http://127.0.0.1:%d/" % self.cloud.server_address[1]
        self.assertEqual(c.ask(1, seq=1, body=global_body(url))[1], 0)
        vm = b"vm-long-names"
        tree = self.scratch.path("long")
        os.mkdir(tree)
        names = ["n" * 9, "a" * 243, "b" * 244, "c" * 255, "\u6f22" * 82]
        self.assertEqual(len(names[-1].encode()), 246)
        text = b"text before the test bytes\n" + TEST_FILE + b"\ntext after them\n"
        for name in names:
            with open(os.path.join(tree, name), "wb") as f:
                f.write(text)
        found = self.scan(c, 2, vm, tree, False, False)
        for name in names:
            path = os.path.join(tree, name)
            with self.subTest(length=len(name.encode())):
                self.assertIn(path, found)
                self.assertEqual(int(found[path].get("scanResultAction1", "-1")), 0, found[path])
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), text.replace(TEST_FILE, b""))
        self.assertEqual(sorted(os.listdir(tree)), sorted(names), "something was left beside the files")
        self.assertEqual(self.store(vm), {}, "a file was quarantined")
        self.stop()


# Archives whose only detection is a member.
MEMBER_ONLY = ("backup.zip", "backup.tar", "nested.tar")
READ_ONLY_MOUNT = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" || exit 99; shift; exec "$@"'


def mount_refusal():
    """Why this host cannot give the daemon a private mount namespace with a
    read-only bind mount; None when it can."""
    try:
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", READ_ONLY_MOUNT, "sh",
                                "/tmp", "true"], capture_output=True, text=True, timeout=PATIENCE)
    except OSError as e:
        return "unshare cannot run: %s" % e
    if probe.returncode != 0:
        return "no private mount namespace with a read-only bind mount: %s" % probe.stderr.strip()
    return None


class UnwritableArchives(CleanTruth):
    """Member-only archives whose file cannot be written, on a read-only bind
    mount (as a read-only share, snapshot or image is) or made immutable,
    compressed scanning on, action delete and clean (then quarantine): the
    engine deletes or cleans the member in its copy, which can never replace
    the file. Every event tells what was done to the file: no event answers
    delete, clean or quarantine done (0) for a file that still holds the
    test file."""
    test_a_clean_answers_0_only_for_a_file_that_is_clean = None

    def tree_of(self, name):
        tree = self.scratch.path(name)
        os.mkdir(tree)
        for row in MEMBER_ONLY:
            with open(os.path.join(tree, row), "wb") as f:
                f.write(ROWS[row][0])
        return tree

    def start(self, read_only=None):
        """The daemon; with read_only, in a mount namespace of its own where
        that directory is a read-only bind mount (the namespace ends with
        the daemon)."""
        if read_only is None:
            return super().start()
        starts = self.scratch.count("Change ZORB state ready done") + 1
        self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", READ_ONLY_MOUNT,
                                      "sh", read_only, WOX_AM, "-n", "-d", self.work, "-g", self.scratch.dir],
                                     stdout=self.out, stderr=subprocess.STDOUT, preexec_fn=no_core_files)
        wait_until(lambda: self.proc.poll() is not None or self.scratch.count("Change ZORB state ready done") >= starts,
                   "the daemon to start in its mount namespace")
        self.assertIsNone(self.proc.poll(), "the read-only bind mount or the daemon failed")
        with open("/proc/%d/mountinfo" % self.proc.pid) as f:
            mounts = [line.split() for line in f]
        self.assertIn("ro", next(m[5].split(",") for m in mounts if m[4] == read_only), "the tree is not read-only")
        wait_until(self.accepts, "the command socket to accept")

    def check_answers(self, tree):
        """Scans the tree under delete, then under clean: every file as it
        was, nothing in the store, no event answering an action done."""
        c = self.client()
        url = "http://127.0.0.1:%d/" % self.cloud.server_address[1]
        self.assertEqual(c.ask(1, seq=1, body=global_body(url))[1], 0)
        seq = 2
        for action in (DELETE, CLEAN):
            vm = b"vm-unwritable-%d" % action
            found = self.scan(c, seq, vm, tree, True, False, action)
            seq += 2
            self.assertEqual(sorted(found), sorted(MEMBER_ONLY), found)
            for name in MEMBER_ONLY:
                with self.subTest(row=name, action=action):
                    with open(os.path.join(tree, name), "rb") as f:
                        self.assertEqual(f.read(), ROWS[name][0], "%s: the file changed" % name)
                    for event_path, event in self.events[name]:
                        why = "%s, action %d: event of %s: %s" % (name, action, event_path, event)
                        if event.get("scanResultAction1") == "0":
                            self.assertNotIn(event.get("scanAction1"), ACTED_ON, why)
                        elif event.get("scanResultAction2") == "0":
                            self.assertNotIn(event.get("scanAction2"), ACTED_ON, why)
            self.assertEqual(self.store(vm), {}, "a quarantine that could not remove the file keeps nothing")

    def test_read_only_mount(self):
        refusal = mount_refusal()
        if refusal:
            self.skipTest(refusal)
        tree = self.tree_of("read-only-tree")
        self.start(read_only=tree)
        self.check_answers(tree)
        self.stop()

    def test_immutable_files(self):
        tree = self.tree_of("immutable-tree")
        paths = [os.path.join(tree, name) for name in MEMBER_ONLY]
        self.addCleanup(make_mutable, paths)
        refusal = make_immutable(paths)
        if refusal:
            self.skipTest(refusal)
        self.start()
        self.check_answers(tree)
        self.stop()
