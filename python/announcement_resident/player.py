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
from collections.abc import Mapping
from typing import IO, TYPE_CHECKING

from . import channel, frames, protocol_check
from .events import Outcome, PlayerExit
from .process import kill, open_pidfd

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
        self._send_lock = threading.Lock()  # one frame at a time; guards _input
        self._changed = threading.Condition()  # guards _output
        self._output = channel.Output()
        self._close_lock = threading.Lock()  # one close() at a time
        self._wake_r, self._wake_w = os.pipe()  # stops the reader thread early
        self.started_at = time.monotonic()
        # The player's input is a plain pipe written here, as in AsyncPlayer:
        # closing it never waits for buffered data.
        stdin_r, stdin_w = os.pipe()
        try:
            self._proc = subprocess.Popen([self.binary, "--resident"], env=env, bufsize=0,
                                          stdin=stdin_r, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE)
        except OSError as error:
            for fd in (stdin_w, self._wake_r, self._wake_w):
                os.close(fd)
            raise protocol_check.cannot_run(self.binary, error) from None
        finally:
            os.close(stdin_r)
        self._input = channel.Input(stdin_w)
        self._pidfd = open_pidfd(self._proc.pid)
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
        with self._send_lock:
            self._send_locked(frames.command(frames.QUIT, 0))
            self._input.close()

    def _send(self, head: bytes, payload: memoryview | None = None) -> None:
        with self._send_lock:
            self._send_locked(head, payload)

    def _send_locked(self, head: bytes, payload: memoryview | None = None) -> None:
        """Writes one whole frame within send_timeout, or raises PlayerError
        and closes the input."""
        self._input.check_open()
        deadline = time.monotonic() + self.send_timeout
        try:
            self._write_all(head, deadline)
            if payload is not None:
                self._write_all(payload, deadline)
        except (OSError, channel.SendTimeout) as error:
            self._input.close()
            # Its pipe closing means the player is about to end: say how.
            with self._changed:
                self._changed.wait_for(lambda: self._output.exit is not None, 1.0)
                exit = self._output.exit
            raise channel.input_gone(channel.write_failure(error, self.send_timeout),
                                     exit) from None

    def _write_all(self, data: bytes | memoryview, deadline: float) -> None:
        poller = select.poll()
        poller.register(self._input.fd, select.POLLOUT)
        view = memoryview(data)
        while view := self._input.write_some(view):
            left = deadline - time.monotonic()
            if left <= 0:
                raise channel.SendTimeout
            poller.poll(left * 1000)

    # --- events

    def next(self, timeout: float) -> Outcome:
        """The next Event, Malformed line or Ended, waiting up to `timeout`
        seconds; Timeout when nothing came. Ended is repeated on every later
        call."""
        with self._changed:
            self._changed.wait_for(self._output.ready, timeout)
            return self._output.take()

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
                        with self._changed:
                            if self._output.stdout(chunk, time.monotonic()):
                                self._changed.notify_all()
                    else:
                        with self._changed:
                            self._output.stderr(chunk)
        # Output ended, so the player is ending too (or close() killed it).
        returncode = self._proc.wait()
        with self._changed:
            self._output.end(returncode)
            self._changed.notify_all()

    # --- the end

    def close(self, grace: float = 2.0) -> PlayerExit:
        """Ends the control channel, waits up to `grace` seconds for the
        player to exit and kills it after that. Returns how it ended; may be
        called again, also on another thread at the same time."""
        with self._close_lock:
            with self._send_lock:  # a frame being sent finishes or times out
                self._input.close()
            try:
                self._proc.wait(grace)
            except subprocess.TimeoutExpired:
                kill(self._proc.pid, self._pidfd)
                self._proc.wait()
            # The player is gone and its ends of the pipes with it; only a
            # process that inherited them could keep the reader waiting.
            with self._changed:
                if not self._changed.wait_for(lambda: self._output.exit is not None, 1.0):
                    os.write(self._wake_w, b"x")
            self._reader.join()
            self._release()
            assert self._output.exit is not None
            return self._output.exit

    def _release(self) -> None:
        for stream in (self._proc.stdout, self._proc.stderr):
            if stream is not None:
                stream.close()
        for fd in (self._wake_r, self._wake_w, self._pidfd):
            if fd is not None and fd >= 0:
                os.close(fd)
        self._wake_r = self._wake_w = -1
        self._pidfd = None
