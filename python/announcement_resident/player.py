"""The host's side of the resident player, for programs without an event
loop: starts `announcement-resident --resident` as a child process after
checking that it speaks the protocol this client speaks, sends it frames and
hands out its events in order.

    with Player() as player:              # checks --resident-protocol
        player.next(5)                    # Event ready
        player.load(1, pcm)               # s16le stereo 48 kHz
        player.next(5)                    # Event loaded id=1
        player.play(1)
        player.next(clip_seconds + 5)     # Event completed id=1

Nothing is sent or awaited behind the caller's back. The player is always
reaped: close() (and leaving the with block) closes its input, gives it a
moment to finish and kills it otherwise.
"""

from __future__ import annotations

import os
import select
import selectors
import subprocess
import threading
import time
from collections import deque
from collections.abc import Mapping
from typing import IO, TYPE_CHECKING

from . import frames, protocol_check
from .errors import PlayerError
from .events import Ended, LineReader, Outcome, PlayerExit, StderrTail, Timeout
from .process import kill, open_pidfd, sigpipe_blocked

if TYPE_CHECKING:
    from _typeshed import StrPath

    from .frames import Pcm


def check_protocol(binary: StrPath, env: Mapping[str, str] | None = None,
                   timeout: float = 5.0) -> None:
    """Raises PlayerError unless `binary --resident-protocol` prints exactly
    this client's protocol identifier within `timeout` seconds."""
    name = os.fspath(binary)
    try:
        run = subprocess.run([name, "--resident-protocol"], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise protocol_check.timed_out(name, timeout) from None
    except OSError as error:
        raise protocol_check.cannot_run(name, error) from None
    protocol_check.judge(name, run.returncode, run.stdout, run.stderr)


class _SendTimeout(Exception):
    pass


def _write_all(fd: int, data: bytes | memoryview, deadline: float) -> None:
    view = memoryview(data)
    poller = select.poll()
    poller.register(fd, select.POLLOUT)
    while view:
        try:
            view = view[os.write(fd, view):]
            continue
        except BlockingIOError:
            pass
        left = deadline - time.monotonic()
        if left <= 0:
            raise _SendTimeout
        poller.poll(left * 1000)


class Player:
    """One resident player as a child process.

    `binary` is searched in PATH when it has no "/"; `env` replaces the
    environment (None: inherit this process's). Raises PlayerError when the
    protocol check fails or the player cannot be started.
    """

    def __init__(self, binary: StrPath = "announcement-resident", *,
                 env: Mapping[str, str] | None = None, protocol_timeout: float = 5.0,
                 send_timeout: float = 10.0) -> None:
        self.binary = os.fspath(binary)
        # How long one frame may take to be written before the player is
        # given up on (it reads continuously, so only a stuck player takes
        # this long).
        self.send_timeout = send_timeout
        check_protocol(self.binary, env, protocol_timeout)
        self._send_lock = threading.Lock()
        self._input_closed = False
        self._changed = threading.Condition()
        self._queue: deque[Outcome] = deque()
        self._exit: PlayerExit | None = None
        self._lines = LineReader()
        self._stderr = StderrTail()
        self._wake_r, self._wake_w = os.pipe()  # stops the reader thread early
        self.started_at = time.monotonic()
        try:
            self._proc = subprocess.Popen([self.binary, "--resident"], env=env, bufsize=0,
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE)
        except OSError as error:
            os.close(self._wake_r)
            os.close(self._wake_w)
            raise protocol_check.cannot_run(self.binary, error) from None
        self._pidfd = open_pidfd(self._proc.pid)
        self._stdin: IO[bytes] = self._pipe(self._proc.stdin)
        # Writes wait in poll() with a deadline instead of blocking for good.
        os.set_blocking(self._stdin.fileno(), False)
        self._reader = threading.Thread(target=self._read_output, daemon=True,
                                        name=f"player-{self._proc.pid}-output")
        self._reader.start()

    @staticmethod
    def _pipe(stream: IO[bytes] | None) -> IO[bytes]:
        assert stream is not None
        return stream

    @property
    def pid(self) -> int:
        return self._proc.pid

    def __enter__(self) -> Player:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # --- frames

    def load(self, id: int, pcm: Pcm) -> None:
        """Sends a clip: s16le bytes, or 16-bit samples in any buffer
        (array('h'), a numpy int16 array), interleaved left/right. Raises
        ValueError or TypeError, before sending anything, for a clip the player
        would refuse (empty, not whole frames, over 349.5 s) or samples of
        another type."""
        head, payload = frames.load(id, pcm)
        self._send(head, payload)

    def play(self, id: int) -> None:
        self._send(frames.command(frames.PLAY, id))

    def stop(self, id: int) -> None:
        """Fades the clip out over 5 ms if it is the one playing."""
        self._send(frames.command(frames.STOP, id))

    def quit(self) -> None:
        """Ends the control channel; the player reads nothing after it."""
        self._send(frames.command(frames.QUIT, 0))
        with self._send_lock:
            self._close_input()

    def _send(self, head: bytes, payload: memoryview | None = None) -> None:
        """Writes one whole frame within send_timeout, or raises PlayerError."""
        with self._send_lock:
            if self._input_closed:
                raise PlayerError("the player's input is already closed")
            deadline = time.monotonic() + self.send_timeout
            fd = self._stdin.fileno()
            try:
                with sigpipe_blocked():
                    _write_all(fd, head, deadline)
                    if payload is not None:
                        _write_all(fd, payload, deadline)
                return
            except (BrokenPipeError, ConnectionResetError):
                what = "the player no longer takes input"
            except _SendTimeout:
                what = f"the player took no input for {self.send_timeout:g} s"
            except OSError as error:
                what = f"writing to the player failed: {error.strerror}"
            self._input_gone(what)

    def _input_gone(self, what: str) -> None:
        # A frame may have been cut short: nothing after it could be
        # understood, so the channel ends here.
        self._close_input()
        # Say how the player ended if it has (its pipe closing means it is
        # about to end).
        with self._changed:
            self._changed.wait_for(lambda: self._exit is not None, 1.0)
            ended = f" (it ended with {self._exit.describe()})" if self._exit else ""
        raise PlayerError(what + ended)

    def _close_input(self) -> None:
        self._input_closed = True
        self._stdin.close()

    # --- events

    def next(self, timeout: float) -> Outcome:
        """The next Event, Malformed line or Ended, waiting up to `timeout`
        seconds; Timeout when nothing came. Ended is repeated on every later
        call."""
        with self._changed:
            self._changed.wait_for(lambda: self._queue or self._exit is not None, timeout)
            if self._queue:
                return self._queue.popleft()
            if self._exit is not None:
                return Ended(self._exit)
            return Timeout()

    def _push(self, outcomes: list[Outcome]) -> None:
        if outcomes:
            with self._changed:
                self._queue.extend(outcomes)
                self._changed.notify_all()

    def _read_output(self) -> None:
        out = self._pipe(self._proc.stdout).fileno()
        err = self._pipe(self._proc.stderr).fileno()
        with selectors.DefaultSelector() as selector:
            for fd in (out, err, self._wake_r):
                selector.register(fd, selectors.EVENT_READ)
            open_fds = 2
            while open_fds:
                ready = [key.fd for key, _ in selector.select()]
                if self._wake_r in ready:
                    break
                for fd in ready:
                    chunk = os.read(fd, 65536)
                    if not chunk:
                        selector.unregister(fd)
                        open_fds -= 1
                    elif fd == out:
                        self._push(list(self._lines.feed(chunk, time.monotonic())))
                    else:
                        self._stderr.feed(chunk)
        self._push(list(self._lines.end()))
        # Output ended, so the player is ending too (or close() killed it).
        returncode = self._proc.wait()
        with self._changed:
            self._exit = PlayerExit(returncode, self._stderr.text())
            self._changed.notify_all()

    # --- the end

    def close(self, grace: float = 2.0) -> PlayerExit:
        """Ends the control channel, waits up to `grace` seconds for the
        player to exit and kills it after that. Returns how it ended; may be
        called again."""
        with self._send_lock:
            if not self._stdin.closed:
                self._close_input()
            self._input_closed = True
        try:
            self._proc.wait(grace)
        except subprocess.TimeoutExpired:
            kill(self._proc.pid, self._pidfd)
            self._proc.wait()
        # The player is gone and its ends of the pipes with it; only a process
        # that inherited them could keep the reader waiting.
        with self._changed:
            if not self._changed.wait_for(lambda: self._exit is not None, 1.0):
                os.write(self._wake_w, b"x")
        self._reader.join()
        self._release()
        assert self._exit is not None
        return self._exit

    def _release(self) -> None:
        for stream in (self._proc.stdout, self._proc.stderr):
            if stream is not None:
                stream.close()
        for fd in (self._wake_r, self._wake_w, self._pidfd):
            if fd is not None and fd >= 0:
                os.close(fd)
        self._wake_r = self._wake_w = -1
        self._pidfd = None
