"""Events that modules send to the daemon's main loop, the exit countdown and
failed start-ups, with copies of the test module inside the real daemon."""

import os
import signal
import unittest

from wox_am_harness import SHM_FILE, WOX_AM, Foreground, WatchdogTestCase, parse_block, use_test_modules, wait_until

LIB_DIR = os.path.join(os.path.dirname(WOX_AM), "lib")

MAIN_LOOP = 0x100400
RELOAD_MODULE = 0x100402
THREAD_POOL_MODE = 0x100403
STATE_READY = 0x119016
SENDER, TARGET = 0x600100, 0x600200


class MainEvents(WatchdogTestCase):
    def use_modules(self, modules):
        """Copies of the test module in the CORE feature: {id: args}."""
        self.calls = self.scratch.path("calls.log")
        use_test_modules(self, self.scratch, "zorb_mainev",
                         {module: "log=%s%s" % (self.calls, "," + args if args else "")
                          for module, args in modules.items()})

    def calls_of(self, module):
        try:
            with open(self.calls) as f:
                lines = f.read().split("\n")
        except OSError:
            return []
        prefix = "0x%08x " % module
        return [line[len(prefix):] for line in lines if line.startswith(prefix)]

    def foreground(self, extra=()):
        d = Foreground(self.scratch, list(extra))
        self.addCleanup(d.kill)
        return d

    def test_reload_module_event_reloads_the_named_module(self):
        self.use_modules({SENDER: "send=0x%x/0x%x/0x%x" % (RELOAD_MODULE, MAIN_LOOP, TARGET), TARGET: ""})
        d = self.foreground()
        d.wait_ready()
        wait_until(lambda: self.calls_of(TARGET).count("start") >= 2, "the reloaded module's start")
        self.scratch.wait_log("[MODULE] Reload module %s/libzorb_mainev_0x600200.so successfully" % LIB_DIR)
        self.assertEqual(self.calls_of(TARGET),
                         ["init", "start", "notify_stop", "stop", "destroy", "init", "start"])
        self.assertEqual(self.calls_of(SENDER), ["init", "start", "send 0x00100402"])
        self.assertIsNone(d.proc.poll())
        self.assertEqual(d.stop(), 0)

    def test_thread_pool_mode_event_restarts_the_worker(self):
        marker = self.scratch.path("sent")
        self.use_modules({SENDER: "send=0x%x/0x%x,send_once=%s" % (THREAD_POOL_MODE, MAIN_LOOP, marker)})
        # The first worker leaves at once; the second one stays.
        self.start()
        self.scratch.wait_log("Change ZORB state ready done", 2)
        self.scratch.wait_log("Change thread pool mode, exit application")
        # The watchdog logs on its own thread, beside the new worker.
        self.scratch.wait_log("[DAEMON] Restart child process due to Change Thread Pool detected")
        self.assertEqual(self.calls_of(SENDER).count("send 0x00100403"), 1)
        with open(SHM_FILE, "rb") as f:
            block = parse_block(f.read())
        self.assertEqual(block["reason"], 0)  # taken by the watchdog
        self.assertEqual(block["counts"], [0, 0, 1, 0])
        os.kill(self.monitor, signal.SIGTERM)
        self.wait_monitor_end()

    def test_exit_countdown_ends_a_stuck_shutdown_with_status_one(self):
        self.use_modules({SENDER: "stop_sleep_ms=600000"})
        d = self.foreground(["-o", "zorb_exit_timeout=2"])
        d.wait_ready()
        self.assertEqual(d.stop(), 1)
        self.assertEqual(self.calls_of(SENDER), ["init", "start", "notify_stop", "stop"])
        self.assertIn("[MainExit] >> main_exit Countdown 2", self.scratch.log_text())

    def test_a_feature_change_under_way_at_stop_does_not_hold_the_stop(self):
        """A module's handler that changes the active features while the
        daemon stops, as the configuration applied once the scan engine has
        loaded may, gets no lock the stop holds while it waits for that very
        handler: the change is refused at once, nothing is started again,
        no unload waits its bound, and the stop ends with 0."""
        # On the ready event, which reaches modules only once all have started.
        react = STATE_READY
        self.use_modules({SENDER: "register=0x%x/1/1,react_code=0x%x,react_features=CORE,react_at_stop=1"
                                  % (react, react)})
        d = self.foreground()
        d.wait_ready()
        wait_until(lambda: "receive 0x%08x" % react in self.calls_of(SENDER), "the change to be under way")
        self.assertEqual(d.stop(), 0)
        log = self.scratch.log_text()
        self.assertIn("[MODULE] Active features not applied: the modules are stopping", log)
        self.assertIn("react refused", self.calls_of(SENDER))
        self.assertNotIn("due to feature is", log)
        self.assertNotIn("Events are still being delivered while module", log)
        self.assertNotIn("[MainExit] << main_exit", log)
        self.assertEqual(self.calls_of(SENDER).count("start"), 1)

    def check_failed_start(self, failing, abort_line):
        self.use_modules({SENDER: "", TARGET: failing})
        d = self.foreground()
        self.assertEqual(d.wait(), 1)
        log = self.scratch.log_text()
        self.assertIn(abort_line, log)
        self.assertNotIn("[MODULE] Release all modules done", log)
        self.assertIn("init", self.calls_of(SENDER))
        self.assertNotIn("destroy", self.calls_of(SENDER))
        self.assertNotIn("destroy", self.calls_of(TARGET))

    def test_failed_init_ends_without_releasing_the_modules(self):
        self.check_failed_start("init=fail", "Init plugins failed, abort")

    def test_failed_start_ends_without_releasing_the_modules(self):
        self.check_failed_start("start=fail", "Start plugins failed, abort")

if __name__ == "__main__":
    unittest.main()
