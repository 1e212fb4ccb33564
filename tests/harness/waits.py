"""Waiting with a deadline: every wait of the harness ends in a result or in
WaitTimeout, never in a hang."""

from __future__ import annotations

import threading
import time


class WaitTimeout(AssertionError):
    """A wait ran past its deadline (an AssertionError so unittest reports a failure)."""


def deadline_wait(cond: threading.Condition, ready, timeout: float, what, poll: float | None = None):
    """With cond held, waits until ready() returns something other than None
    and returns it. `what` (a string, or a function giving one) names what
    was awaited in the WaitTimeout; `poll` wakes the wait that often even
    without a notify, for conditions that change by the clock alone."""
    deadline = time.monotonic() + timeout
    while True:
        value = ready()
        if value is not None:
            return value
        left = deadline - time.monotonic()
        if left <= 0:
            raise WaitTimeout(f"timed out after {timeout:.1f}s waiting for {what() if callable(what) else what}")
        cond.wait(left if poll is None else min(left, poll))


def pid_gone(pid: int, timeout: float = 0.0) -> bool:
    """True once pid is gone or a zombie (someone else may be its parent);
    False if it still runs after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
            if state in (b"Z", b"X"):
                return True
        except (FileNotFoundError, ProcessLookupError, IndexError):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
