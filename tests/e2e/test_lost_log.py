"""wox_am's own log deleted or moved away while the daemon logs: a new
wox_am.log appears by the logger's next rotation check (one per 1000 lines),
and the lost file grows no more."""

import os
import signal
import time
import unittest

from wox_am_harness import PATIENCE, DaemonTestCase, Foreground


def pending_signals(pid):
    """The process's pending signals (a bit per signal, signal n at n - 1)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("ShdPnd:"):
                return int(line.split()[1], 16)
    return 0


class LostLog(DaemonTestCase):
    def logs_until(self, daemon, condition, what):
        """Makes the daemon log until condition holds: each debug-level
        signal logs one line, and the pair leaves the level as it was."""
        deadline = time.monotonic() + PATIENCE
        pid = daemon.proc.pid
        while not condition():
            for sig in (signal.SIGUSR1, signal.SIGUSR2):
                # Sent again only once taken: a signal sent while still
                # pending would count once and move the level.
                while pending_signals(pid) & (1 << (sig - 1)):
                    if time.monotonic() > deadline or daemon.proc.poll() is not None:
                        self.fail("gave up waiting for " + what)
                    time.sleep(0.0005)
                daemon.proc.send_signal(sig)
            if time.monotonic() > deadline or daemon.proc.poll() is not None:
                self.fail("gave up waiting for " + what)

    def test_lost_log_is_opened_anew(self):
        log = self.scratch.log
        for what in ("deleted", "moved"):
            with self.subTest(what):
                for name in os.listdir(self.scratch.dir):
                    if name.startswith("wox_am") and name.endswith(".log"):
                        os.unlink(self.scratch.path(name))
                d = Foreground(self.scratch)
                self.addCleanup(d.kill)
                d.wait_ready()
                lost = os.open(log, os.O_RDONLY)
                self.addCleanup(os.close, lost)
                if what == "deleted":
                    os.unlink(log)
                else:
                    os.rename(log, self.scratch.path("moved-away.log"))

                def has_content():
                    return os.path.exists(log) and os.path.getsize(log) > 0

                # Lines reach the new file only after the lost one was closed.
                self.logs_until(d, has_content, "a new wox_am.log")
                lost_size = os.fstat(lost).st_size
                self.logs_until(d, lambda: self.scratch.count("Check log rotate wox_am ") >= 2,
                                "two rotation checks on the new wox_am.log")
                self.assertEqual(d.stop(), 0)
                self.assertEqual(os.fstat(lost).st_size, lost_size, "the lost log still grew")
                text = self.scratch.log_text()
                self.assertIn("reopen %s: the name no longer named the open log" % log, text)
                self.assertIn("debug_level changed: ", text)
                self.assertIn("[OSSL] cleanup done", text)  # the shutdown's lines too


if __name__ == "__main__":
    unittest.main()
