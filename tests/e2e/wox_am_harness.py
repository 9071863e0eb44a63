"""Starting and watching the staged wox_am for the end-to-end tests.

The build passes the staged paths in the environment:
  WOX_AM              full path of the staged daemon (the watchdog recognises
                      a running daemon by this command line)
  WOX_AM_WORK_DIR     default work directory under the variable-data root,
                      home of the pid file and wox_am.shm whatever -d says
  ZORB_CONTENT_CRYPT  the mapping cipher tool
  WOX_AM_MAPPING_XML  plain XML of the shipped feature mapping
  ZORB_TESTMOD        the test module library, for use_test_modules

Every process a test starts inherits OWNER_VARIABLE, set afresh for each
test; daemonised launchers, watchdogs and workers keep it. A test stops only
the daemons that carry its own mark, never one another test or a person
started from the same staged program.
"""

import os
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time
import uuid

from e2e_support import EvidenceCase, wait_until

WOX_AM = os.environ["WOX_AM"]
WORK_DIR = os.environ["WOX_AM_WORK_DIR"]
CRYPT = os.environ["ZORB_CONTENT_CRYPT"]
MAPPING_XML = os.environ["WOX_AM_MAPPING_XML"]
PID_FILE = os.path.join(WORK_DIR, "wox_am.pid")
SHM_FILE = os.path.join(WORK_DIR, "wox_am.shm")
STAGED_MAPPING = os.path.join(WORK_DIR, "feature_set_mapping.cfg")

# Waits are bounded so that a broken daemon fails a test instead of hanging
# it; they are no statement about speed.
PATIENCE = 120.0

OWNER_VARIABLE = "WOX_AM_E2E_OWNER"

# The state block: four caches of nine u32, the last restart reason, four
# counts, an unused word, the aggressive-mode expiry (u64). Native order.
BLOCK = struct.Struct("=36I I 4I I Q")
CACHE_NAMES = ("AM", "AM-S", "AM-RT", "IM")
STAT_FIELDS = ("max", "size", "add", "expire", "evict", "collision", "query", "hit", "miss")
assert BLOCK.size == 176


def parse_block(data):
    values = BLOCK.unpack(data[:176])
    caches = {}
    for i, name in enumerate(CACHE_NAMES):
        caches[name] = dict(zip(STAT_FIELDS, values[i * 9:(i + 1) * 9]))
    return {
        "caches": caches,
        "reason": values[36],
        "counts": list(values[37:41]),
        "expire": values[42],
    }


def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def run(args, cwd=None, timeout=PATIENCE, env=None):
    """Runs wox_am to its end (options that exit, or a failing start)."""
    return subprocess.run([WOX_AM] + args, cwd=cwd, capture_output=True, text=True, env=env,
                          errors="replace", timeout=timeout, preexec_fn=no_core_files)


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def is_daemon_process(pid):
    words = cmdline(pid)
    return bool(words) and words[0] == WOX_AM.encode()


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            # The name may hold spaces or parentheses: ppid follows the last ")".
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def daemon_processes():
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and is_daemon_process(int(entry)):
            pids.append(int(entry))
    return pids


