"""wox_agent installing and removing plug-in packages next to itself."""

import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from wox_agent_harness import AgentTestCase, PATIENCE


class Plugins(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.make_app("myapp", "return {}")

    def events(self):
        db = os.path.join(self.work, "woxa_core", "wox_agent.db")
        if not os.path.exists(db):
            return None
        out = subprocess.run(["sqlite3", db, "SELECT event_number, severity, text FROM agent_events ORDER BY id"],
                             capture_output=True, text=True, check=True, timeout=PATIENCE).stdout
        return [tuple(line.split("|", 2)) for line in out.splitlines()]

    def package(self, name, files):
        return self.make_archive(self.path(name), files)

    def raw_package(self, name, entries):
        """A package with entry names the zip tool would not write."""
        path = self.path(name)
        with zipfile.ZipFile(path, "w") as z:
            for entry, data in entries:
                z.writestr(entry, data)
        return path

    def install(self, extra=()):
        done = self.run_agent(["-a", "myapp", "-i"] + list(extra))
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def test_no_packages_no_events(self):
        self.install()
        self.assertIsNone(self.events())

    def test_removal_then_installation(self):
        with open(self.path("old.txt"), "w") as f:
            f.write("old")
        os.makedirs(self.path("sub"))
        with open(self.path("sub", "gone.lua"), "w") as f:
            f.write("x")
        u = self.package("Agent-Old-1.woxu", {"old.txt": "", "sub/gone.lua": ""})
        p2 = self.package("Agent-Scan-2.woxp", {"core2.txt": "two"})
        p1 = self.package("Agent-Scan-1.woxp", {"core1.txt": "one", "lib/m.lua": "return 1"})
        plain = self.package("plain.woxp", {"plain.txt": "p"})
        self.install()
        self.assertFalse(os.path.exists(self.path("old.txt")))
        self.assertFalse(os.path.exists(self.path("sub", "gone.lua")))
        self.assertFalse(os.path.exists(u))
        for path, name, text in ((p1, "core1.txt", "one"), (p2, "core2.txt", "two"), (plain, "plain.txt", "p")):
            self.assertFalse(os.path.exists(path))
            self.assertTrue(os.path.exists(path + ".done"))
            with open(self.path(name)) as f:
                self.assertEqual(f.read(), text)
        with open(self.path("lib", "m.lua")) as f:
            self.assertEqual(f.read(), "return 1")
        self.assertEqual(self.events(), [
            ("5105", "0", "Old|Agent-Old-1|" + u),
            ("5101", "0", "Scan|Agent-Scan-1|" + p1),
            ("5101", "0", "Scan|Agent-Scan-2|" + p2),
            ("5101", "0", "plain|plain|" + plain)])
        # done packages are not installed again
        self.install()
        self.assertEqual(len(self.events()), 4)

    def test_programs_stay_executable_across_an_update(self):
        script = "#!/bin/sh\necho ran %s\n"
        with open(self.path("tool.sh"), "w") as f:
            f.write(script % "old")
        os.chmod(self.path("tool.sh"), 0o755)
        path = self.path("Agent-Tool-2.woxp")
        with zipfile.ZipFile(path, "w") as z:
            for name in ("tool.sh", "new_tool.sh"):  # over a 0755 program and over none
                info = zipfile.ZipInfo(name)
                info.create_system, info.external_attr = 3, 0o100755 << 16
                z.writestr(info, script % name)
        self.install()
        self.assertEqual(self.events(), [("5101", "0", "Tool|Agent-Tool-2|" + path)])
        for name in ("tool.sh", "new_tool.sh"):
            self.assertEqual(os.stat(self.path(name)).st_mode & 0o7777, 0o755, name)
            ran = subprocess.run([self.path(name)], capture_output=True, text=True, timeout=PATIENCE)
            self.assertEqual(ran.stdout, "ran %s\n" % name)

    def test_a_file_below_a_file_of_the_same_package_changes_nothing(self):
        with open(self.path("first.txt"), "w") as f:
            f.write("old")
        p = self.raw_package("Agent-Clash-1.woxp", [("first.txt", "new"), ("x", "file"), ("x/y", "below")])
        self.install()
        self.assertEqual([e[0] for e in self.events()], ["5102"])
        with open(self.path("first.txt")) as f:
            self.assertEqual(f.read(), "old")
        self.assertFalse(os.path.exists(self.path("x")))
        self.assertTrue(os.path.exists(p))
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".unzip-staging-")], [])

    def test_zip_slip_packages_are_refused(self):
        outside = os.path.join(os.path.dirname(self.dir), os.path.basename(self.dir) + "_victim")
        with open(outside, "w") as f:
            f.write("keep me")
        try:
            name = os.path.basename(outside)
            with open(self.path("inside.txt"), "w") as f:
                f.write("inside")
            u = self.raw_package("Agent-Evil-1.woxu", [("inside.txt", ""), ("../" + name, "")])
            p = self.raw_package("Agent-Evil-2.woxp", [("fine.txt", "x"), ("../" + name, "overwritten")])
            a = self.raw_package("Agent-Abs-3.woxp", [("/tmp/" + name + "_abs", "x")])
            self.install()
            with open(outside) as f:
                self.assertEqual(f.read(), "keep me")
            self.assertTrue(os.path.exists(self.path("inside.txt")))
            self.assertFalse(os.path.exists(self.path("fine.txt")))
            self.assertFalse(os.path.exists("/tmp/" + name + "_abs"))
            for path in (u, p, a):
                self.assertTrue(os.path.exists(path))
                self.assertFalse(os.path.exists(path + ".done"))
            self.assertEqual([e[0] for e in self.events()], ["5106", "5102", "5102"])
            self.assertEqual(self.events()[0][1], "3")
        finally:
            os.unlink(outside)

    def test_linked_directory_leads_no_package_outside(self):
        outside = tempfile.mkdtemp(prefix="plugins_outside.")
        self.addCleanup(shutil.rmtree, outside)
        os.symlink(outside, self.path("plugdir"))
        for kind, event in (("woxu", "5106"), ("woxp", "5102")):
            with self.subTest(kind=kind):
                with open(os.path.join(outside, "keep.txt"), "w") as f:
                    f.write("keep me")
                with open(self.path("mine.txt"), "w") as f:
                    f.write("mine")
                # an install also keeps the entry before the bad one old
                files = {"plugdir/keep.txt": ""} if kind == "woxu" else \
                    {"mine.txt": "new", "plugdir/keep.txt": "overwritten"}
                pkg = self.package("Agent-Linked-1." + kind, files)
                before = len(self.events() or [])
                self.install()
                with open(os.path.join(outside, "keep.txt")) as f:
                    self.assertEqual(f.read(), "keep me")
                with open(self.path("mine.txt")) as f:
                    self.assertEqual(f.read(), "mine")
                self.assertTrue(os.path.exists(pkg))
                self.assertEqual(self.events()[before:], [(event, "3", "Linked|Agent-Linked-1|" + pkg)])
                os.unlink(pkg)

    def test_removal_that_cannot_delete_a_file_is_a_failure_and_kept(self):
        with open(self.path("gone.txt"), "w") as f:
            f.write("x")
        os.makedirs(self.path("busy", "inside"))
        u = self.package("Agent-Old-1.woxu", {"gone.txt": "", "busy": "", "missing.txt": ""})
        self.install()
        self.assertFalse(os.path.exists(self.path("gone.txt")))
        self.assertTrue(os.path.isdir(self.path("busy", "inside")))
        self.assertTrue(os.path.exists(u))
        self.assertEqual(self.events(), [("5106", "3", "Old|Agent-Old-1|" + u)])
        self.assertIn("Unable to delete " + self.path("busy"), self.log_text("myapp"))

    def test_event_of_a_package_whose_name_is_not_utf8_names_it(self):
        p = self.package("Agent-Caf\udce9-1.woxp", {"cafe.txt": "x"})
        self.install()
        self.assertTrue(os.path.exists(p + ".done"))
        with open(self.path("cafe.txt")) as f:
            self.assertEqual(f.read(), "x")
        shown = os.fsencode(p).replace(b"\xe9", b"\\351").decode()
        self.assertEqual(self.events(), [("5101", "0", "Caf\\351|Agent-Caf\\351-1|" + shown)])

    def test_event_the_database_cannot_take_outlives_the_run(self):
        """An install event that a damaged database refuses is kept in a file
        beside it and stored by the next start once the database is good;
        where no such file can be written it is logged as dropped."""
        core = os.path.join(self.work, "woxa_core")
        db = os.path.join(core, "wox_agent.db")
        kept = os.path.join(core, "wox_agent.events.kept")
        for blocked in (False, True):
            with self.subTest(kept_file_blocked=blocked):
                shutil.rmtree(self.work, ignore_errors=True)
                os.makedirs(core, mode=0o700)
                with open(db, "wb") as f:
                    f.write(b"D" * 8192)
                if blocked:
                    os.makedirs(os.path.join(kept, "in-the-way"))
                p = self.package("Agent-Kept-%d.woxp" % blocked, {"kept.txt": "x"})
                self.install()
                self.assertTrue(os.path.exists(p + ".done"))
                os.unlink(db)  # repaired
                if blocked:
                    self.assertIn("Agent event 5101 dropped: it cannot be kept across the exit",
                                  self.log_text("myapp"))
                    shutil.rmtree(kept)
                else:
                    self.assertTrue(os.path.isfile(kept))
                    self.assertEqual(os.stat(kept).st_mode & 0o777, 0o600)
                done = self.run_agent(["-a", "myapp"])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.events() or [], [] if blocked else [("5101", "0", "Kept|Agent-Kept-0|" + p)])
                self.assertFalse(os.path.exists(kept))

    def test_a_kept_file_of_exactly_one_event_is_stored_at_the_next_start(self):
        """A kept-events file holding one event, as a run that could keep
        only that one leaves it: the next start stores it and the file goes."""
        core = os.path.join(self.work, "woxa_core")
        os.makedirs(core, mode=0o700, exist_ok=True)
        kept = os.path.join(core, "wox_agent.events.kept")
        text = b"Kept|Agent-One-1|/x/Agent-One-1.woxp"
        with open(kept, "w") as f:
            f.write("woxa kept agent events 1\n5101 0 1700000000 250 %s %s\n"
                    % (text.hex(), b"<AgentEvent/>".hex()))
        os.chmod(kept, 0o600)
        done = self.run_agent(["-a", "myapp"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.events(), [("5101", "0", text.decode())])
        self.assertIn("Stored 1 agent events kept in", self.log_text("myapp"))
        self.assertFalse(os.path.exists(kept))

    def test_vmware_and_relay_rules(self):
        vm = self.package("Agent-VMWARE-1.woxp", {"vm.txt": "x"})
        relay = self.package("Agent-Relay-1.woxp", {"relay.txt": "x"})
        edge = self.package("Agent-EdgeRelay-1.woxp", {"edge.txt": "x"})
        core = self.package("Agent-Scan-1.woxp", {"c.txt": "x"})
        # files of the core package family are deleted, packages included
        junk = self.path("Agent-x-Core-y")
        open(junk, "w").close()
        old_core = self.package("Agent-Core-9.woxp", {"core.txt": "x"})
        self.install()
        self.assertFalse(os.path.exists(junk))
        self.assertFalse(os.path.exists(old_core))
        self.assertFalse(os.path.exists(self.path("core.txt")))
        if not os.path.exists("/etc/woxva-bld"):
            self.assertFalse(os.path.exists(vm))
            self.assertFalse(os.path.exists(self.path("vm.txt")))
        for path in (relay, edge):
            self.assertFalse(os.path.exists(path))
            self.assertFalse(os.path.exists(path + ".done"))
        self.assertTrue(os.path.exists(core + ".done"))
        self.assertEqual([e[0] for e in self.events()], ["5101"])
        self.assertIn("Deleting %s and %s" % (edge, relay), self.log_text("myapp"))

    def test_relay_extension_clean_up(self):
        ext = self.path("ext")
        os.makedirs(ext)
        for name in ("relay.woxe", "erelay.woxe", "other.woxe"):
            open(os.path.join(ext, name), "w").close()
        edge = self.package("Agent-EdgeRelay-1.woxp", {"edge.txt": "x"})
        self.install(["-e", "ext"])
        self.assertFalse(os.path.exists(os.path.join(ext, "relay.woxe")))
        self.assertTrue(os.path.exists(os.path.join(ext, "erelay.woxe")))
        self.assertTrue(os.path.exists(edge + ".done"))


if __name__ == "__main__":
    unittest.main()
