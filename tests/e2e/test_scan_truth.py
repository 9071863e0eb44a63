"""A scan never tells the agent it scanned, cleaned or completed what it did
not: the staged wox_am over a small tree of copies of the standard test file,
driven as the agent drives it (command socket, listener on
"event_socket_am").

The middle of a scan is made on purpose: a copy of the test module listens
for the per-file scan request ahead of the on-access module and holds the
first request (a slow file) until the test releases it or the daemon stops;
with one scan worker the walk waits behind it.

A daemon running as another user is played by the daemon without the
capabilities that let root read any file (setpriv drops CAP_DAC_OVERRIDE and
CAP_DAC_READ_SEARCH from its bounding set): a mode-000 file is as unreadable
to it as to another user.
"""

import io
import os
import re
import shutil
import signal
import subprocess
import xml.etree.ElementTree as ElementTree
import zipfile

from e2e_support import manual_scan_vm_body, update_engine
from test_agent_events import Listener
from test_config_store import ConfigStore, global_body
from wox_am_harness import PATIENCE, WOX_AM, no_core_files, use_test_modules, wait_until

VM = b"vm-truth-e2e"
LONG_VM = b"4b4c2d0e-5f6a-4b7c-8d9e-0f1a2b3c4d5e"  # 36 characters, as the agent's ids are
# The well-known text, put together at run time.
TEST_FILE = (r"X5O!P%@AP[4\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*").encode()
PATTERN = "brx$vpn.001"  # the engine's shipped demo pattern: it detects the test file
PASS, DELETE = 1, 2  # the agent's action codes
HOOK = 0x600500
END_CODES = (b"9002|", b"9003|", b"9006|", b"9007|", b"9008|")


def unescape(text):
    """The bytes of an agent path: "\\\\" and "\\ooo" read back."""
    data = text.encode("utf-8")
    return re.sub(rb"\\(\\|[0-3][0-7]{2})", lambda m: b"\\" if m.group(1) == b"\\" else bytes([int(m.group(1), 8)]),
                  data)


