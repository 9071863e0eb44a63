"""The daemon's own files hold no detected bytes in plain form, through the
staged wox_am driven as the agent drives it (command socket, listener on
"event_socket_am"):

- the compiled pattern cache written beside the pattern files, after a load
  of plain-literal, any-byte ("??") and gap signatures: a scan of the whole
  working directory finds only what was planted there, never the cache, and
  a scan of the whole scratch (working directory, logs) after the planted
  files were deleted finds nothing at all;
- the copies a clean makes: the daemon is killed with SIGKILL while the copy
  of a large detected file exists (in the daemon's temporary directory, or
  beside the user's file where the cleaned copy replaces it), and after a
  restart no copy is left anywhere and the user's file is either as it was
  or cleaned.
"""

import os
import shutil
import time
import xml.etree.ElementTree as ElementTree

from e2e_support import manual_scan_vm_body
from test_engine_patterns import read, sealed_pattern, write_pattern
from test_scan_truth import END_CODES, unescape
from test_agent_events import Listener
from test_config_store import ConfigStore, global_body
from wox_am_harness import PATIENCE, wait_until

VM = b"vm-own-files-e2e"
DELETE, QUARANTINE, CLEAN = 2, 3, 4  # the agent's action codes
# The well-known text, put together at run time.
TEST_FILE = (r"X5O!P%@AP[4\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*").encode()
DEMO_PATTERN = "brx$vpn.001"  # the engine's shipped demo pattern: it detects and cleans the test file
CACHE = "brx$vpn.hsdb"

# Byte runs of the signatures below; none may stand in a file the daemon
# writes.
LITERAL = b"PLAIN-LITERAL-SIGNATURE-OF-THE-TEST"
WILD = (b"ANY-BYTE-SIGNATURE-HEAD", b"ANY-BYTE-SIGNATURE-TAIL")
GAP = (b"GAPPED-SIGNATURE-HEAD", b"GAPPED-SIGNATURE-TAIL")
PIECES = (TEST_FILE, LITERAL) + WILD + GAP
SAMPLES = {"literal.bin": b"<" + LITERAL + b">",
           "wild.bin": WILD[0] + b"::" + WILD[1],
           "gap.bin": GAP[0] + b"-" * 30 + GAP[1],
           "test-file.com": TEST_FILE}


def mixed_pattern():
    return sealed_pattern(100200, [
        "Eicar_test_file 0 0 clean " + TEST_FILE.hex(),
        "Plain_literal 0 0 clean " + LITERAL.hex(),
        "Any_byte 0 0 clean %s ?? ?? %s" % (WILD[0].hex(), WILD[1].hex()),
        "Gapped 0 0 clean %s {0-40} %s" % (GAP[0].hex(), GAP[1].hex())])


def files_holding(top, pieces):
    """Every regular file under top that holds one of the byte runs."""
    found = []
    for root, _, names in os.walk(top):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(p in data for p in pieces):
                found.append(path)
    return found


class OwnFilesCase(ConfigStore):
    # Reuses the configuration store's daemon set-up; its own tests run there.
    test_stored_configuration_is_applied_again_after_a_restart = None
    test_bad_bodies_and_kill_during_storing_leave_the_last_good_files = None

    def setUp(self):
        super().setUp()
        self.am = Listener(self.scratch.path("event_socket_am"), "am")
        self.addCleanup(self.am.close)

    def start_engine(self):
        self.start()
        c = self.client()
        # Brings the scan engine up; cloud reputation off.
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        return c

    def detections(self):
        return [unescape(ElementTree.fromstring(e["body"]).get("infectedFilePath")).decode()
                for e in self.am.snapshot() if e["code"] == 2 and e["vm"].rstrip(b"\0") == VM]

    def end_lines(self):
        return [e for e in self.am.snapshot()
                if e["code"] == 1 and e["vm"].rstrip(b"\0") == VM and e["body"].startswith(END_CODES)]

    def scan(self, c, seq, tree, action):
        """Runs a manual scan of tree to its end; the paths it detected."""
        ends = len(self.end_lines())
        before = len(self.detections())
        self.assertEqual(c.ask(2, seq=seq, body=manual_scan_vm_body(tree, action), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=seq + 1, vm=VM)[1], 0)
        wait_until(lambda: len(self.end_lines()) > ends, "the scan's end line")
        end = self.end_lines()[-1]["body"]
        self.assertTrue(end.startswith(b"9002|"), end)
        return self.detections()[before:]


