"""The daemon's own files against an operator's mistakes and a local attacker:
planted links, FIFOs and devices, foreign files, full disks, spoofed
processes, an orphaned worker. Every test checks that its decoys outside the
scratch directories were left alone."""

import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import unittest

from wox_am_harness import (PATIENCE, PID_FILE, SHM_FILE, WORK_DIR, WOX_AM, DaemonTestCase, Foreground,
                            WatchdogTestCase, alive, cmdline, no_core_files, read_daemon_pid_file, read_pid_file, run,
                            wait_until)

IS_ROOT = os.geteuid() == 0
CLEANUP_SCRIPT = os.path.join(os.path.dirname(WOX_AM), "wox_am.cleanup")
READY = "Change ZORB state ready done"


class Decoys:
    """Files outside the scratch directory that the daemon must never write."""

    def __init__(self, case):
        self.dir = tempfile.mkdtemp(prefix="wox_am_decoy.")
        case.addCleanup(shutil.rmtree, self.dir, True)
        self.files = {}

    def make(self, name):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("decoy " + name)
        self.files[path] = "decoy " + name
        return path

    def assert_untouched(self, case):
        for path, text in self.files.items():
            with open(path) as f:
                case.assertEqual(f.read(), text, path)


class Daemon(Foreground):
    """wox_am -n with its own settings file (and umask); its standard output,
    where the logger copies every line, in a file of the scratch."""

    def __init__(self, case, ini_path=None, umask=None):
        self.scratch = case.scratch
        self.out_path = self.scratch.path("stdout.txt")
        self.out = open(self.out_path, "wb")
        case.addCleanup(self.kill)
        args = [WOX_AM, "-n", "-d", self.scratch.dir, "-g", self.scratch.dir,
                "-f", ini_path or self.scratch.path("wox_am.ini")]

        def prepare():
            no_core_files()
            if umask is not None:
                os.umask(umask)
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, preexec_fn=prepare)

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def wait_ready(self):
        # Not through the log file: a test may have planted a link in its place.
        wait_until(lambda: READY in self.output(), "the daemon to be ready")


def is_socket(path):
    try:
        return stat.S_ISSOCK(os.lstat(path).st_mode)
    except OSError:
        return False