class ScanTruthCase(ConfigStore):
    """The daemon, the agent's listener, the slow file and the tree of the
    scan tests; the tests are in the classes below it."""
    # Reuses the configuration store's daemon set-up; its own tests run there.
    test_stored_configuration_is_applied_again_after_a_restart = None
    test_bad_bodies_and_kill_during_storing_leave_the_last_good_files = None

    def setUp(self):
        super().setUp()
        self.reached = self.scratch.path("hold_reached")
        self.release = self.scratch.path("hold_release")
        self.prefix = None
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        self.am = Listener(self.scratch.path("event_socket_am"), "am")
        self.addCleanup(self.am.close)

    def use_hook(self, hold, release_on=None, shipped_args=None, kernel_hook_args="", more=None):
        """The test modules of the configuration store, plus the slow file.
        release_on: (event code, dispatch mode): the held request goes on
        when that event reaches the hook (ahead of every other listener)
        while it is held, and has been through its listeners before the
        event goes on to them. shipped_args: arguments of shipped modules
        (use_test_modules). kernel_hook_args: more of the played kernel
        hook's arguments. more: more played modules (id: argument string)."""
        rows = "0x119005/1/0" + (";0x%x/0/%d" % release_on if release_on else "")
        release = ",release_on=0x%x" % release_on[0] if release_on else ""
        use_test_modules(self, self.scratch, "zorb_truthe2e",
                         {0x600400: "log=%s,register=0x11900d/1/0;0x11900e/1/0" % self.calls,
                          0x332000: "log=%s%s" % (self.calls, kernel_hook_args),
                          HOOK: "register=%s,hold=%d,hold_reached=%s,hold_release=%s%s"
                                % (rows, hold, self.reached, self.release, release), **(more or {})},
                         mapping_dir=self.work,
                         shipped_args=shipped_args)

    def start_daemon(self, prefix=(), extra=()):
        starts = self.scratch.count("Change ZORB state ready done") + 1
        self.proc = subprocess.Popen(list(prefix) + [WOX_AM, "-n", "-d", self.work, "-g", self.scratch.dir] + list(extra),
                                     stdout=self.out, stderr=subprocess.STDOUT, preexec_fn=no_core_files)
        self.scratch.wait_log("Change ZORB state ready done", starts)
        wait_until(self.accepts, "the command socket to accept")
        c = self.client()
        # Brings the scan engine up; cloud reputation off, one scan worker.
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        return c

    def tree(self, names, mode=None):
        root = self.scratch.path("tree")
        os.makedirs(root, exist_ok=True)
        paths = []
        for name in names:
            path = os.path.join(os.fsencode(root), name)
            with open(path, "wb") as f:
                f.write(TEST_FILE)
            paths.append(path)
        return root, paths

    def detections(self, vm=VM):
        found = []
        for e in self.am.snapshot():
            if e["code"] == 2 and e["vm"].rstrip(b"\0") == vm:
                found.append(unescape(ElementTree.fromstring(e["body"]).get("infectedFilePath")))
        return found

    def end_lines(self, vm=VM):
        return [e["body"] for e in self.am.snapshot()
                if e["code"] == 1 and e["vm"].rstrip(b"\0") == vm and e["body"].startswith(END_CODES)]

    def wait_end(self, vm=VM):
        return wait_until(lambda: self.end_lines(vm), "the scan's end line")

    def assertTruthful(self, line, copies, vm=VM):
        """A complete scan (9002) found every copy."""
        if line.startswith(b"9002|"):
            # Detections travel apart from the end line: wait for them, bounded.
            try:
                wait_until(lambda: len(set(self.detections(vm))) >= len(copies), "every copy's detection", 30)
            except AssertionError:
                pass
            self.assertEqual(sorted(set(self.detections(vm))), sorted(copies), line)



