"""The restart throttle: more than 7 starts within 512 s end the watchdog.

Reaching it takes the whole back-off, 1+2+4+...+64 = 127 s."""

import os
import signal
import unittest

from wox_am_harness import WatchdogTestCase


class Throttle(WatchdogTestCase):
    def test_too_many_restarts_end_the_watchdog(self):
        worker = self.start()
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