def owner_of(pid):
    """The test mark in the process's environment, or None."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            words = f.read().split(b"\0")
    except OSError:
        return None
    prefix = OWNER_VARIABLE.encode() + b"="
    for word in words:
        if word.startswith(prefix):
            return word[len(prefix):].decode(errors="replace")
    return None


def mark_this_test():
    """Gives the processes the running test starts from now on a mark of
    their own, and returns it."""
    owner = uuid.uuid4().hex
    os.environ[OWNER_VARIABLE] = owner
    return owner


def own_daemons(owner):
    return [p for p in daemon_processes() if owner_of(p) == owner]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is as good as gone.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def read_pid_file():
    try:
        with open(PID_FILE) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def read_daemon_pid_file():
    """The pid file's pid once it names a running wox_am.

    The launcher exits 0 only once its watchdog holds and has written the
    file; while a start runs, the file may still hold what was there before."""
    pid = read_pid_file()
    return pid if pid and is_daemon_process(pid) else None


def encrypt_mapping(xml_text, out_path):
    plain = out_path + ".xml"
    with open(plain, "w") as f:
        f.write(xml_text)
    subprocess.run([CRYPT, "encrypt", plain, out_path], check=True, capture_output=True)
    os.unlink(plain)


def use_test_modules(test, scratch, prefix, modules, mapping_dir=None, library=None, shipped_args=None):
    """Gives scratch (or mapping_dir) a mapping whose CORE features also hold
    copies of the test module (or of library): modules maps a module id to
    its argument string. The copies (lib<prefix>_0x<id>.so beside the staged
    modules) go at the test's end. shipped_args maps the id of a shipped
    module to its argument string."""
    lib_dir = os.path.join(os.path.dirname(WOX_AM), "lib")
    with open(MAPPING_XML) as f:
        xml = f.read()
    for module, args in (shipped_args or {}).items():
        xml = re.sub(r'(<Module name="[^"]*" id="0x%06x")/>' % module, r'\1 args="%s"/>' % args, xml)
    lines = []
    for module in modules:
        # A played module stands in for the shipped one of the same id.
        xml = re.sub(r'\s*<Module name="[^"]*" id="0x%06x"/>' % module, "", xml)
    for module, args in modules.items():
        name = "lib%s_0x%06x.so" % (prefix, module)
        target = os.path.join(lib_dir, name)
        shutil.copy(library or os.environ["ZORB_TESTMOD"], target)
        test.addCleanup(os.unlink, target)
        lines.append('<Module name="%s" id="0x%06x" args="%s"/>' % (name, module, args))
    # Every platform's CORE: a daemon started with -P finds them too.
    xml = xml.replace('<Feature name="CORE">', '<Feature name="CORE">\n' + "\n".join(lines))
    encrypt_mapping(xml, os.path.join(mapping_dir or scratch.dir, "feature_set_mapping.cfg"))


class Scratch:
    """A scratch working directory holding the shipped mapping."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wox_am_e2e.")
        shutil.copy(STAGED_MAPPING, os.path.join(self.dir, "feature_set_mapping.cfg"))
        self.log = os.path.join(self.dir, "wox_am.log")

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def read(self, name):
        try:
            with open(self.path(name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def count(self, text):
        return self.log_text().count(text)

    def wait_log(self, text, count=1, timeout=PATIENCE):
        wait_until(lambda: self.count(text) >= count, "%r x%d in the log" % (text, count), timeout)


class Foreground:
    """wox_am -n in a scratch directory, its output in a file there."""

    def __init__(self, scratch, extra=()):
        self.scratch = scratch
        self.out = open(scratch.path("stdout.txt"), "wb")
        self.proc = subprocess.Popen([WOX_AM, "-n", "-d", scratch.dir, "-g", scratch.dir] + list(extra),
                                     stdout=self.out, stderr=subprocess.STDOUT, preexec_fn=no_core_files)

    def wait_ready(self):
        self.scratch.wait_log("Change ZORB state ready done")

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait()

    def wait(self):
        try:
            return self.proc.wait(timeout=PATIENCE)
        finally:
            self.out.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


def kill_leftover_daemons(owner):
    """Ends the daemons the test marked owner left running (a failed one),
    and the pid file when it names none that runs."""
    killed = []
    for pid in own_daemons(owner):
        try:
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)
        except ProcessLookupError:
            pass
    # Waits on the pids themselves: a process that is still ending has
    # already lost its command line, so a new listing would miss it.
    wait_until(lambda: not [p for p in killed + own_daemons(owner) if alive(p)], "leftover daemons to end", 10)
    remove_stale_pid_file()


def remove_stale_pid_file():
    try:
        regular = stat.S_ISREG(os.lstat(PID_FILE).st_mode)
    except FileNotFoundError:
        return
    # Read only a regular file: a planted FIFO would block the read.
    pid = read_pid_file() if regular else None
    if pid is not None and alive(pid) and is_daemon_process(pid):
        return  # a daemon another test or a person started: theirs
    try:
        os.unlink(PID_FILE)
    except FileNotFoundError:
        pass


class DaemonTestCase(EvidenceCase):
    """A scratch directory per test, kept with its logs when the test failed;
    nothing of the daemon survives a test."""

    def setUp(self):
        remove_stale_pid_file()
        self.scratch = Scratch()
        self.addCleanup(self.remove_unless_failed, self.scratch.dir)
        self.owner = mark_this_test()
        self.addCleanup(kill_leftover_daemons, self.owner)

    def assertInOrder(self, text, lines):
        pos = 0
        for line in lines:
            found = text.find(line, pos)
            self.assertNotEqual(found, -1, "%r missing (or out of order) in:\n%s" % (line, text[-4000:]))
            pos = found + len(line)


class WatchdogTestCase(DaemonTestCase):
    """Starts the daemon under its watchdog and finds its processes."""

    def start(self, extra=(), env=None):
        r = run(["-d", self.scratch.dir, "-g", self.scratch.dir] + list(extra), env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.monitor = wait_until(read_daemon_pid_file, "the pid file to name the daemon")
        return self.wait_worker()

    def workers(self):
        return [p for p in daemon_processes() if parent_of(p) == self.monitor and alive(p)]

    def wait_worker(self, previous=None, starts=1):
        """The monitor's live worker once it has announced readiness."""
        self.scratch.wait_log("Change ZORB state ready done", starts)
        worker = wait_until(lambda: [p for p in self.workers() if p != previous], "a worker")
        self.assertEqual(len(worker), 1)
        return worker[0]

    def wait_monitor_end(self):
        wait_until(lambda: not alive(self.monitor), "the watchdog to end")
        wait_until(lambda: not os.path.exists(PID_FILE), "the pid file to go")
        self.assertIn("Monitor process %d(%X) end." % (self.monitor, self.monitor), self.scratch.log_text())
