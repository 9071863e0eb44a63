"""wox_am without -n: daemonising, pid file and the restart watchdog."""

import os
import signal
import struct
import time
import unittest

import subprocess

from wox_am_harness import (OWNER_VARIABLE, PATIENCE, PID_FILE, SHM_FILE, WOX_AM, WatchdogTestCase, alive, cmdline,
                            kill_leftover_daemons, own_daemons, parent_of, read_daemon_pid_file, read_pid_file, run,
                            wait_until)


def store_restart_reason(reason):
    """What the worker stores before an exit for a restart (3: thread-pool
    mode changed): the reason word at offset 144 of the state block."""
    with open(SHM_FILE, "r+b") as f:
        f.seek(144)
        f.write(struct.pack("=I", reason))


class Watchdog(WatchdogTestCase):
    def test_clean_up_ends_only_the_daemons_this_test_started(self):
        # A process whose command line is the staged daemon's, started by
        # someone else (it lacks this test's mark).
        env = {k: v for k, v in os.environ.items() if k != OWNER_VARIABLE}
        other = subprocess.Popen(["bash", "-c", 'exec -a "$0" sleep 600', WOX_AM], env=env)
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        wait_until(lambda: cmdline(other.pid)[:1] == [WOX_AM.encode()], "the other process")
        worker = self.start()
        kill_leftover_daemons(self.owner)
        self.assertFalse(alive(worker))
        self.assertFalse(alive(self.monitor))
        self.assertTrue(alive(other.pid), "a daemon another started was ended")

    def test_pid_file_names_the_watchdog_and_sigterm_ends_both(self):
        worker = self.start()
        with open(PID_FILE) as f:
            self.assertEqual(f.read(), "%d\n" % self.monitor)
        self.assertEqual(parent_of(worker), self.monitor)
        # The watchdog's lines come from its own logger thread, beside the worker's.
        self.scratch.wait_log("[DAEMON] do restart trashing control 0.")
        forked = "[DAEMON] fork child process %X:%X:%X is_running:1" % (worker, self.monitor, self.monitor)
        self.scratch.wait_log(forked)
        # The worker maps the block again over the one it inherited: no deinit.
        self.scratch.wait_log("Init shared memory successfully")
        self.assertNotIn("Deinit shared memory successfully", self.scratch.log_text())

        os.kill(self.monitor, signal.SIGTERM)
        self.wait_monitor_end()
        self.assertFalse(alive(worker))
        log = self.scratch.log_text()
        self.assertIn("event is received. exit application", log)
        self.assertIn("[DAEMON] Child process exited with status 0", log)
        self.assertNotIn("[DAEMON] Delaying", log)
        self.assertIn("Pid %X/%X delete pid file." % (self.monitor, self.monitor), log)

    def test_start_answers_once_the_worker_has_started(self):
        r = run(["-d", self.scratch.dir, "-g", self.scratch.dir])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # No wait: the answer itself says the worker is up.
        self.assertIn("Change ZORB state ready done", self.scratch.log_text())
        self.monitor = wait_until(read_daemon_pid_file, "the pid file to name the daemon")
        self.assertEqual(len(self.workers()), 1)

    def test_a_worker_that_fails_its_start_fails_the_start(self):
        mapping = self.scratch.path("feature_set_mapping.cfg")
        with open(mapping, "rb") as f:
            cut = f.read()[:300]
        with open(mapping, "wb") as f:
            f.write(cut)
        r = run(["-d", self.scratch.dir, "-g", self.scratch.dir])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("wox_am: start failed: the worker's start-up failed (exit status 1)", r.stderr)
        # Nothing is left running: the watchdog ended with its worker.
        wait_until(lambda: not [p for p in own_daemons(self.owner) if alive(p)], "the daemon's processes to end")
        self.assertFalse(os.path.exists(PID_FILE))
        log = self.scratch.log_text()
        self.assertNotIn("Change ZORB state ready done", log)
        self.assertIn("[DAEMON] Child process exited with status 256", log)

    def test_second_start_is_refused(self):
        self.start()
        r = run(["-d", self.scratch.dir, "-g", self.scratch.dir])
        self.assertEqual(r.returncode, 1)
        log = self.scratch.log_text()
        self.assertIn("Error: %s (%u) is running." % (PID_FILE, self.monitor), log)
        self.assertIn("another wox_am process is already running, exiting", log)
        # Its "daemon error. exit" comes before the logger runs: it is lost.
        self.assertNotIn("daemon error. exit", r.stdout + r.stderr)
        self.assertEqual(read_pid_file(), self.monitor)
        self.assertEqual(len(self.workers()), 1)

    def test_starts_at_once_leave_one_daemon(self):
        # Both may pass the pid-file check before either watchdog exists; the
        # lock on the pid file lets only one watchdog live.
        starts = [subprocess.Popen([WOX_AM, "-d", self.scratch.dir, "-g", self.scratch.dir],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(2)]
        for p in starts:
            p.wait(timeout=PATIENCE)
        self.monitor = wait_until(read_pid_file, "the pid file")
        self.wait_worker()
        # A losing watchdog has ended by now: it exits before forking a worker.
        wait_until(lambda: len([p for p in own_daemons(self.owner) if alive(p)]) == 2, "one watchdog and one worker")
        self.assertEqual(len(self.workers()), 1)
        self.assertEqual(self.scratch.count("Change ZORB state ready done"), 1)

    def test_watchdog_started_under_another_path_is_still_seen(self):
        # Not recognisable by its command line, the running watchdog is found
        # by the lock it holds on the pid file.
        link = self.scratch.path("other_wox_am")
        os.symlink(WOX_AM, link)
        r = subprocess.run([link, "-d", self.scratch.dir, "-g", self.scratch.dir], timeout=PATIENCE)
        self.assertEqual(r.returncode, 0)
        monitor = wait_until(read_pid_file, "the pid file")
        self.addCleanup(self.end_process_group, monitor)
        self.scratch.wait_log("Change ZORB state ready done")
        r = run(["-d", self.scratch.dir, "-g", self.scratch.dir])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(read_pid_file(), monitor)
        self.assertIn("another wox_am process is already running, exiting", self.scratch.log_text())

    def end_process_group(self, monitor):
        try:
            os.killpg(os.getpgid(monitor), signal.SIGKILL)
        except ProcessLookupError:
            pass
        wait_until(lambda: not alive(monitor), "the watchdog to end", 10)

    def test_crashed_worker_is_restarted_after_a_growing_delay(self):
        worker = self.start()
        for restart, delay_ms in ((1, 1000), (2, 2000)):
            killed_at = time.monotonic()
            os.kill(worker, signal.SIGSEGV)
            worker = self.wait_worker(previous=worker, starts=restart + 1)
            self.assertGreaterEqual(time.monotonic() - killed_at, delay_ms / 1000.0 - 0.05)
            # The handler aborts: the watchdog sees SIGABRT.
            self.scratch.wait_log("[DAEMON] Child process terminated by signal: 6", restart)
            self.scratch.wait_log("[DAEMON] Delaying %dms before restart %d" % (delay_ms, restart))
        self.assertEqual(read_pid_file(), self.monitor)

    def test_a_fatal_or_abort_signal_sent_from_outside_restarts_the_worker(self):
        # An administrator's kill -ABRT (for a core dump) is a crash like any
        # other: the worker ends by the signal, never by a plain exit that
        # would leave the host without a worker. Each row on a watchdog of
        # its own, so each restart is the first, after 1000 ms.
        starts = 0
        for sig in (signal.SIGABRT, signal.SIGQUIT, signal.SIGILL, signal.SIGFPE, signal.SIGSEGV, signal.SIGBUS,
                    signal.SIGSYS, signal.SIGTRAP, signal.SIGXCPU, signal.SIGXFSZ):
            with self.subTest(signal=sig.name):
                kill_leftover_daemons(self.owner)  # a failed round must not decide the next
                worker = self.start()
                starts += 1
                crashes = self.scratch.count("[DAEMON] Child process terminated by signal: 6")
                os.kill(worker, sig)
                # A worker that exited instead ends the watchdog: seen at once.
                wait_until(lambda: [p for p in self.workers() if p != worker] or not alive(self.monitor),
                           "a new worker or the watchdog's end")
                self.assertTrue(alive(self.monitor), "the watchdog ended with its worker")
                worker = self.wait_worker(previous=worker, starts=starts + 1)
                starts += 1
                self.scratch.wait_log("[DAEMON] Child process terminated by signal: 6", crashes + 1)
                self.scratch.wait_log("[DAEMON] Delaying 1000ms before restart 1", starts // 2)
                os.kill(self.monitor, signal.SIGTERM)
                self.wait_monitor_end()

    def test_sigkill_of_the_worker_ends_the_watchdog(self):
        worker = self.start()
        os.kill(worker, signal.SIGKILL)
        self.wait_monitor_end()
        log = self.scratch.log_text()
        self.assertIn("[DAEMON] Child process terminated by force kill", log)
        self.assertEqual(log.count("Change ZORB state ready done"), 1)

    def test_plain_exit_of_the_worker_ends_the_watchdog(self):
        worker = self.start()
        os.kill(worker, signal.SIGTERM)  # the worker alone: it exits 0, no reason stored
        self.wait_monitor_end()
        self.assertEqual(self.scratch.log_text().count("Change ZORB state ready done"), 1)

    def test_exit_with_a_restart_reason_restarts_the_worker(self):
        worker = self.start()
        store_restart_reason(3)
        os.kill(worker, signal.SIGTERM)
        worker = self.wait_worker(previous=worker, starts=2)
        self.scratch.wait_log("[DAEMON] Restart child process due to Change Thread Pool detected")
        with open(SHM_FILE, "rb") as f:
            f.seek(144)
            self.assertEqual(struct.unpack("=I", f.read(4))[0], 0)  # taken and cleared
        os.kill(self.monitor, signal.SIGTERM)
        self.wait_monitor_end()

    def test_a_reason_stored_by_a_worker_that_then_died_by_a_signal_decides_no_later_end(self):
        worker = self.start()
        # A worker that stored its restart reason and was then ended by a
        # signal (kill -ABRT in its shutdown): restarted as after a crash,
        # and the reason goes with it.
        store_restart_reason(3)
        os.kill(worker, signal.SIGABRT)
        worker = self.wait_worker(previous=worker, starts=2)
        self.scratch.wait_log("[DAEMON] Child process terminated by signal: 6")
        # The new worker's plain exit ends the watchdog, as it would have.
        os.kill(worker, signal.SIGTERM)
        wait_until(lambda: not alive(self.monitor) or "Restart child process due to" in self.scratch.log_text(),
                   "the watchdog's end or a restart")
        self.assertFalse("Restart child process due to" in self.scratch.log_text(),
                         "a plain exit was restarted for the reason the worker ended by the signal had stored")
        self.wait_monitor_end()

    def test_stale_and_garbage_pid_files_are_replaced(self):
        dead = os.fork()
        if dead == 0:
            os._exit(0)
        os.waitpid(dead, 0)
        for content in ("%d\n" % dead, "not a pid\n", "%d\n" % os.getpid()):
            with self.subTest(content=content):
                kill_leftover_daemons(self.owner)  # a failed round must not decide the next
                with open(PID_FILE, "w") as f:
                    f.write(content)
                self.start()
                self.assertEqual(read_pid_file(), self.monitor)
                os.kill(self.monitor, signal.SIGTERM)
                self.wait_monitor_end()


if __name__ == "__main__":
    unittest.main()
