"""The restart throttle: more than 7 starts within 512 s end the watchdog.

Reaching it takes the whole back-off, 1+2+4+...+64 = 127 s. The daemon runs
under libfaketime with its clocks and sleeps 8 times as fast, so the back-off
passes in 16 s and the 512-s window lasts 64 s: the eight starts have 48 real
seconds in all, far more than they need."""

import os
import signal
import unittest

from wox_am_harness import WatchdogTestCase

LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class Throttle(WatchdogTestCase):
    def test_too_many_restarts_end_the_watchdog(self):
        env = dict(os.environ, LD_PRELOAD=LIBFAKETIME, FAKETIME="+0 x8")
        worker = self.start(env=env)
        for start in range(2, 9):
            os.kill(worker, signal.SIGSEGV)
            worker = self.wait_worker(previous=worker, starts=start)
        os.kill(worker, signal.SIGSEGV)
        self.wait_monitor_end()
        log = self.scratch.log_text()
        self.assertIn("[DAEMON] Delaying 64000ms before restart 7", log)
        self.assertIn("[DAEMON] Too many restarts in too short of a time, exiting "
                      "(8 restarts in less than 512 seconds)", log)
        self.assertEqual(log.count("Change ZORB state ready done"), 8)


if __name__ == "__main__":
    unittest.main()
