"""A share whose create never answers (a file system frozen for a snapshot,
a cloud mount whose create waits on an upload) while its reads do: the
memory file system (memory_fs.py --held-create), holding the test file and
plain files in a folder. The staged wox_am (a bound of 2 s) scans it,
reporting the digests of what it detects: the
probe of the share's clock waits on a create in the background and is
never waited for, so each scan of the share ends complete (9002) with every
file read and the test file detected, a second scan too once the probe is
past the bound (its clock is unknown, the share is not held for reads);
another machine's scan and a restore to a local folder go on; a SIGTERM
ends the daemon (once the test lets the kernel end the held create, the
process is gone with code 0).
"""

import os
import signal

from e2e_support import manual_scan_vm_body
from fuse_server import MountedFs, mount_for_test
from test_digests import HASH_ALL
from test_hung_mount import BOUND, MANUAL, STUCK_VM, WORK, HeldTreeCase
from test_scan_control import ScanControl
from test_scan_truth import PASS, TEST_FILE
from wox_am_harness import alive, wait_until

SANITIZED = os.environ.get("ZORB_E2E_LEAK_CHECK") == "1"

MEMORY_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memory_fs.py")
PLAIN = ["p%d.txt" % i for i in range(4)]
RESTORE = 17


class UnansweredCreate(HeldTreeCase):
    quarantine_item = ScanControl.quarantine_item

    def manual_scan(self, vm, tree, seq):
        """A manual scan of tree that reports the digests of what it detects:
        the inventory's digest step asks whether the state is settled."""
        body = manual_scan_vm_body(tree, PASS).replace(b"</AmSecurityConfig>",
                                                       HASH_ALL.encode() + b"</AmSecurityConfig>")
        self.assertEqual(self.ask(2, seq, vm, body), 0)
        self.assertEqual(self.ask(MANUAL, seq + 1, vm), 0)

    def share(self):
        seed = self.scratch.path("seed")
        os.makedirs(os.path.join(seed, "in"))
        with open(os.path.join(seed, "in", "test.com"), "wb") as f:
            f.write(TEST_FILE)
        for name in PLAIN:
            with open(os.path.join(seed, "in", name), "w") as f:
                f.write("plain\n")
        mount = self.scratch.path("share")
        return mount, mount_for_test(self, mount, lambda m: MountedFs(m, MEMORY_FS, ["--held-create", "--seed", seed]))

    def scan_ends_complete(self, mount, seq, nth):
        self.manual_scan(STUCK_VM, mount, seq)
        line = self.end_lines(STUCK_VM, nth, BOUND + WORK)[nth - 1]
        self.assertRegex(line, rb"^9002\|", line)
        self.assertEqual(line.split(b"|")[5], b"%d" % (len(PLAIN) + 1), line)

    def test_a_share_whose_create_never_answers_is_scanned_complete_and_holds_nothing(self):
        mount, fs = self.share()
        self.start_daemon()
        self.scan_ends_complete(mount, 2, 1)
        test_file = os.path.join(mount, "in", "test.com").encode()
        self.assertIn(test_file, self.detections(STUCK_VM))
        # Scanned again until, asked past the bound, the probe is told
        # unanswered (the share's clock is unknown, nothing more), and once
        # after that.
        unanswered = "file clock probe in %s: no answer" % os.path.join(mount, "in")
        scans = 1
        while self.scratch.count(unanswered) == 0:
            self.assertLess(scans, 40, "the probe was never told unanswered")
            scans += 1
            self.scan_ends_complete(mount, 2 * scans, scans)
        scans += 1
        self.scan_ends_complete(mount, 2 * scans, scans)
        self.assertEqual(self.detections(STUCK_VM).count(test_file), scans)
        self.other_scan_ends(200)
        restored = self.scratch.path("restored.bin")
        self.quarantine_item("Loc01", restored, b"restored bytes")
        self.assertEqual(self.ask(RESTORE, 202, body=b"Loc01"), 0)
        with open(restored, "rb") as f:
            self.assertEqual(f.read(), b"restored bytes")
        self.proc.send_signal(signal.SIGTERM)
        # A thread in the held create can be ended by nothing but the
        # create's end (the kernel waits for the file system's answer): the
        # daemon's every other thread has ended, and once the test aborts
        # the connection, the process is gone. The leak check at exit of a
        # sanitized build stops every thread, which waits for that answer
        # too: there the connection is aborted first.
        if SANITIZED:
            fs.close()
        wait_until(lambda: not alive(self.proc.pid), "the daemon to end")
        fs.close()
        self.assertEqual(self.proc.wait(timeout=WORK), 0)
