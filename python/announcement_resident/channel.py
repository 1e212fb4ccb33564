"""What both clients keep of one player, whatever does their waiting: the
player's input and how a frame that could not be written is told, and what
the player wrote, in order.

The blocking Player guards these with its locks and wakes its callers with a
condition; the AsyncPlayer leaves both to the event loop. The state and its
rules are the same.
"""

from __future__ import annotations

import os
from collections import deque

from .errors import PlayerError
from .events import Ended, LineReader, Outcome, PlayerExit, StderrTail, Timeout
from .process import sigpipe_blocked


class SendTimeout(Exception):
    """A frame could not be written within the client's send_timeout."""


class Input:
    """The write end of the player's standard input: a plain pipe, made
    non-blocking here, written one whole frame at a time (the client's send
    lock). Closing it ends the control channel."""

    def __init__(self, fd: int) -> None:
        os.set_blocking(fd, False)
        self.fd = fd
        self.closed = False

    def check_open(self) -> None:
        """Raises PlayerError once Quit or close() has closed the input, or a
        frame could not be written."""
        if self.closed:
            raise PlayerError("the player's input is already closed")

    def write_some(self, data: memoryview) -> memoryview:
        """Writes what the pipe takes now and returns the rest. A player that
        has gone away is BrokenPipeError, never a SIGPIPE for the host."""
        with sigpipe_blocked():
            try:
                return data[os.write(self.fd, data):]
            except BlockingIOError:
                return data

    def close(self) -> None:
        """Closes the input; does nothing the second time."""
        if not self.closed:
            self.closed = True
            os.close(self.fd)


def write_failure(error: OSError | SendTimeout, send_timeout: float) -> str:
    """What to tell the caller when a frame could not be written."""
    if isinstance(error, SendTimeout):
        return f"the player took no input for {send_timeout:g} s"
    if isinstance(error, ConnectionError):  # EPIPE: the player has gone
        return "the player no longer takes input"
    return f"writing to the player failed: {error.strerror or error}"


def input_gone(what: str, exit: PlayerExit | None) -> PlayerError:
    """The error for a frame that could not be written, saying how the
    player ended if it has. The caller has closed the input: a frame may
    have been cut short, and nothing after it could be understood."""
    return PlayerError(what + (f" (it ended with {exit.describe()})" if exit else ""))


class Output:
    """What the player wrote: the outcomes not yet handed out, in order, and,
    once its output has ended, how it ended."""

    def __init__(self) -> None:
        self._queue: deque[Outcome] = deque()
        self._lines = LineReader()
        self._stderr = StderrTail()
        self.exit: PlayerExit | None = None

    def stdout(self, chunk: bytes, at: float) -> bool:
        """Takes a piece of standard output read at `at`; whether it
        completed a line."""
        lines = self._lines.feed(chunk, at)
        self._queue.extend(lines)
        return bool(lines)

    def stderr(self, chunk: bytes) -> None:
        self._stderr.feed(chunk)

    def end(self, returncode: int) -> None:
        """The output has ended and the player exited with `returncode`; a
        last line without its newline is handed out as Malformed. Only the
        first call counts."""
        if self.exit is None:
            self._queue.extend(self._lines.end())
            self.exit = PlayerExit(returncode, self._stderr.text())

    def ready(self) -> bool:
        """Whether take() has more than Timeout to give."""
        return bool(self._queue) or self.exit is not None

    def take(self) -> Outcome:
        """The next line's outcome in order, then Ended on every later call;
        Timeout while there is neither."""
        if self._queue:
            return self._queue.popleft()
        if self.exit is not None:
            return Ended(self.exit)
        return Timeout()
