"""The staged wox_am at the host's limits: no task left for a new thread, no
address space left for a request body.

Tasks are limited with a control group of the pids controller made for the
test (cgroup v1 under /sys/fs/cgroup/pids, or v2 where the pids controller is
delegated to the root's children); the task limit of RLIMIT_NPROC does not
bind root. A cgroup's limit may be set below what its members already run:
they keep their threads, and every new one is refused. So a running daemon
moved into a group with room for no task meets the limit at its next thread,
as it would on a host whose task limit is reached; a daemon started inside
a small group meets it during its start. These rows need root and a pids
controller, and skip with the reason otherwise.

Memory is limited with RLIMIT_AS set on the running daemon (prlimit) a few
MiB above what it maps; the address sanitizer's build maps terabytes of
shadow memory and cannot run under such a limit, so that row skips there.
"""

import itertools
import os
import resource
import shutil
import signal
import subprocess
import uuid

from e2e_support import ENGINE_IN_FORCE
from test_cmd_socket import HEADER, HOST, Agent, Client, CmdSocket
from test_config_store import global_body
from wox_am_harness import PATIENCE, WOX_AM, WORK_DIR, DaemonTestCase, Foreground, no_core_files, wait_until

SANITIZED = os.environ.get("ZORB_E2E_LEAK_CHECK") == "1"
START_FAILED = ("Start plugins failed, abort", "Init plugins failed, abort", "memory allocation error, exit")


def am_global_body(deferred):
    """A global configuration with the anti-malware feature on, and deferred
    scanning on or off."""
    return global_body(nubra="false").replace(
        b"</AmGlobalConfig>",
        b'<Features><Feature name="AM" state="1"/></Features>'
        b'<ScanOptionSetting enableWriteDeferredScan="%d"/></AmGlobalConfig>' % (1 if deferred else 0))


def pids_hierarchy():
    """The directory under which a pids control group can be made, or None."""
    v1 = "/sys/fs/cgroup/pids"
    if os.path.isfile(os.path.join(v1, "cgroup.procs")) and os.access(v1, os.W_OK):
        return v1
    for v2 in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        try:
            with open(os.path.join(v2, "cgroup.subtree_control")) as f:
                if "pids" in f.read().split() and os.access(v2, os.W_OK):
                    return v2
        except OSError:
            pass
    return None


class TaskLimit:
    """A pids control group of the test's own. Processes moved in may run
    at most `max` tasks together; the group goes at the test's end, its
    members moved back first."""

    def __init__(self, test):
        root = pids_hierarchy()
        if root is None or os.geteuid() != 0:
            test.skipTest("no pids control group can be made here (needs root and the pids controller)")
        self.root = root
        self.dir = os.path.join(root, "wox_am_e2e_%s" % uuid.uuid4().hex[:12])
        os.mkdir(self.dir)
        test.addCleanup(self.remove)

    def set_max(self, count):
        with open(os.path.join(self.dir, "pids.max"), "w") as f:
            f.write(str(count))

    def add(self, pid):
        """Moves the process, all its threads, into the group."""
        with open(os.path.join(self.dir, "cgroup.procs"), "w") as f:
            f.write(str(pid))

    def enter(self):
        """For preexec_fn: the starting process joins the group itself."""
        self.add(os.getpid())

    def members(self):
        try:
            with open(os.path.join(self.dir, "cgroup.procs")) as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []

    def release(self):
        """No limit any more: the members go back to the root group."""
        for pid in self.members():
            try:
                with open(os.path.join(self.root, "cgroup.procs"), "w") as f:
                    f.write(str(pid))
            except OSError:
                pass  # ended meanwhile

    def remove(self):
        self.release()
        try:
            os.rmdir(self.dir)
        except OSError:
            pass


class LimitedCase(DaemonTestCase):
    def start_daemon(self):
        self.daemon = Foreground(self.scratch)
        self.addCleanup(self.daemon.kill)
        self.daemon.wait_ready()
        self.socket_path = self.scratch.path("am_cmd_socket")
        wait_until(self.accepts, "the command socket to accept")
        self.agent = Agent(self.socket_path)

    accepts = CmdSocket.accepts

    def connected(self):
        """A connection whose thread is running: the server has answered on
        it. It must bring its next request within the daemon's 3-s time-out."""
        c = Client(self.socket_path)
        self.addCleanup(c.close)
        self.assertEqual(c.ask(52, seq=7)[:3], (7, -1, 0))
        return c

    def serving_until(self, c, predicate, what):
        """Waits for predicate, asking on c between its checks, at most a
        second apart: each answer shows the daemon serving, and the
        connection never sits idle long enough for the daemon to close it."""
        seqs = itertools.count(100)

        def served_and_done():
            seq = next(seqs)
            self.assertEqual(c.ask(52, seq=seq)[:3], (seq, -1, 0))
            return predicate()
        wait_until(served_and_done, what, interval=1.0)

    def assert_up(self):
        self.assertIsNone(self.daemon.proc.poll(), self.scratch.read("stdout.txt")[-3000:])
        self.assertEqual(self.agent.ask(52, seq=4242)[:3], (4242, -1, 0))