class ScanTruth(ScanTruthCase):
    def test_stop_in_the_middle_of_a_scan_is_never_reported_complete(self):
        self.use_hook(hold=1)
        root, copies = self.tree([b"c%d.com" % i for i in range(6)])
        c = self.start_daemon()
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(root, DELETE), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=VM)[1], 0)
        wait_until(lambda: os.path.exists(self.reached), "the first file to be held")
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        lines = self.end_lines()
        self.assertEqual(len(lines), 1, self.am.snapshot())
        self.assertTruthful(lines[0], copies)
        # Terminated by the daemon's stop (9003, reason 13), not cancelled: no
        # agent asked; with the counters as they stood: the held file at least.
        fields = lines[0].split(b"|")
        self.assertEqual(fields[0], b"9003", lines[0])
        self.assertTrue(lines[0].endswith(b"terminated(reason=13,rc=0,task_alive=0)"), lines[0])
        self.assertGreaterEqual(int(fields[5]), 1, lines[0])
        self.assertLess(int(fields[5]), len(copies), lines[0])

    def test_engine_update_in_the_middle_of_a_scan_loses_no_copy(self):
        # Released once the new engine serves: the rest of the scan meets it.
        self.use_hook(hold=1)
        root, copies = self.tree([b"c%d.com" % i for i in range(6)])
        c = self.start_daemon()
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(root, DELETE), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=VM)[1], 0)
        wait_until(lambda: os.path.exists(self.reached), "the first file to be held")
        update_engine(self, lambda: c.ask(8, seq=4)[1])
        with open(self.release, "w"):
            pass
        line = self.wait_end()[0]
        self.assertTruthful(line, copies)
        self.assertTrue(line.startswith(b"9002|"), line)
        self.assertEqual(int(line.split(b"|")[5]), len(copies), line)
        wait_until(lambda: not any(os.path.exists(p) for p in copies), "every copy to be deleted")
        self.stop()

    def test_requests_7_12_13_with_a_36_character_id_act_on_the_task(self):
        self.use_hook(hold=1)
        root, copies = self.tree([b"c0.com", b"c1.com"])
        c = self.start_daemon()
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(root, DELETE), vm=LONG_VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=LONG_VM)[1], 0)
        wait_until(lambda: os.path.exists(self.reached), "the first file to be held")
        # 7: the status names the running scan.
        seq, result, _, body = c.ask(7, seq=4, vm=LONG_VM)
        self.assertEqual(result, 0)
        self.assertIn(b'scanStatus="1"', body)
        # 13: the running task's state is saved.
        self.assertEqual(c.ask(13, seq=5, vm=LONG_VM)[1], 0)
        state_file = os.path.join(self.guests, LONG_VM.decode(), "am", "wox_am.vmotion")
        self.assertTrue(os.path.exists(state_file))
        with open(self.release, "w"):
            pass
        line = self.wait_end(LONG_VM)[0]
        self.assertTruthful(line, copies, LONG_VM)
        # 12 reaches the full-scan module (no task left: answered after one pass).
        self.assertEqual(c.ask(12, seq=6, vm=LONG_VM)[1], 0)
        self.scratch.wait_log("full_scan_receive_event() - stop vm = 0")
        self.stop()

    def test_request_13_writes_nothing_through_a_planted_link_and_answers_the_failure(self):
        self.use_hook(hold=1)
        root, _ = self.tree([b"c0.com", b"c1.com"])
        outside = self.scratch.path("outside")
        outside_file = self.scratch.path("outside_state")
        with open(outside_file, "w") as f:
            f.write("kept\n")
        machines = [b"vm-dir-link", b"vm-file-link", b"vm-dir-at-file"]
        c = self.start_daemon()
        for seq, vm in enumerate(machines, start=2):
            self.assertEqual(c.ask(2, seq=seq, body=manual_scan_vm_body(root, PASS), vm=vm)[1], 0)
        # One worker: the first scan is held, the other two wait their turn.
        for seq, vm in enumerate(machines, start=10):
            self.assertEqual(c.ask(4, seq=seq, vm=vm)[1], 0)
        wait_until(lambda: os.path.exists(self.reached), "the first file to be held")

        def machine(vm, *rest):
            return os.path.join(self.guests, vm.decode(), *rest)
        # The machine's directory moved outside and a link put in its place,
        # a state file there already; a link at the state file; a directory
        # at the state file's path.
        os.rename(machine(machines[0]), outside)
        os.makedirs(os.path.join(outside, "am"), exist_ok=True)
        with open(os.path.join(outside, "am", "wox_am.vmotion"), "w") as f:
            f.write("kept\n")
        os.symlink(outside, machine(machines[0]))
        os.makedirs(machine(machines[1], "am"), exist_ok=True)
        os.symlink(outside_file, machine(machines[1], "am", "wox_am.vmotion"))
        os.makedirs(machine(machines[2], "am", "wox_am.vmotion"))

        def outside_now():
            with open(outside_file, "rb") as f:
                found = {outside_file: f.read()}
            for parent, dirs, files in os.walk(outside):
                for name in dirs:
                    found[os.path.join(parent, name)] = None
                for name in files:
                    with open(os.path.join(parent, name), "rb") as f:
                        found[os.path.join(parent, name)] = f.read()
            return found
        before = outside_now()
        for seq, vm in enumerate(machines, start=20):
            self.assertNotEqual(c.ask(13, seq=seq, vm=vm)[1], 0, vm)
        self.assertEqual(outside_now(), before)
        self.assertEqual(os.listdir(machine(machines[2], "am", "wox_am.vmotion")), [])
        # Each scan's clean-up removes its state file: never one outside.
        with open(self.release, "w"):
            pass
        for vm in machines:
            self.wait_end(vm)
        self.assertEqual(outside_now(), before)
        self.stop()

    def test_unreadable_file_under_another_user_is_counted_failed(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to drop the capabilities that read any file")
        self.use_hook(hold=0)
        root, copies = self.tree([b"c0.com", b"c1.com", b"locked.com"])
        os.chmod(copies[2], 0)
        # -v 6: the full-scan module's level-5 line carries the three counters.
        c = self.start_daemon(prefix=["setpriv", "--bounding-set=-dac_override,-dac_read_search"], extra=["-v", "6"])
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(root, PASS), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=VM)[1], 0)
        line = self.wait_end()[0]
        # Three files, two found, one failed (the locked one).
        self.assertEqual(int(line.split(b"|")[5]), 3, line)
        self.scratch.wait_log("send_zorb_event_sync(STOP_ODS) ok: 3,2,1")
        wait_until(lambda: len(set(self.detections())) >= 2, "the readable copies' detections")
        self.assertEqual(sorted(set(self.detections())), sorted(copies[:2]))
        self.stop()

    def test_dotted_and_bare_extensions_scan_the_same_files_and_paths_map_back(self):
        self.use_hook(hold=0)
        # Two names that differ only in a literal backslash and the byte it spells.
        root, copies = self.tree([b"x.com", b"Y.COM", b"e.SH", b"w.sh", b"z.txt", b"\xff\xfe-latin.com",
                                  b"amb\\377.com", b"amb\xff.com"])
        selected = [p for p in copies if not p.endswith(b".txt")]
        c = self.start_daemon()
        runs = {b"vm-dotted": ".com,sh", b"vm-bare": "com,.SH"}
        seq = 2
        for vm, items in runs.items():
            self.assertEqual(c.ask(2, seq=seq, body=manual_scan_vm_body(root, PASS, items), vm=vm)[1], 0)
            self.assertEqual(c.ask(4, seq=seq + 1, vm=vm)[1], 0)
            line = self.wait_end(vm)[0]
            self.assertTrue(line.startswith(b"9002|"), line)
            self.assertEqual(int(line.split(b"|")[5]), len(selected), line)
            # One event per file: two names read back as one show at once.
            wait_until(lambda: len(self.detections(vm)) >= len(selected), "the detections of " + vm.decode())
            # Every event path names its file and no other, the ones that are not UTF-8 too.
            self.assertEqual(sorted(self.detections(vm)), sorted(selected), vm)
            seq += 2
        self.stop()

    def test_directory_exclusions_hold_under_directories_whose_names_hold_a_colon(self):
        # Time-stamped backup folders hold ':' in their names: an excluded one,
        # and one above an excluded "*" segment, keep their files untouched
        # while their neighbours are found and deleted.
        self.use_hook(hold=0)
        root = self.scratch.path("tree")
        for sub in ("w:3", "w:4", "t:2/deep", "t:2/shallow"):
            os.makedirs(os.path.join(root, sub))
        root, copies = self.tree([b"w:3/a.com", b"t:2/deep/a.com", b"w:4/a.com", b"t:2/a.com",
                                  b"t:2/shallow/a.com"])
        excluded, scanned = copies[:2], copies[2:]
        c = self.start_daemon()
        body = manual_scan_vm_body(root, DELETE, excluded_dirs="%s/w:3/*,%s/*/deep/*" % (root, root))
        self.assertEqual(c.ask(2, seq=2, body=body, vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=VM)[1], 0)
        line = self.wait_end()[0]
        self.assertTrue(line.startswith(b"9002|"), line)
        wait_until(lambda: len(self.detections()) >= len(scanned), "the neighbours' detections")
        # Every file walked, the neighbours alone found.
        self.assertEqual([int(n) for n in line.split(b"|")[5:7]], [len(copies), len(scanned)], line)
        self.assertEqual(sorted(self.detections()), sorted(scanned))
        for path in scanned:
            wait_until(lambda: not os.path.exists(path), "%r to be deleted" % path)
        for path in excluded:
            with open(path, "rb") as f:
                self.assertEqual(f.read(), TEST_FILE, path)
        self.stop()


