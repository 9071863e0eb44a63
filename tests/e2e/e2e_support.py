"""Helpers shared by the end-to-end harnesses."""

import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

from undo_when_gone import MAKE_MUTABLE, undo_when_gone

# Bounds on waits so that a broken program fails a test instead of hanging
# it; they say nothing about speed.
PATIENCE = 120.0


def wait_until(predicate, what, timeout=PATIENCE, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("gave up waiting for " + what)


def processes():
    """(pid, parent pid, command line as a list of bytes) of every process."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % name, "rb") as f:
                command = f.read().split(b"\0")
        except (OSError, IndexError, ValueError):
            continue  # ended meanwhile
        yield int(name), parent, command


def kill_tree(pid):
    """As ctest ends a test at its time-out: every process of the tree,
    each by its pid, with SIGKILL."""
    children = {}
    for child, parent, _ in processes():
        children.setdefault(parent, []).append(child)
    tree = [pid]
    for each in tree:
        tree.extend(children.get(each, []))
    for each in tree:
        try:
            os.kill(each, signal.SIGKILL)
        except ProcessLookupError:
            pass


def undo_pending(arg):
    """Whether a watcher of undo_when_gone.py given arg (a mountpoint, a
    path) still runs, that is, has not yet undone what it was told."""
    return any(b"undo_when_gone.py" in word for _, _, command in processes() if arg.encode() in command
               for word in command)


def make_immutable(paths):
    """Makes each file immutable (chattr +i) until make_mutable(paths) or,
    however this process ends, until it has ended: a killed test leaves no
    file behind that nobody may remove. Returns why it cannot, or None."""
    undo_when_gone(MAKE_MUTABLE, *paths)
    for path in paths:
        try:
            made = subprocess.run(["chattr", "+i", path], capture_output=True, text=True, timeout=PATIENCE)
        except OSError as e:
            return "chattr cannot run: %s" % e
        if made.returncode != 0:
            return "files cannot be made immutable here: %s" % made.stderr.strip()
    return None


def make_mutable(paths):
    for path in paths:
        subprocess.run(["chattr", "-i", path], capture_output=True, timeout=PATIENCE)


# Scan control's line for each new engine object it puts in force (a
# configuration's, a pattern update's, an engine update's).
ENGINE_IN_FORCE = "A new SCTRL object serves: its engine and patterns are in force"


def update_engine(test, ask_update, timeout=PATIENCE):
    """An engine update asked through `ask_update` (which returns the
    request's answer), answered 0; then the new engine generation in force."""
    before = test.scratch.count(ENGINE_IN_FORCE)
    test.assertEqual(ask_update(), 0)
    wait_until(lambda: test.scratch.count(ENGINE_IN_FORCE) > before, "the new engine generation", timeout)


def manual_scan_vm_body(tree, action, extensions=None, excluded_dirs=None):
    """A machine configuration whose manual scan walks `tree` and takes
    `action` for every kind of detection; `extensions`, when given, limits
    the scan to that extension list; `excluded_dirs`, when given, is the
    profile's directory exclusion list (comma separated)."""
    actions = " ".join('%s="%d"' % (name, action) for name in (
        "scanCustomAction1", "scanCustomActionForVirus", "scanCustomActionForTrojan",
        "scanCustomActionForOtherThreat", "scanCustomActionForGeneric", "scanCustomActionForSpyware",
        "scanCustomActionForPacker"))
    selection = ' filesToScan="3" scanFileExtList="5"' if extensions is not None else ""
    lists = ('<ScanFileExtLists><ScanFileExtList id="5" items="%s"/></ScanFileExtLists>' % extensions
             if extensions is not None else "")
    if excluded_dirs is not None:
        selection += ' excludedScanDirList="6"'
    excluded = ('<ScanDirectoryList id="6" items="%s"/>' % excluded_dirs if excluded_dirs is not None else "")
    return ('<AmSecurityConfig><AntiMalwares><AntiMalware id="1" name="manual" scanDirList="4" scanAction="2"%s %s/>'
            '</AntiMalwares><AntiMalwareAssignments><AntiMalwareAssignment antiMalwareType="1" antiMalwareId="1"/>'
            '</AntiMalwareAssignments><ScanDirectoryLists><ScanDirectoryList id="4" items="%s"/>%s'
            '</ScanDirectoryLists>%s</AmSecurityConfig>' % (selection, actions, tree, excluded, lists)).encode()


# Where a failed test's logs are copied (the build's Testing directory, set
# by ctest's environment); unset, they stay in the kept directory only.
KEEP_DIR_VARIABLE = "ZORB_E2E_KEEP_DIR"
# Bounds on what is copied from a failed test's directory.
KEPT_FILES_MAX = 64
KEPT_FILE_BYTES_MAX = 64 << 20


def is_log(name):
    return name == "stdout.txt" or name.endswith(".log") or ".log." in name


class EvidenceCase(unittest.TestCase):
    """A test whose working directory goes at its end only when it passed: a
    failed one keeps it, and its logs are copied to KEEP_DIR_VARIABLE's
    directory, both paths printed with the failure."""

    def run(self, result=None):
        self._evidence_result = result
        return super().run(result)

    def failed(self):
        """Whether the test or one of its subtests failed so far (results are
        reported as they come, before the clean-ups run)."""
        result = getattr(self, "_evidence_result", None)
        if result is None:
            return False
        return any(test is self or getattr(test, "test_case", None) is self
                   for test, _ in result.failures + result.errors)

    def remove_unless_failed(self, directory):
        if not self.failed():
            shutil.rmtree(directory, ignore_errors=True)
            return
        print("\n%s failed; its working directory is kept: %s" % (self.id(), directory), file=sys.stderr)
        keep = os.environ.get(KEEP_DIR_VARIABLE)
        if keep:
            target = os.path.join(keep, "%s.%s" % (self.id(), os.path.basename(directory)))
            copied = copy_logs(directory, target)
            print("%d log file(s) copied to %s" % (copied, target), file=sys.stderr)


def copy_logs(directory, target):
    """Copies the regular log files under directory (its own file system
    only, at most KEPT_FILES_MAX, each cut at KEPT_FILE_BYTES_MAX) to the
    same places under target; their count."""
    device = os.lstat(directory).st_dev

    def same_device(path):
        # A path past the system's limit (a deep tree a test made) cannot be
        # looked at by name: nothing of it is copied.
        try:
            return os.lstat(path).st_dev == device
        except OSError:
            return False

    copied = 0
    for top, dirs, files in os.walk(directory):
        dirs[:] = [d for d in dirs if same_device(os.path.join(top, d))]
        for name in sorted(files):
            source = os.path.join(top, name)
            if not is_log(name) or copied >= KEPT_FILES_MAX:
                continue
            try:
                # Not followed, not waited on: a link or a FIFO is no log.
                fd = os.open(source, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            except OSError:
                continue
            with os.fdopen(fd, "rb") as f:
                if not stat.S_ISREG(os.fstat(fd).st_mode):
                    continue
                out = os.path.join(target, os.path.relpath(source, directory))
                os.makedirs(os.path.dirname(out), exist_ok=True)
                with open(out, "wb") as o:
                    o.write(f.read(KEPT_FILE_BYTES_MAX))
                copied += 1
    return copied
