"""The player (or any program speaking its protocol) run with pipes on all
three standard streams, its event lines collected as they arrive."""

from __future__ import annotations

import json
import os
import select
import subprocess
import threading
import time

from .waits import WaitTimeout, deadline_wait


def sanitizer(binary: str) -> str | None:
    """'address' or 'thread' when `binary` is built with that sanitizer."""
    libs = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return "address" if "libasan" in libs else "thread" if "libtsan" in libs else None


def close_process(proc: subprocess.Popen, timeout: float = 10.0):
    """Kills `proc` if it still runs, reaps it and closes its pipes."""
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout)
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        try:
            if stream is not None:
                stream.close()
        except OSError:
            pass


def read_chunks(fd: int):
    """Yields what can be read from fd, as it comes, until end of file."""
    while True:
        try:
            chunk = os.read(fd, 1 << 16)
        except OSError:
            return
        if not chunk:
            return
        yield chunk


class Event(dict):
    """A parsed stdout line; .t is its time.monotonic() arrival, .line the raw text."""
    t: float = 0.0
    line: str = ""


class Player:
    """Runs a binary with pipes on all three standard streams.

    Every stdout line is parsed as JSON and kept with its arrival time.
    wait_event() hands out each event once, so waiting twice for the same
    name returns two distinct events.
    """

    def __init__(self, argv, env=None, cwd=None, event_key: str = "event"):
        self.argv = [str(a) for a in argv]
        self.event_key = event_key
        self._cond = threading.Condition()
        self._events: list[Event] = []
        self._taken: set[int] = set()
        self._bad_lines: list[str] = []
        self._stderr = bytearray()
        self._stdout_eof = False
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(self.argv, env=env, cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._threads = [
            threading.Thread(target=self._read_stdout, name="player-stdout", daemon=True),
            threading.Thread(target=self._read_stderr, name="player-stderr", daemon=True),
        ]
        for t in self._threads:
            t.start()

    @property
    def pid(self) -> int:
        return self.proc.pid

    def _read_stdout(self):
        for raw in iter(self.proc.stdout.readline, b""):
            now = time.monotonic()
            text = raw.decode(errors="replace").rstrip("\n")
            try:
                data = json.loads(text)
                if not isinstance(data, dict):
                    raise ValueError("not an object")
            except ValueError:
                with self._cond:
                    self._bad_lines.append(text)
                    self._cond.notify_all()
                continue
            ev = Event(data)
            ev.t, ev.line = now, text
            with self._cond:
                self._events.append(ev)
                self._cond.notify_all()
        with self._cond:
            self._stdout_eof = True
            self._cond.notify_all()

    def _read_stderr(self):
        for chunk in read_chunks(self.proc.stderr.fileno()):
            with self._cond:
                self._stderr += chunk

    # --- events

    def events(self) -> list[Event]:
        with self._cond:
            return list(self._events)

    def bad_lines(self) -> list[str]:
        """stdout lines that were not a JSON object."""
        with self._cond:
            return list(self._bad_lines)

    def _describe(self) -> str:
        lines = [e.line for e in self._events][-20:]
        return (f"events so far: {lines}; non-JSON lines: {self._bad_lines[-5:]}; "
                f"exit status: {self.proc.poll()}; stderr: {self._stderr.decode(errors='replace')[-2000:]!r}")

    def wait_for(self, match, timeout: float = 5.0, what: str = "event") -> Event:
        """Waits for the first not yet returned event for which match(event) is true."""
        def ready():
            for i, ev in enumerate(self._events):
                if i not in self._taken and match(ev):
                    self._taken.add(i)
                    return ev
            if self._stdout_eof:
                raise AssertionError(f"player closed stdout before {what}; {self._describe()}")
            return None
        with self._cond:
            return deadline_wait(self._cond, ready, timeout, lambda: f"{what}; {self._describe()}")

    def wait_event(self, name: str, id=None, timeout: float = 5.0) -> Event:
        """Waits for the next event called `name` (and with that id, if given)."""
        key = self.event_key

        def match(ev):
            return ev.get(key) == name and (id is None or ev.get("id") == id)
        what = f"{key}={name!r}" + ("" if id is None else f" id={id}")
        return self.wait_for(match, timeout, what)

    def unclaimed(self) -> list[Event]:
        """Events no wait has returned yet."""
        with self._cond:
            return [e for i, e in enumerate(self._events) if i not in self._taken]

    # --- input and exit

    def send(self, data: bytes, timeout: float = 10.0):
        """Writes all of data to the player's stdin within timeout."""
        fd = self.proc.stdin.fileno()
        os.set_blocking(fd, False)
        view = memoryview(data)
        deadline = time.monotonic() + timeout
        while view:
            left = deadline - time.monotonic()
            if left <= 0:
                with self._cond:
                    raise WaitTimeout(f"player took no more input for {timeout:.1f}s with "
                                      f"{len(view)} bytes left to send; {self._describe()}")
            select.select([], [fd], [], left)
            try:
                view = view[os.write(fd, view):]
            except BlockingIOError:
                continue
            except BrokenPipeError:
                with self._cond:
                    raise AssertionError(f"player stopped reading stdin; {self._describe()}") from None

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass

    def wait_exit(self, timeout: float = 5.0) -> int:
        """Waits for the process to end; returns its exit status (negative: signal)."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            with self._cond:
                raise WaitTimeout(f"player still running after {timeout:.1f}s; {self._describe()}") from None
        for t in self._threads:
            t.join(2.0)
        return code

    def stderr_text(self) -> str:
        with self._cond:
            return self._stderr.decode(errors="replace")

    def signal(self, sig: int):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(5.0)
        except subprocess.TimeoutExpired:
            pass

    def close(self):
        self.kill()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass
        for t in self._threads:
            t.join(2.0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