def connects(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


class PlantedFiles(DaemonTestCase):
    def test_links_in_the_working_and_log_directories_are_not_followed(self):
        decoys = Decoys(self)
        for name in ("modules.dmp", "zorb_healthcheck.state.tmp", "wox_am.log"):
            os.symlink(decoys.make(name), self.scratch.path(name))
        d = Daemon(self)
        d.wait_ready()
        self.assertEqual(d.stop(), 0, d.output()[-3000:])
        decoys.assert_untouched(self)
        out = d.output()
        self.assertIn("[MODULE] Can not write modules.dmp", out)
        # The health-check state was written anew beside the link's place.
        self.assertIn("state=stopped", self.scratch.read("zorb_healthcheck.state"))

    def test_files_get_private_modes_whatever_the_umask(self):
        d = Daemon(self, umask=0)
        d.wait_ready()
        self.assertEqual(d.stop(), 0)
        for name in ("wox_am.log", "modules.dmp", "zorb_healthcheck.state"):
            mode = os.stat(self.scratch.path(name)).st_mode
            self.assertEqual(mode & 0o022, 0, "%s has mode %o" % (name, mode & 0o777))

    def test_working_directory_writable_by_others_is_refused(self):
        for mode in (0o777, 0o1777, 0o775):
            with self.subTest(mode=oct(mode)):
                os.chmod(self.scratch.dir, mode)
                r = run(["-n", "-d", self.scratch.dir, "-g", self.scratch.dir])
                self.assertEqual(r.returncode, 1)
                self.assertIn("working directory %s is writable by others, exit." % self.scratch.dir, r.stderr)
                self.assertFalse(os.path.exists(self.scratch.log))
        os.chmod(self.scratch.dir, 0o700)

    def test_fifo_and_device_settings_files_neither_hang_nor_exhaust(self):
        os.mkfifo(self.scratch.path("wox_am.ini"))
        os.mkfifo(self.scratch.path("wox_am-guest.ini"))
        d = Daemon(self)
        d.wait_ready()
        self.assertEqual(d.stop(), 0, d.output()[-3000:])
        self.assertIn("fopen(%s) failed" % self.scratch.path("wox_am.ini"), d.output())
        self.assertIn("[MainExit] >> main_exit Countdown", self.scratch.log_text())

    @unittest.skipUnless(IS_ROOT, "making a device node needs root")
    def test_zero_device_as_settings_files(self):
        os.mknod(self.scratch.path("wox_am-guest.ini"), 0o600 | stat.S_IFCHR, os.makedev(1, 5))
        d = Daemon(self, ini_path="/dev/zero")
        d.wait_ready()
        self.assertEqual(d.stop(), 0, d.output()[-3000:])
        self.assertIn("fopen(/dev/zero) failed", d.output())

    def test_fifo_mapping_ends_start_up(self):
        mapping = self.scratch.path("feature_set_mapping.cfg")
        os.unlink(mapping)
        os.mkfifo(mapping)
        d = Daemon(self)
        self.assertEqual(d.wait(), 1)
        self.assertNotIn(READY, self.scratch.log_text())

    def test_exit_timeout_below_one_still_shuts_down_in_order(self):
        self.scratch.write("wox_am.ini", "main=zorb_exit_timeout=0\n")
        d = Daemon(self)
        d.wait_ready()
        self.assertEqual(d.stop(), 0, d.output()[-3000:])
        log = self.scratch.log_text()
        self.assertIn("zorb_exit_timeout 0 set too low, has been reset to 1", log)
        self.assertInOrder(log, ["Deinit ZORB states successfully", "[OSSL] cleanup done"])

    def test_directory_in_the_socket_place_is_waited_out(self):
        sock = self.scratch.path("am_cmd_socket")
        os.mkdir(sock)
        d = Daemon(self)
        d.wait_ready()
        wait_until(lambda: "[wox_am/3] | [AMCMDIPC] Error on socket bind" in self.scratch.log_text(),
                   "the bind failure at level 3")
        os.rmdir(sock)
        wait_until(lambda: is_socket(sock) and connects(sock), "the command socket")
        self.scratch.wait_log("[AMCMDIPC] command socket ready after")
        self.assertEqual(d.stop(), 0)


class ForeignFiles(WatchdogTestCase):
    def test_pid_file_fifo_fails_the_start_at_once(self):
        os.mkfifo(PID_FILE)
        r = run(["-d", self.scratch.dir, "-g", self.scratch.dir])
        self.assertEqual(r.returncode, 1)
        self.assertIn("%s is not a regular file" % PID_FILE, r.stderr)
        self.assertTrue(stat.S_ISFIFO(os.lstat(PID_FILE).st_mode))

    @unittest.skipUnless(IS_ROOT, "needs another user")
    def test_spoofed_command_line_does_not_lock_the_daemon_out(self):
        # Any user can start a process whose argv[0] is the daemon's path.
        spoof = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "bash", "-c",
                                  'exec -a "$0" sleep 600', WOX_AM])
        self.addCleanup(spoof.wait)
        self.addCleanup(spoof.kill)
        wait_until(lambda: cmdline(spoof.pid)[:1] == [WOX_AM.encode()], "the spoofing process")
        with open(PID_FILE, "w") as f:
            f.write("%d\n" % spoof.pid)
        self.start()
        self.assertNotEqual(self.monitor, spoof.pid)
        self.assertTrue(alive(spoof.pid))

    @unittest.skipUnless(IS_ROOT, "needs another user")
    def test_state_file_of_another_user_is_replaced(self):
        with open(SHM_FILE, "wb") as f:
            f.write(b"\0" * 176)
        os.chown(SHM_FILE, 65534, 65534)
        os.chmod(SHM_FILE, 0o666)
        # What the file's owner keeps open: a way to forge a restart reason.
        forged = os.open(SHM_FILE, os.O_RDWR)
        self.addCleanup(os.close, forged)
        worker = self.start()
        st = os.stat(SHM_FILE)
        self.assertEqual(st.st_uid, os.geteuid())
        self.assertEqual(st.st_mode & 0o077, 0)
        os.pwrite(forged, (3).to_bytes(4, "little"), 144)
        # A stop request to the worker stays a stop.
        os.kill(worker, signal.SIGTERM)
        self.wait_monitor_end()
        log = self.scratch.log_text()
        self.assertIn("Replace %s: owner 65534, mode 666" % SHM_FILE, log)
        self.assertNotIn("Restart child process due to", log)