class TaskLimitRows(LimitedCase):
    def generations(self):
        return self.scratch.count(ENGINE_IN_FORCE)

    def test_an_engine_update_with_no_task_left_switches_the_engine_and_the_daemon_stays(self):
        # The engine is switched inside scan control on an event thread that
        # already runs: no task is needed for it.
        limit = TaskLimit(self)
        # The shipped pattern set: an engine object can be built.
        shutil.copy(os.path.join(WORK_DIR, "brx$vpn.001"), self.scratch.dir)
        self.start_daemon()
        self.assertEqual(self.agent.ask(1, seq=1, body=am_global_body(deferred=False))[1], 0)
        wait_until(lambda: self.generations() >= 1, "the first engine object")
        c = self.connected()
        limit.set_max(1)
        limit.add(self.daemon.proc.pid)
        before = self.generations()
        self.assertEqual(c.ask(8, seq=2)[1], 0)
        # No task for a new connection's thread: the wait goes on asking on
        # this one, which also keeps it from the daemon's idle close.
        self.serving_until(c, lambda: self.generations() > before, "the new engine generation")
        self.assertIsNone(self.daemon.proc.poll(), self.scratch.read("stdout.txt")[-3000:])
        limit.release()
        self.assert_up()
        self.assertEqual(self.daemon.stop(), 0, self.scratch.read("stdout.txt")[-6000:])

    def test_deferred_scanning_switched_on_with_no_task_left_fails_and_the_daemon_stays(self):
        limit = TaskLimit(self)
        # The shipped pattern set: an engine object can be built.
        shutil.copy(os.path.join(WORK_DIR, "brx$vpn.001"), self.scratch.dir)
        self.start_daemon()
        self.assertEqual(self.agent.ask(1, seq=1, body=am_global_body(deferred=False))[1], 0)
        c = self.connected()
        limit.set_max(1)
        limit.add(self.daemon.proc.pid)
        c.ask(1, seq=2, body=am_global_body(deferred=True))
        self.scratch.wait_log("Deferred scan worker 1 of 1 not started")
        self.scratch.wait_log("Failed to init Deferred Scan")
        self.assertIsNone(self.daemon.proc.poll(), self.scratch.read("stdout.txt")[-3000:])
        limit.release()
        self.assert_up()
        # The next configuration that asks for it switches it on.
        self.assertEqual(self.agent.ask(1, seq=3, body=am_global_body(deferred=True))[1], 0)
        self.assert_up()
        self.assertEqual(self.scratch.count("Failed to init Deferred Scan"), 1)
        self.assertEqual(self.daemon.stop(), 0)

    def test_a_start_with_too_few_tasks_ends_with_its_exit_status(self):
        limit = TaskLimit(self)
        # The daemon needs some 28 tasks. Below that it meets the limit in
        # its logger (the process exits -1), in its event pools, or among
        # its modules' threads, each a start that fails: exit 1.
        rows = [(1, 255, "g_thread_create")] + [(tasks, 1, None) for tasks in (2, 8, 16, 20, 22, 24, 26)]
        for tasks, status, stderr_text in rows:
            with self.subTest(tasks=tasks):
                limit.set_max(tasks)
                work = self.scratch.path("work%d" % tasks)
                os.mkdir(work, 0o700)
                with open(self.scratch.path("feature_set_mapping.cfg"), "rb") as src, \
                        open(os.path.join(work, "feature_set_mapping.cfg"), "wb") as dst:
                    dst.write(src.read())
                env = None
                if SANITIZED and tasks == 1:
                    # The leak checker stops the process with a task of its
                    # own at exit; a group with room for one task has none.
                    options = os.environ.get("ASAN_OPTIONS", "")
                    env = dict(os.environ, ASAN_OPTIONS=(options + ":" if options else "") + "detect_leaks=0")
                proc = subprocess.run([WOX_AM, "-n", "-d", work, "-g", work], capture_output=True,
                                      errors="replace", text=True, timeout=PATIENCE, env=env,
                                      preexec_fn=lambda: (no_core_files(), limit.enter()))
                try:
                    with open(os.path.join(work, "wox_am.log"), errors="replace") as f:
                        log = f.read()
                except OSError:
                    log = ""
                what = "tasks=%d\n%s\n%s" % (tasks, proc.stderr[-2000:], log[-3000:])
                self.assertEqual(proc.returncode, status, what)
                if stderr_text:
                    self.assertIn(stderr_text, proc.stderr, what)
                else:
                    self.assertTrue(any(line in log for line in START_FAILED), what)


class MemoryLimitRows(LimitedCase):
    def test_a_body_that_cannot_be_allocated_is_answered_minus_one_and_the_daemon_stays(self):
        if SANITIZED:
            self.skipTest("the address sanitizer's shadow memory cannot run under an address-space limit")
        self.start_daemon()
        pid = self.daemon.proc.pid
        with open("/proc/%d/status" % pid) as f:
            mapped = [int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:")][0]
        # Room for a connection thread's stack and small requests, not for
        # a 50 MiB body.
        limit = mapped + (24 << 20)
        resource.prlimit(pid, resource.RLIMIT_AS, (limit, limit))
        self.addCleanup(lambda: self.daemon.proc.poll() is None and resource.prlimit(
            pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY)))
        body = b"<AmGlobalConfig>" + b" " * (50 << 20) + b"</AmGlobalConfig>"
        c = Client(self.socket_path)
        self.addCleanup(c.close)
        try:
            c.send(HEADER.pack(1, 9, 1, HOST, len(body), 0))
            c.send(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the daemon answered and closed before the last bytes
        seq, result, length, _ = c.reply()
        self.assertEqual((seq, result, length), (9, -1, 0))
        self.scratch.wait_log("no memory for its body of %d bytes" % len(body))
        self.assertIsNone(self.daemon.proc.poll(), self.scratch.read("stdout.txt")[-3000:])
        self.assert_up()
        self.assertEqual(self.daemon.stop(), 0)
