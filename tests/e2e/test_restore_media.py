"""A quarantine restore onto a medium without hard links and without
unnamed files, as a vfat or exFAT stick or many shares are: memory_fs.py
with --no-link over FUSE (its server's own watcher detaches the mount
however the test ends). The staged wox_am restores the item whole under its
name (request 17 answers 0, the store lets the item go), a file already at
another item's target stays as it was while that restore answers that it
exists and keeps the item, and no temporary is left on the medium."""

import hashlib
import os
import shutil

from fuse_server import MountedFs, mount_for_test, skip_unless_mountable
from test_config_store import ConfigStore, global_body
from test_scan_control import PATTERN, RESTORE, ScanControl, read
from wox_am_harness import wait_until

MEMORY_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memory_fs.py")
EXISTS = -17


class RestoreWithoutLinks(ConfigStore):
    # Reuses the configuration store's daemon set-up; its own tests run there.
    test_stored_configuration_is_applied_again_after_a_restart = None
    test_bad_bodies_and_kill_during_storing_leave_the_last_good_files = None
    quarantine_item = ScanControl.quarantine_item

    def setUp(self):
        skip_unless_mountable(self)
        super().setUp()

    def test_a_restore_onto_a_medium_without_hard_links_is_whole_and_replaces_nothing(self):
        media = self.scratch.path("media")
        mount_for_test(self, media, lambda m: MountedFs(m, MEMORY_FS, ["--no-link"]))
        taken = os.path.join(media, "taken.bin")
        with open(taken, "wb") as f:
            f.write(b"already here")
        with self.assertRaises(PermissionError, msg="a medium with hard links"):
            os.link(taken, os.path.join(media, "probe"))
        with self.assertRaises(OSError, msg="a medium with unnamed files"):
            os.close(os.open(media, os.O_TMPFILE | os.O_RDWR, 0o600))

        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        self.start()
        c = self.client()
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        wait_until(lambda: read(os.path.join(self.work, "pattern.info")) != "", "the first scan object")

        data = os.urandom(3 << 20) + b"tail"
        restored = os.path.join(media, "restored.bin")
        stem = self.quarantine_item("Media1", restored, data)
        taken_stem = self.quarantine_item("Media2", taken, b"backed up bytes")

        self.assertEqual(c.ask(RESTORE, seq=2, body=b"Media2")[1], EXISTS)
        with open(taken, "rb") as f:
            self.assertEqual(f.read(), b"already here")
        self.assertTrue(os.path.exists(taken_stem + ".qtn"), "the item that could not be restored stays")

        self.assertEqual(c.ask(RESTORE, seq=3, body=b"Media1")[1], 0)
        with open(restored, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(data).hexdigest())
        self.assertEqual(os.stat(restored).st_mode & 0o7777, 0o640)
        self.assertFalse(os.path.exists(stem + ".qtn") or os.path.exists(stem + ".inf"))
        self.assertEqual(sorted(os.listdir(media)), ["restored.bin", "taken.bin"], "a temporary was left")
        self.stop()
