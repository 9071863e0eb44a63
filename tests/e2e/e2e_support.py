"""Helpers shared by the end-to-end harnesses."""

import time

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