def zip_of(members, compression=zipfile.ZIP_STORED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        for name, data in members:
            z.writestr(name, data)
    return out.getvalue()


# The size of compressed scanning's profile: absent, and the texts sent for it.
SIZE_ROWS = (None, "0", "-1", "1")
# A member above 1 MiB: the test file after 2 MiB of filler.
BIG_MEMBER = b"\0" * (2 << 20) + TEST_FILE


class CompressedSizeLimits(ScanTruthCase):
    """A manual scan with compressed scanning on over a tree holding a ZIP
    (the test file deflated as inner/x.com beside an innocent member) and
    one plain file: whatever size the profile gives, absent or 0 included,
    the member is opened and its detection reported."""

    def sample(self, member):
        root = self.scratch.path("tree")
        os.makedirs(root, exist_ok=True)
        archive = os.path.join(root, "a.zip")
        with open(archive, "wb") as f:
            f.write(zip_of([("inner/x.com", member), ("notes.txt", b"an innocent member\n" * 8)], zipfile.ZIP_DEFLATED))
        with open(os.path.join(root, "plain.txt"), "wb") as f:
            f.write(b"an innocent plain file\n")
        return root, archive

    def profile(self, tree, size):
        body = manual_scan_vm_body(tree, PASS).decode()
        extra = 'scanCompressed="1" scanCompressedLayer="2"'
        if size is not None:
            extra += ' scanCompressedSmaller="%s"' % size
        return body.replace('scanAction="2"', 'scanAction="2" ' + extra, 1).encode()

    def scan(self, c, seq, tree, size):
        """One manual scan under the profile of `size`: its end line and the
        detections it reported."""
        ends, before = len(self.end_lines()), len(self.detections())
        self.assertEqual(c.ask(2, seq=seq, body=self.profile(tree, size), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=seq + 1, vm=VM)[1], 0)
        end = wait_until(lambda: self.end_lines()[ends:], "the scan's end line")[0]
        infected = int(end.split(b"|")[6]) if end.startswith(b"9002|") else 0
        # Detections travel apart from the end line.
        wait_until(lambda: len(self.detections()) - before >= infected, "the scan's detections", 30)
        return end, self.detections()[before:]

    def assertMemberFound(self, end, found, archive, size):
        self.assertTrue(end.startswith(b"9002|") and end.endswith(b"|2|1"), (size, end))
        self.assertEqual(len(found), 1, (size, found))
        self.assertTrue(found[0].startswith(os.fsencode(archive)) and b"inner/x.com" in found[0], (size, found))

    def test_each_size_from_a_fresh_daemon(self):
        self.use_hook(hold=0)
        tree, archive = self.sample(TEST_FILE)
        for size in SIZE_ROWS:
            with self.subTest(size=size):
                c = self.start_daemon()
                try:
                    end, found = self.scan(c, 2, tree, size)
                    self.assertMemberFound(end, found, archive, size)
                finally:
                    self.stop()

    def test_every_size_one_after_another_in_one_daemon(self):
        self.use_hook(hold=0)
        tree, archive = self.sample(TEST_FILE)
        c = self.start_daemon()
        seq = 2
        for size in SIZE_ROWS + tuple(reversed(SIZE_ROWS)):
            with self.subTest(size=size):
                end, found = self.scan(c, seq, tree, size)
                self.assertMemberFound(end, found, archive, size)
            seq += 2
        # A size the administrator chose leaves a larger member out (the
        # unscannable road); a refused size after it does not keep that
        # limit: the engine's default is in force again.
        tree, archive = self.sample(BIG_MEMBER)
        end, found = self.scan(c, seq, tree, "1")
        self.assertTrue(end.startswith(b"9002|"), end)
        self.assertEqual([f for f in found if b"inner/x.com" in f], [], end)
        for n, size in enumerate(("-1", None, "0")):
            with self.subTest(size=size, member="2 MiB"):
                end, found = self.scan(c, seq + 2 + 2 * n, tree, size)
                self.assertMemberFound(end, found, archive, size)
        self.stop()


# File names built to break a record's XML: markup, backslashes and the escapes
# they spell, bytes that are not UTF-8, and characters XML cannot carry.
HOSTILE_NAMES = [b"ctl\x01\x02\x1f\x7f.com", b"back\\slash.com", b"amb\\377.com", b"amb\xff.com", b"new\nline.com",
                 b"tab\tand\rreturn.com", b'quote"amp&lt<gt>.com', b"apos'semi;.com", b" spaced out .com",
                 b"-dash.com", b"caf\xc3\xa9 \xe2\x82\xac.com", b"\xed\xa0\x80surrogate.com", b"overlong\xc0\xaf.com",
                 b"pct%41%00.com", b"del\x7f.com", b"nul\\000esc.com"]
XML_REFUSED_NAMES = [b"esc\x1b[31mred.com", b"vt\x0b.com", b"ff\x0c.com", b"fffe\xef\xbf\xbe.com",
                     b"ffff\xef\xbf\xbf.com", b"\x1b\x0b\x0c.com", b"mix\\\x1b\xef\xbf\xbe.com",
                     b"\xef\xbf\xbf\x0c\\033.com"]
ARCHIVE_MEMBER = "ctl\x01name.com"
NOT_SENT = ("[AMEVENTIPC] Could not send event", "the record cannot be printed as XML")


class HostileNames(ScanTruthCase):
    def test_every_detection_of_a_hostile_name_reaches_the_agent_and_names_its_file(self):
        self.use_hook(hold=0)
        rows = [(b"vm-hostile", [(n, TEST_FILE) for n in HOSTILE_NAMES]),
                (b"vm-xml-refused", [(n, TEST_FILE) for n in XML_REFUSED_NAMES]),
                (b"vm-archive-member", [(b"ctl.zip", zip_of([(ARCHIVE_MEMBER, TEST_FILE)]))])]
        c = self.start_daemon()
        seq = 2
        for vm, files in rows:
            with self.subTest(vm=vm):
                root = os.path.join(os.fsencode(self.scratch.path("tree")), vm)
                os.makedirs(root)
                for name, data in files:
                    with open(os.path.join(root, name), "wb") as f:
                        f.write(data)
                body = manual_scan_vm_body(root.decode("utf-8"), PASS).replace(
                    b'scanAction="2"', b'scanAction="2" scanCompressed="true" scanCompressedLayer="5" '
                    b'scanCompressedSmaller="10" scanCompressedNumberOfFiles="100"')
                self.assertEqual(c.ask(2, seq=seq, body=body, vm=vm)[1], 0)
                self.assertEqual(c.ask(4, seq=seq + 1, vm=vm)[1], 0)
                seq += 2
                line = self.wait_end(vm)[0]
                self.assertTrue(line.startswith(b"9002|"), line)
                self.assertEqual([int(n) for n in line.split(b"|")[5:7]], [len(files), len(files)], line)
                # Each detection a document an independent parser reads,
                # whose path reads back to the file's exact name.
                # Findings reach the agent ahead of their end line: one not sent is
                # already in the log.
                wait_until(lambda: len(self.detections(vm)) >= len(files) or
                           any(t in self.scratch.log_text() for t in NOT_SENT), "every detection of " + vm.decode())
                found = self.detections(vm)
                if vm == b"vm-archive-member":
                    self.assertEqual(found, [os.path.join(root, b"ctl.zip(" + ARCHIVE_MEMBER.encode() + b")")])
                else:
                    self.assertEqual(sorted(found), sorted(os.path.join(root, n) for n, _ in files))
        self.stop()
        self.assertIn("[AMEVENTIPC] 0 events not sent since start", self.scratch.log_text())
