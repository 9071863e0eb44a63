"""Running a private copy of the built wox_agent for the end-to-end tests.

The build passes in the environment:
  WOX_AGENT           the built program (copied into each test's directory,
                      since plug-in packages and code archives live next to it)
  WOX_AGENT_PID_DIR   where background runs keep their pid files
  WOX_AGENT_DRIVER    the driver script the watchdog runs before a restart
  LUA_MODULE_DIR      update.so and kolfa.so
"""

import ctypes
import os
import shutil
import signal
import subprocess
import tempfile

from e2e_support import PATIENCE, EvidenceCase, wait_until  # noqa: F401 (re-exported)

WOX_AGENT = os.environ["WOX_AGENT"]
PID_DIR = os.environ["WOX_AGENT_PID_DIR"]
DRIVER = os.environ["WOX_AGENT_DRIVER"]
LUA_MODULE_DIR = os.environ["LUA_MODULE_DIR"]


_PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Daemons started by this process become its children when their parents
    exit, so their exit status can be collected."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class AgentTestCase(EvidenceCase):
    """A scratch directory with its own copy of wox_agent, kept with its logs
    when the test failed."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wox_agent_e2e.")
        self.exe = os.path.join(self.dir, "wox_agent")
        shutil.copy2(WOX_AGENT, self.exe)
        self.core = os.path.join(self.dir, "woxa_core")
        os.makedirs(self.core)
        self.work = os.path.join(self.dir, "work")

    def tearDown(self):
        self.remove_unless_failed(self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def make_archive(self, archive, files):
        """Zips files {name: text} into archive with the zip tool."""
        src = tempfile.mkdtemp(dir=self.dir, prefix="src.")
        for name, text in files.items():
            full = os.path.join(src, name)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        archive = os.path.abspath(archive)
        if os.path.exists(archive):
            os.unlink(archive)
        subprocess.run(["zip", "-q", "-r", archive] + sorted(files), cwd=src, check=True,
                       timeout=PATIENCE)
        shutil.rmtree(src)
        return archive

    def make_app(self, name, code):
        return self.make_archive(os.path.join(self.core, name + ".woxe"), {name + ".lua": code})

    def run_agent(self, args, timeout=PATIENCE):
        env = dict(os.environ)
        env.pop("LUA_PATH", None)
        env.pop("LUA_CPATH", None)
        return subprocess.run([self.exe] + args, capture_output=True, text=True, errors="replace",
                              timeout=timeout, cwd=self.dir, env=env)

    def log_text(self, name):
        try:
            with open(os.path.join(self.work, name + ".log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, name, text, count=1):
        return wait_until(lambda: self.log_text(name).count(text) >= count,
                          "%r in the log of %s" % (text, name))
