"""The scan control module inside the staged wox_am: a global configuration
sent to the command socket reaches it through the real command handler, and
it loads the engine's patterns from the working directory, lists them in
"pattern.info" and updates the engine entry of a seeded "engines.xml". The
agent's restore and delete requests reach its quarantine store, whose items
here are made by the openssl tool."""

import hashlib
import os
import shutil
import subprocess

from test_config_store import ConfigStore, global_body, vm_body
from wox_am_harness import wait_until

PATTERN = "brx$vpn.001"
RESTORE, DELETE = 17, 49


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class ScanControl(ConfigStore):
    # Reuses the configuration store's daemon set-up; its own tests run there.
    test_stored_configuration_is_applied_again_after_a_restart = None
    test_bad_bodies_and_kill_during_storing_leave_the_last_good_files = None

    def xpath(self, expr):
        r = subprocess.run(["xmllint", "--xpath", expr, os.path.join(self.work, "engines.xml")],
                           capture_output=True, text=True)
        return r.stdout.strip()

    def test_global_configuration_loads_patterns_and_writes_versions(self):
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        with open(os.path.join(self.work, "engines.xml"), "w") as f:
            f.write('<?xml version="1.0"?>\n<Engines>\n  <Engine soname="libbrenx.so" version="0"/>\n'
                    '  <Engine soname="libkept.so" version="1.2"/>\n</Engines>\n')
        self.start()
        c = self.client()
        # Cloud reputation off: with it on, the bound plug-in makes "nubra$oth."
        # the main pattern family, and this test ships a "brx$vpn." pattern.
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        info = os.path.join(self.work, "pattern.info")
        wait_until(lambda: read(info) == "brx$vpn.%s\n" % PATTERN, "pattern.info to list the loaded pattern")
        version = self.xpath("string(/Engines/Engine[@soname='libbrenx.so']/@version)")
        self.assertRegex(version, r"^\d+\.\d{3}\.\d+$")
        self.assertNotEqual(version, "0")
        self.assertEqual(self.xpath("string(/Engines/Engine[@soname='libkept.so']/@version)"), "1.2")
        self.assertEqual(c.ask(2, seq=2, body=vm_body(), vm=b"vm-sctrl")[1], 0)
        self.scratch.wait_log("[SCAN] TOLVI engine: " + version)
        self.stop()

    def quarantine_item(self, qid, target, data, mode=0o640, uid=None, gid=None):
        """An item as the store keeps it: "<id>.qtn", the engine's backup
        (openssl enc of its header and the bytes), and "<id>.inf". The
        header records uid and gid (the test's own by default); the ".qtn"
        is the test's."""
        store = os.path.join(self.scratch.dir, "guests", "0000-0000-0000", "quarantined")
        os.makedirs(store, exist_ok=True)
        uid = os.getuid() if uid is None else uid
        gid = os.getgid() if gid is None else gid
        header = ("BRENX-BACKUP 1\npath %s\nsize %d\nmode %o\nuid %d\ngid %d\nsha256 %s\n\n"
                  % (target, len(data), mode, uid, gid, hashlib.sha256(data).hexdigest()))
        subprocess.run(["openssl", "enc", "-aes-256-cbc", "-pbkdf2", "-pass", "pass:brenx-quarantine-2026",
                        "-out", os.path.join(store, qid + ".qtn")], input=header.encode() + data, check=True)
        with open(os.path.join(store, qid + ".inf"), "wb") as f:
            f.write(target.encode() + b"\0")
        return os.path.join(store, qid)

    def test_restore_and_delete_requests_reach_the_quarantine_store(self):
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        self.start()
        c = self.client()
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        wait_until(lambda: read(os.path.join(self.work, "pattern.info")) != "", "the first scan object")
        target = self.scratch.path("restored.bin")
        data = bytes(range(256)) * 40
        stem = self.quarantine_item("ab12CD", target, data)
        self.assertEqual(c.ask(RESTORE, seq=2, body=b"ab12CD")[1], 0)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(os.stat(target).st_mode & 0o7777, 0o640)
        self.assertFalse(os.path.exists(stem + ".qtn") or os.path.exists(stem + ".inf"))
        self.assertEqual(c.ask(RESTORE, seq=3, body=b"ab12CD")[1], 404)
        self.assertEqual(c.ask(RESTORE, seq=4, body=b"a.b")[1], -22, "not a name the store makes")

        stem = self.quarantine_item("Zz9yY8", self.scratch.path("gone.bin"), b"to be deleted")
        self.assertEqual(c.ask(DELETE, seq=5, body=b"Zz9yY8")[1], 0)
        self.assertFalse(os.path.exists(stem + ".qtn") or os.path.exists(stem + ".inf"))
        self.assertEqual(c.ask(DELETE, seq=6, body=b"Zz9yY8")[1], 404)
        self.assertFalse(os.path.exists(self.scratch.path("gone.bin")))
        self.stop()

    def test_restore_believes_the_item_not_its_side_files(self):
        # Items whose side files disagree with what the item records: a
        # set-user-ID file of uid 65534 whose ".qtn" is root's, and two items
        # whose ".inf" files were swapped. Each restore is refused (-74),
        # nothing is written at any of the paths, and the items stay.
        if os.geteuid() != 0:
            self.skipTest("needs root: an item of another user")
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        self.start()
        c = self.client()
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        wait_until(lambda: read(os.path.join(self.work, "pattern.info")) != "", "the first scan object")
        suid = self.scratch.path("suid.bin")
        stems = [self.quarantine_item("Suid01", suid, b"#!/bin/sh\nid\n", mode=0o4755, uid=65534, gid=65534)]
        self.assertEqual(c.ask(RESTORE, seq=2, body=b"Suid01")[1], -74)
        self.scratch.wait_log("restore of Suid01 refused")
        a, b = self.scratch.path("a.bin"), self.scratch.path("b.bin")
        stems += [self.quarantine_item("ItemA1", a, b"bytes of a"), self.quarantine_item("ItemB2", b, b"bytes of b")]
        os.rename(stems[1] + ".inf", stems[1] + ".swap")
        os.rename(stems[2] + ".inf", stems[1] + ".inf")
        os.rename(stems[1] + ".swap", stems[2] + ".inf")
        self.assertEqual(c.ask(RESTORE, seq=3, body=b"ItemA1")[1], -74)
        self.assertEqual(c.ask(RESTORE, seq=4, body=b"ItemB2")[1], -74)
        self.scratch.wait_log("restore of ItemB2 refused")
        for path in (suid, a, b):
            self.assertFalse(os.path.lexists(path), path)
        for stem in stems:
            self.assertTrue(os.path.exists(stem + ".qtn") and os.path.exists(stem + ".inf"), stem)
        self.stop()