class Orphan(WatchdogTestCase):
    def test_orphaned_worker_leaves_its_successors_files_alone(self):
        old_worker = self.start()
        old_monitor = self.monitor
        # Held while its watchdog dies and a new daemon starts, so that it
        # ends only after its successor is ready.
        os.kill(old_worker, signal.SIGSTOP)
        self.addCleanup(lambda: alive(old_worker) and os.kill(old_worker, signal.SIGKILL))
        os.kill(old_monitor, signal.SIGKILL)
        wait_until(lambda: not alive(old_monitor), "the old watchdog to die")
        r = run(["-d", self.scratch.dir, "-g", self.scratch.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.monitor = wait_until(lambda: read_daemon_pid_file() not in (None, old_monitor) and read_pid_file(),
                                  "the pid file to name the new watchdog")
        new_worker = self.wait_worker(starts=2)
        dump = self.scratch.read("modules.dmp")
        state = self.scratch.read("zorb_healthcheck.state")
        self.assertIn("[STARTED]", dump)
        self.assertIn("pid=%d\n" % new_worker, state)
        os.kill(old_worker, signal.SIGCONT)
        wait_until(lambda: not alive(old_worker), "the orphaned worker to end")
        self.assertEqual(self.scratch.read("modules.dmp"), dump)
        self.assertEqual(self.scratch.read("zorb_healthcheck.state"), state)
        self.assertTrue(alive(new_worker))
        self.assertEqual(read_pid_file(), self.monitor)


def run_in_full_data_root(args):
    """wox_am with its variable-data directory on a full tmpfs of its own,
    mounted in a private mount namespace that ends with the processes."""
    script = ('mount -t tmpfs -o size=64k tmpfs "$1" || exit 99; '
              'dd if=/dev/zero of="$1/filler" bs=4k 2>/dev/null; shift; exec "$@"')
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", WORK_DIR,
                           WOX_AM] + args, capture_output=True, text=True, errors="replace", timeout=PATIENCE,
                          preexec_fn=no_core_files)


@unittest.skipUnless(IS_ROOT, "mounting a small tmpfs needs root")
class FullDataRoot(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.had_shm = os.path.exists(SHM_FILE)

    def check(self, r, status):
        self.assertNotEqual(r.returncode, 99, "tmpfs mount failed: " + r.stderr)
        self.assertEqual(r.returncode, status, r.stdout[-2000:] + r.stderr)
        self.assertIn("Allocate %s failed: No space left on device(28)" % SHM_FILE, self.scratch.log_text())
        self.assertNotIn(READY, self.scratch.log_text())
        # Nothing reached the real data root below the mount.
        self.assertEqual(os.path.exists(SHM_FILE), self.had_shm)

    def test_foreground_start_fails_with_a_reason(self):
        r = run_in_full_data_root(["-n", "-d", self.scratch.dir, "-g", self.scratch.dir])
        self.check(r, 1)

    def test_daemon_start_reports_the_watchdog_failure(self):
        r = run_in_full_data_root(["-d", self.scratch.dir, "-g", self.scratch.dir])
        self.check(r, 1)
        self.assertIn("start failed: cannot set up the state block: Allocate %s failed" % SHM_FILE, r.stderr)


class CleanupScript(unittest.TestCase):
    def test_names_with_newlines_are_one_name(self):
        scratch = tempfile.mkdtemp(prefix="wox_am_cleanup.")
        self.addCleanup(shutil.rmtree, scratch, True)
        keep = ("precious.txt", "feature_set_mapping.cfg", "core.9")
        hostile = ("core.0\nprecious.txt", "core.1\nfeature_set_mapping.cfg")
        for age, name in enumerate(reversed(keep + hostile + ("core.5", "core"))):
            path = os.path.join(scratch, name)
            with open(path, "w") as f:
                f.write(name)
            os.utime(path, (1000000 + age * 100, 1000000 + age * 100))
        os.mkdir(os.path.join(scratch, "core.7"))  # a directory is never touched
        env = dict(os.environ, ZORB_CORE_MAX="1", ZORB_BT_MAX="10", ZORB_GDB_BT_MAX="10")
        subprocess.run([CLEANUP_SCRIPT], cwd=scratch, env=env, check=True, timeout=PATIENCE)
        # core.9 is the newest core file; all other core files go.
        self.assertEqual(sorted(os.listdir(scratch)), sorted(keep + ("core.7",)))


if __name__ == "__main__":
    unittest.main()
