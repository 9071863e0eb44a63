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
