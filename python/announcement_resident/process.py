"""Pieces both clients need around the child process."""

from __future__ import annotations

import os
import signal
from collections.abc import Iterator
from contextlib import contextmanager


def open_pidfd(pid: int) -> int | None:
    """A pidfd for a child nobody has reaped yet: a signal sent through it can
    never reach another process that got the same number later."""
    try:
        return os.pidfd_open(pid)
    except OSError:  # an older kernel; the plain pid has to do
        return None


def kill(pid: int, pidfd: int | None) -> None:
    """SIGKILL, unless the process is already gone."""
    try:
        if pidfd is not None:
            signal.pidfd_send_signal(pidfd, signal.SIGKILL)
        else:
            os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


@contextmanager
def sigpipe_blocked() -> Iterator[None]:
    """Blocks SIGPIPE in this thread while it writes to the player, so that a
    player that has gone away shows up as BrokenPipeError even in a host that
    restored SIGPIPE's default action, and takes back the signal that write
    raised."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})
    was_pending = signal.SIGPIPE in signal.sigpending()
    try:
        yield
    finally:
        if not was_pending and signal.SIGPIPE in signal.sigpending():
            signal.sigtimedwait({signal.SIGPIPE}, 0)
        signal.pthread_sigmask(signal.SIG_SETMASK, old)