class OwnFiles(OwnFilesCase):
    def test_scan_of_the_working_directory_never_finds_the_pattern_cache(self):
        write_pattern(self.work, "brx$vpn.002", mixed_pattern())
        planted = os.path.join(self.work, "planted")
        os.mkdir(planted)
        for name, data in SAMPLES.items():
            with open(os.path.join(planted, name), "wb") as f:
                f.write(data)
        c = self.start_engine()
        info = os.path.join(self.work, "pattern.info")
        wait_until(lambda: read(info) == "brx$vpn.brx$vpn.002\n", "the mixed pattern to load")
        cache = os.path.join(self.work, CACHE)
        self.assertTrue(os.path.exists(cache))
        with open(cache, "rb") as f:
            cached = f.read()

        # Whatever an intruder plants in the working directory is found and
        # acted on; the daemon's own files are not.
        found = self.scan(c, 2, self.work, DELETE)
        self.assertEqual(sorted(found), sorted(os.path.join(planted, n) for n in SAMPLES))
        wait_until(lambda: not os.listdir(planted), "the planted files to be deleted")
        with open(cache, "rb") as f:
            self.assertEqual(f.read(), cached, "the cache stays as it was")
        for piece in PIECES:
            self.assertFalse(piece in cached, piece)

        # No file of the daemon's, its logs included, shows a detected byte
        # run, and a scan of all of them finds nothing to act on.
        self.assertEqual(files_holding(self.scratch.dir, PIECES), [])
        self.assertEqual(self.scan(c, 4, self.scratch.dir, QUARANTINE), [])
        self.assertTrue(os.path.exists(cache))
        self.stop()


class CleanKill(OwnFilesCase):
    """The kill -9 rows of a clean."""

    BIG = 40 << 20

    def daemon_fd_links(self):
        links = []
        fd_dir = "/proc/%d/fd" % self.proc.pid
        try:
            names = os.listdir(fd_dir)
        except OSError:
            return links
        for name in names:
            try:
                links.append(os.readlink(os.path.join(fd_dir, name)))
            except OSError:
                pass
        return links

    def copy_in(self, directory, user_file):
        """A copy in directory, named or not: an entry other than the user's
        file, or a descriptor of the daemon on a file there that is not the
        user's (an unnamed file reads "<dir>/#<inode> (deleted)")."""
        try:
            if [n for n in os.listdir(directory) if os.path.join(directory, n) != user_file]:
                return True
        except OSError:
            pass
        prefix = directory.rstrip("/") + "/"
        return any(link.startswith(prefix) and not link.startswith(user_file) for link in self.daemon_fd_links())

    def kill_when_copied(self, where):
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], DEMO_PATTERN), self.work)
        tree = self.scratch.path("tree")
        os.mkdir(tree)
        user_file = os.path.join(tree, "big.com")
        filler = b"\n" + b"clean filler line\n" * (self.BIG // 18)
        original = TEST_FILE + filler
        with open(user_file, "wb") as f:
            f.write(original)
        c = self.start_engine()
        temp_dir = os.path.join(self.work, "tolvi", "tmp")
        directory = temp_dir if where == "temporary directory" else tree
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(tree, CLEAN), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=VM)[1], 0)
        # Polled without a pause: the copy lives for a fraction of a second.
        deadline = time.monotonic() + PATIENCE
        while not self.copy_in(directory, user_file):
            self.assertLess(time.monotonic(), deadline, "no copy ever appeared in " + directory)
            self.assertIsNone(self.proc.poll(), "the daemon ended")
        self.proc.kill()
        self.proc.wait()

        def check(when):
            self.assertEqual(files_holding(temp_dir, (TEST_FILE,)), [], when)
            self.assertEqual(os.listdir(tree), ["big.com"], when + ": nothing beside the user's file")
            with open(user_file, "rb") as f:
                data = f.read()
            self.assertIn(data, (original, filler), when + ": the user's file is whole, cleaned or not")
        check("killed")
        self.start_engine()
        check("restarted")
        self.assertEqual(os.listdir(temp_dir), [], "nothing left in the temporary directory")
        self.stop()

    def test_killed_while_the_copy_for_the_engine_exists(self):
        self.kill_when_copied("temporary directory")

    def test_killed_while_the_cleaned_copy_is_written_beside_the_file(self):
        self.kill_when_copied("beside the user's file")
