"""wox_am -n: start-up, readiness, signals and the orderly shutdown."""

import os
import re
import resource
import signal
import unittest

from wox_am_harness import (DaemonTestCase, Foreground, SHM_FILE, parse_block, run)


class ForegroundRun(DaemonTestCase):
    def test_starts_modules_announces_readiness_and_stops_in_order(self):
        d = Foreground(self.scratch, ["-v", "6"])  # levels 0 to 5
        d.wait_ready()
        dump = self.scratch.read("modules.dmp")
        self.assertIn("[STARTED] MID=0x00119000\n", dump)
        self.assertIn("[STARTED] MID=0x00132000\n", dump)
        self.assertEqual(self.scratch.read("zorb_healthcheck.state").split("\n")[0], "state=running")
        self.assertEqual(d.stop(), 0)

        log = self.scratch.log_text()
        self.assertInOrder(log, [
            "[OSSL] fips_mode=0",
            "[OSSL] OSSL_PROVIDER_available(base)=1",
            "[OSSL] OSSL_PROVIDER_available(default)=1",
            "[OSSL] OSSL_PROVIDER_available(fips)=0",
            "Pid (%d/%d) using parameter dir = %s" % (d.proc.pid, os.getpid(), self.scratch.dir),
            "zorb_version=1.1.0.1938, zorb_running_platform=0, zorb_rthook_support=0, zorb_thread_pool_mode=1",
            "Init ZORB states successfully",
            "libzorb_event_dispatcher.so successfully",
            "libzorb_cmd_handler.so successfully",
            "Reload all config done",
            "Change ZORB state ready done",
            "wxLogging has been initialized entering main loop",
            "event is received. exit application",
            "Create main_exit thread successfully",
            "[OSSL] cleanup doing",
            "[OSSL] ATEXIT callback executed",
            "[OSSL] cleanup done",
        ])
        # The shutdown steps themselves, in their order (the countdown thread
        # logs beside them).
        self.assertInOrder(log, [
            "[MODULE] Stop module ",
            "[MODULE] Stop all modules done",
            "[MODULE] Release all modules done",
            "Deinit shared memory successfully",
            "Deinit ZORB states successfully",
            "[OSSL] cleanup done",
        ])
        # The countdown thread did not have to end the process.
        self.assertNotIn("[MainExit] << main_exit", log)
        dump = self.scratch.read("modules.dmp")
        self.assertIn("[STOPPED] MID=0x00119000\n", dump)
        self.assertNotIn("[STARTED]", dump)
        self.assertEqual(self.scratch.read("zorb_healthcheck.state").split("\n")[0], "state=stopped")

    def test_sigint_stops_like_sigterm(self):
        d = Foreground(self.scratch)
        d.wait_ready()
        self.assertEqual(d.stop(signal.SIGINT), 0)
        self.assertIn("event is received. exit application", self.scratch.log_text())

    def test_a_fatal_signal_is_named_in_the_log_before_the_daemon_ends(self):
        # The log directory given whole, and relative to the working directory;
        # and a daemon that has every descriptor its limit allows open.
        for sig, name, log_dir, at_limit in ((signal.SIGSEGV, "SIGSEGV", [], False),
                                             (signal.SIGBUS, "SIGBUS", ["-g", "."], False),
                                             (signal.SIGILL, "SIGILL", [], True),
                                             # Sent from outside (kill -ABRT): a crash, never a plain exit.
                                             (signal.SIGABRT, "SIGABRT", [], False)):
            with self.subTest(signal=name):
                starts = self.scratch.count("Change ZORB state ready done") + 1
                d = Foreground(self.scratch, log_dir)
                self.scratch.wait_log("Change ZORB state ready done", starts)
                if at_limit:
                    # The limit is the lowest free descriptor: no open succeeds.
                    held = {int(n) for n in os.listdir("/proc/%d/fd" % d.proc.pid)}
                    free = min(n for n in range(len(held) + 1) if n not in held)
                    resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE, (free, free))
                d.proc.send_signal(sig)
                # The handler ends in an abort, or in SIGABRT itself.
                self.assertEqual(d.wait(), -signal.SIGABRT)
                self.assertEqual(self.scratch.count("fatal signal %d (%s): the daemon ends" % (sig, name)), 1)

    def test_debug_signals_move_the_level(self):
        # -v N logs levels 0 to N-1. SIGUSR1 raises N by one: level-5 lines
        # then appear at shutdown.
        d = Foreground(self.scratch, ["-v", "5"])
        d.wait_ready()
        self.assertNotIn("[MAIN] send event 0x0013200e to 0x00132000 ok", self.scratch.log_text())
        d.proc.send_signal(signal.SIGUSR1)
        self.scratch.wait_log("debug_level changed: 5->6")
        self.assertEqual(d.stop(), 0)
        tail = self.scratch.log_text().split("debug_level changed: 5->6", 1)[1]
        self.assertIn("[MODULE] Stop all modules done", tail)  # level 5
        self.assertNotIn("wait child threads", tail)           # level 6

        # SIGUSR2 twice from 6: level-4 lines stay, level-5 lines go.
        other = self.scratch.path("second")
        os.mkdir(other)
        self.scratch.log = os.path.join(other, "wox_am.log")
        d = Foreground(self.scratch, ["-v", "6", "-g", other])
        d.wait_ready()
        self.assertIn("[MAIN] send event 0x0013200e to 0x00132000 ok", self.scratch.log_text())
        d.proc.send_signal(signal.SIGUSR2)
        self.scratch.wait_log("debug_level changed: 6->5")
        d.proc.send_signal(signal.SIGUSR2)
        self.scratch.wait_log("debug_level changed: 5->4")
        self.assertEqual(d.stop(), 0)
        tail = self.scratch.log_text().split("debug_level changed: 5->4", 1)[1]
        self.assertIn("Create main_exit thread successfully", tail)  # level 2
        self.assertNotIn("[MODULE] Stop all modules done", tail)     # level 5

    def test_state_block_written_by_the_daemon_reads_with_struct(self):
        try:
            os.unlink(SHM_FILE)
        except FileNotFoundError:
            pass
        d = Foreground(self.scratch)
        d.wait_ready()
        st = os.lstat(SHM_FILE)
        self.assertEqual(st.st_size, 176)
        self.assertEqual(st.st_mode & 0o777, 0o600)
        with open(SHM_FILE, "rb") as f:
            block = parse_block(f.read())
        self.assertEqual(d.stop(), 0)
        for name, stats in block["caches"].items():
            self.assertGreater(stats["max"], 0, name)  # the caches count into the block
        self.assertEqual(block["reason"], 0)
        self.assertEqual(block["counts"], [0, 0, 0, 0])

        printed = run(["-s", "x"])
        self.assertEqual(printed.returncode, 0)
        for name, stats in block["caches"].items():
            self.assertIn("%s:\t max=%d \tsize=%d \tadd=%d" % (name, stats["max"], stats["size"], stats["add"]),
                          printed.stdout)
        self.assertIn("Restart reason (0) count:", printed.stdout)


if __name__ == "__main__":
    unittest.main()
