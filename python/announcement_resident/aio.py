"""The same client for hosts that run an asyncio event loop.

    async with await AsyncPlayer.start() as player:
        await player.next(5)              # Event ready
        await player.load(1, pcm)
        await player.next(5)              # Event loaded id=1
        await player.play(1)
        await player.next(clip_seconds + 5)

Frames, events and outcomes are the blocking Player's; only the waiting is
done by the event loop.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import time
from collections.abc import Mapping
from typing import TYPE_CHECKING

from . import channel, frames, protocol_check
from .events import Outcome, PlayerExit
from .process import kill, open_pidfd

if TYPE_CHECKING:
    from _typeshed import StrPath

    from .frames import Pcm

_PIPE = asyncio.subprocess.PIPE


async def check_protocol(binary: StrPath, env: Mapping[str, str] | None = None,
                         timeout: float = 5.0) -> None:
    """Raises PlayerError unless `binary --resident-protocol` prints exactly
    this client's protocol identifier within `timeout` seconds."""
    name = os.fspath(binary)
    try:
        proc = await asyncio.create_subprocess_exec(
            name, "--resident-protocol", env=env, stdin=asyncio.subprocess.DEVNULL,
            stdout=_PIPE, stderr=_PIPE)
    except OSError as error:
        raise protocol_check.cannot_run(name, error) from None
    try:
        out, err = await asyncio.wait_for(proc.communicate(), timeout)
    except TimeoutError:
        with contextlib.suppress(ProcessLookupError):
            proc.kill()
        await _exited(proc, 5.0)
        raise protocol_check.timed_out(name, timeout) from None
    assert proc.returncode is not None
    protocol_check.judge(name, proc.returncode, out, err)


async def _exited(proc: asyncio.subprocess.Process, timeout: float) -> bool:
    """Whether the process has ended within `timeout`. Process.wait() also
    waits for its pipes to close, which a process that inherited them can
    put off for good; the exit status is there before that."""
    with contextlib.suppress(TimeoutError):
        await asyncio.wait_for(asyncio.shield(proc.wait()), timeout)
    return proc.returncode is not None


class AsyncPlayer:
    """One resident player as a child process of the running event loop.
    Create it with `await AsyncPlayer.start(...)`."""

    def __init__(self, proc: asyncio.subprocess.Process, stdin: int, binary: str,
                 send_timeout: float, started_at: float) -> None:
        self.binary = binary
        self.send_timeout = send_timeout
        self.started_at = started_at
        self._proc = proc
        self._pidfd = open_pidfd(proc.pid)
        assert proc.stdout is not None and proc.stderr is not None
        self._input = channel.Input(stdin)
        self._send_lock = asyncio.Lock()  # one frame at a time
        self._output = channel.Output()
        self._changed = asyncio.Event()  # set when _output has more
        self._reader = asyncio.create_task(self._read_output(proc.stdout, proc.stderr))

    @classmethod
    async def start(cls, binary: StrPath = "announcement-resident", *,
                    env: Mapping[str, str] | None = None, protocol_timeout: float = 5.0,
                    send_timeout: float = 10.0) -> AsyncPlayer:
        """Checks the protocol, then starts the player in resident mode.
        Raises PlayerError on failure. The arguments are the Player's."""
        name = os.fspath(binary)
        await check_protocol(name, env, protocol_timeout)
        started_at = time.monotonic()
        # The player's input is a plain pipe written here, not a transport:
        # each write can then keep SIGPIPE away from the host, and closing
        # never waits for buffered data.
        stdin_r, stdin_w = os.pipe()
        try:
            proc = await asyncio.create_subprocess_exec(
                name, "--resident", env=env, stdin=stdin_r, stdout=_PIPE, stderr=_PIPE)
        except OSError as error:
            os.close(stdin_w)
            raise protocol_check.cannot_run(name, error) from None
        finally:
            os.close(stdin_r)
        return cls(proc, stdin_w, name, send_timeout, started_at)

    @property
    def pid(self) -> int:
        return self._proc.pid

    async def __aenter__(self) -> AsyncPlayer:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    # --- frames

    async def load(self, id: int, pcm: Pcm) -> None:
        """As Player.load."""
        head, payload = frames.load(id, pcm)
        await self._send(head, payload)

    async def play(self, id: int) -> None:
        await self._send(frames.command(frames.PLAY, id))

    async def stop(self, id: int) -> None:
        await self._send(frames.command(frames.STOP, id))

    async def quit(self) -> None:
        """As Player.quit."""
        async with self._send_lock:
            await self._send_locked(frames.command(frames.QUIT, 0))
            self._input.close()

    async def _send(self, head: bytes, payload: memoryview | None = None) -> None:
        async with self._send_lock:
            await self._send_locked(head, payload)

    async def _send_locked(self, head: bytes, payload: memoryview | None = None) -> None:
        """As Player's: one whole frame within send_timeout, or PlayerError
        and the input closed."""
        self._input.check_open()
        deadline = time.monotonic() + self.send_timeout
        try:
            await self._write_all(head, deadline)
            if payload is not None:
                await self._write_all(payload, deadline)
        except (OSError, channel.SendTimeout) as error:
            self._input.close()
            # Its pipe closing means the player is about to end: say how.
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(asyncio.shield(self._reader), 1.0)
            raise channel.input_gone(channel.write_failure(error, self.send_timeout),
                                     self._output.exit) from None

    async def _write_all(self, data: bytes | memoryview, deadline: float) -> None:
        loop = asyncio.get_running_loop()
        view = memoryview(data)
        while view := self._input.write_some(view):
            writable = loop.create_future()

            def ready(writable: asyncio.Future[None] = writable) -> None:
                if not writable.done():
                    writable.set_result(None)
            loop.add_writer(self._input.fd, ready)
            try:
                await asyncio.wait_for(writable, deadline - time.monotonic())
            except TimeoutError:
                raise channel.SendTimeout from None
            finally:
                loop.remove_writer(self._input.fd)

    # --- events

    async def next(self, timeout: float) -> Outcome:
        """As Player.next."""
        deadline = time.monotonic() + timeout
        while not self._output.ready():
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), max(0.0, deadline - time.monotonic()))
            except TimeoutError:
                break
        return self._output.take()

    async def _read_output(self, out: asyncio.StreamReader, err: asyncio.StreamReader) -> None:
        async def read_stdout() -> None:
            while chunk := await out.read(65536):
                if self._output.stdout(chunk, time.monotonic()):
                    self._changed.set()

        async def read_stderr() -> None:
            while chunk := await err.read(65536):
                self._output.stderr(chunk)

        await asyncio.gather(read_stdout(), read_stderr())
        # Output ended, so the player is ending too (or close() killed it).
        await self._proc.wait()
        self._finish()

    def _finish(self) -> None:
        assert self._proc.returncode is not None
        self._output.end(self._proc.returncode)
        self._changed.set()

    # --- the end

    async def close(self, grace: float = 2.0) -> PlayerExit:
        """As Player.close."""
        async with self._send_lock:  # a frame being sent finishes or times out
            self._input.close()
        if not await _exited(self._proc, grace):
            kill(self._proc.pid, self._pidfd)
            while not await _exited(self._proc, 1.0):
                pass
        # Only a process that inherited the player's pipes could keep the
        # reader waiting now.
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(asyncio.shield(self._reader), 1.0)
        if not self._reader.done():
            self._reader.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await self._reader
        self._finish()
        if self._pidfd is not None:
            os.close(self._pidfd)
            self._pidfd = None
        assert self._output.exit is not None
        return self._output.exit
