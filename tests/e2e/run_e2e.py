"""Runs end-to-end test classes as one ctest entry: `run_e2e.py <module.Class> ...`.

Exits 0 when every test passed, 1 when one failed, and SKIPPED when none
failed but some skipped (a build or a machine without what they need), so
that ctest reports the entry as skipped rather than passed.
"""

import sys
import time
import unittest

SKIPPED = 77  # the entries' SKIP_RETURN_CODE


class TimedResult(unittest.TextTestResult):
    """Prints each test's wall time after its verdict: the long rows of an
    entry show in ctest's records."""

    def startTest(self, test):
        self._started = time.monotonic()
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        self.stream.writeln("    (%.1f s)" % (time.monotonic() - self._started))


def main(names):
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2, resultclass=TimedResult).run(suite)
    if not result.wasSuccessful():
        return 1
    return SKIPPED if result.skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
