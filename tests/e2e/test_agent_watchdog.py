"""wox_agent as a daemon under its restart watchdog."""

import os
import signal
import stat
import time
import unittest

from wox_agent_harness import (AgentTestCase, DRIVER, PATIENCE, PID_DIR, alive, become_subreaper,
                               wait_until)

# Each start appends a line to work/starts; the n-th start does what the
# comma list in work/plan says: "exit:N", "crash", or "stay" (wait for SIGTERM).
# The first start waits for work/go, so the test knows the watchdog's pid
# before anything ends.
APP = """
local M = {}
function M.main()
  local work = dom:get('app.path.work')
  local f = io.open(work .. '/starts', 'a') f:write('start\\n') f:close()
  local n = 0
  for _ in io.lines(work .. '/starts') do n = n + 1 end
  while n == 1 and not io.open(work .. '/go') do os.execute('sleep 0.05') end
  local plan = {}
  for step in io.open(work .. '/plan'):read('*a'):gmatch('[^,%s]+') do plan[#plan + 1] = step end
  local step = plan[n] or 'stay'
  if step == 'crash' then os.execute('kill -SEGV $PPID') end
  local code = step:match('^exit:(%d+)$')
  if code then os.exit(tonumber(code)) end
  return 0
end
function M.shutdown()
  local f = io.open(dom:get('app.path.work') .. '/shutdowns', 'a') f:write('shutdown\\n') f:close()
  return 0
end
return M
"""


class Watchdog(AgentTestCase):
    @classmethod
    def setUpClass(cls):
        become_subreaper()

    def setUp(self):
        super().setUp()
        self.name = "wd%d_%s" % (os.getpid(), self._testMethodName[-12:])
        self.make_app(self.name, APP)
        os.makedirs(self.work)
        self.pid_file = os.path.join(PID_DIR, self.name + ".pid")
        self.watchdog = None

    def tearDown(self):
        if self.watchdog and alive(self.watchdog):
            os.killpg(os.getpgid(self.watchdog), signal.SIGKILL)
            self.reap(self.watchdog)
        # the daemon's intermediate process ended as our child too
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
        if os.path.exists(self.pid_file):
            os.unlink(self.pid_file)
        super().tearDown()

    def plan(self, steps):
        with open(os.path.join(self.work, "plan"), "w") as f:
            f.write(steps)

    def starts(self):
        try:
            with open(os.path.join(self.work, "starts")) as f:
                return len(f.readlines())
        except FileNotFoundError:
            return 0

    def reap(self, pid):
        """The watchdog's exit status (it is our child as subreaper)."""
        def done():
            # The daemon's intermediate process may still be alive when the
            # pid file appears; the watchdog is ours only once it has ended.
            try:
                got, status = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                return None
            return (status,) if got == pid else None
        status = wait_until(done, "the watchdog %d to end" % pid)[0]
        return os.waitstatus_to_exitcode(status)

    def start(self, plan, stale=0):
        self.plan(plan)
        done = self.run_agent(["-a", self.name, "-b"])
        self.assertEqual(done.returncode, 0, done.stderr)
        pid = wait_until(lambda: self.read_pid() not in (0, stale) and self.read_pid(),
                         "the pid file " + self.pid_file)
        self.watchdog = pid
        wait_until(lambda: self.starts() == 1, "the first start")
        open(os.path.join(self.work, "go"), "w").close()
        return pid

    def read_pid(self):
        try:
            with open(self.pid_file) as f:
                return int(f.read().strip() or 0)
        except (FileNotFoundError, ValueError):
            return 0

    def test_restart_after_exit_3_and_crash_then_end_with_the_child_code(self):
        pid = self.start("exit:3,crash,exit:2")
        self.assertEqual(self.reap(pid), 2)
        log = self.log_text(self.name)
        self.assertEqual(self.starts(), 3)
        self.assertIn("Child process exited with status 768 (exit 3)", log)
        self.assertIn("Delaying 1000ms before restart 1", log)
        # SIGSEGV; a sanitizer build turns it into an abort
        self.assertRegex(log, r"Error: Child process crashed with status \d+ \(signal (11: Segmentation fault|6: Aborted)\)")
        if "signal 11" in log:
            with open(os.path.join(self.work, "diag", self.name + ".mdmp")) as f:
                self.assertIn(self.name + ": crashed with signal 11", f.read())
        self.assertIn("Delaying 2000ms before restart 2", log)
        self.assertIn("Child process exited with status 512 (exit 2)", log)
        self.assertFalse(os.path.exists(self.pid_file))

    def test_exit_0_ends_the_watchdog(self):
        pid = self.start("exit:0")
        self.assertEqual(self.reap(pid), 0)
        self.assertEqual(self.starts(), 1)
        self.assertFalse(os.path.exists(self.pid_file))

    def test_sigterm_stops_child_and_watchdog(self):
        pid = self.start("stay")
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(self.reap(pid), 0)
        log = self.log_text(self.name)
        self.assertIn("sigwait(): caught signal 15", log)
        self.assertIn("Child process exited with status 0 (exit 0)", log)
        with open(os.path.join(self.work, "shutdowns")) as f:
            self.assertEqual(f.read(), "shutdown\n")
        self.assertFalse(os.path.exists(self.pid_file))

    def test_sigterm_during_the_restart_delay_stops(self):
        pid = self.start("exit:3,exit:3,stay")
        self.wait_log(self.name, "Delaying 2000ms before restart 2")
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(self.reap(pid), 0)
        self.assertEqual(self.starts(), 2)
        self.assertFalse(os.path.exists(self.pid_file))

    def test_live_pid_file_refuses_and_stale_one_is_replaced(self):
        with open(self.pid_file, "w") as f:
            f.write("%d\n" % os.getpid())
        done = self.run_agent(["-a", self.name, "-b"])
        self.assertEqual(done.returncode, 1)
        self.assertIn("%s present, exiting" % self.pid_file, self.log_text(self.name))
        # a pid that cannot be running (above the kernel's limit)
        with open("/proc/sys/kernel/pid_max") as f:
            dead = int(f.read()) + 1
        with open(self.pid_file, "w") as f:
            f.write("%d\n" % dead)
        pid = self.start("exit:0", stale=dead)
        self.assertEqual(self.reap(pid), 0)
        self.assertIn("present (pid=%d), but doesn't seem to be running." % dead, self.log_text(self.name))

    def test_driver_script_runs_before_restart_after_exit_3(self):
        os.makedirs(os.path.dirname(DRIVER), exist_ok=True)
        marker = os.path.join(self.work, "driver")
        with open(DRIVER, "w") as f:
            f.write("#!/bin/sh\necho \"$1\" >> '%s'\n" % marker)
        os.chmod(DRIVER, 0o755)
        try:
            pid = self.start("exit:3,exit:0")
            self.assertEqual(self.reap(pid), 0)
        finally:
            os.unlink(DRIVER)
        with open(marker) as f:
            self.assertEqual(f.read(), "stopmod\n")
        self.assertIn("Driver stopped using %s" % DRIVER, self.log_text(self.name))


if __name__ == "__main__":
    unittest.main()
