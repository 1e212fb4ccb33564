"""The sink's monitor, recorded with an arrival time for every record."""

from __future__ import annotations

import bisect
import os
import struct
import subprocess
import threading
import time
from array import array
from pathlib import Path

from common import BenchError, FRAME, RATE

class Recorder:
    """Runs bench/monitor_recorder and keeps everything it records.

    Frame positions index the whole recording; each record's arrival time
    (CLOCK_MONOTONIC seconds) applies to all frames in it.
    """

    _HEADER = struct.Struct("<QII")

    def __init__(self, binary: Path, env: dict):
        self.proc = subprocess.Popen([str(binary)], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buf = bytearray()
        self.times = array("d")  # arrival of each record
        self.ends = array("q")   # frames recorded once that record was in
        self.holes = 0
        self.cond = threading.Condition()
        self.eof = False
        self.started = time.monotonic()
        # Real-time priority, where allowed, keeps the stamps honest on a busy
        # machine; the recorder sleeps between fragments.
        try:
            os.sched_setscheduler(self.proc.pid, os.SCHED_FIFO, os.sched_param(10))
            self.realtime = True
        except (PermissionError, OSError):
            self.realtime = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        pending = bytearray()
        header = self._HEADER
        while True:
            try:
                chunk = os.read(fd, 1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                with self.cond:
                    self.eof = True
                    self.cond.notify_all()
                return
            pending += chunk
            off = 0
            with self.cond:
                while len(pending) - off >= header.size:
                    t_ns, size, flags = header.unpack_from(pending, off)
                    if len(pending) - off - header.size < size:
                        break
                    start = off + header.size
                    self.buf += pending[start:start + size]
                    self.times.append(t_ns / 1e9)
                    self.ends.append(len(self.buf) // FRAME)
                    self.holes += flags & 1
                    off = start + size
                self.cond.notify_all()
            del pending[:off]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        self._thread.join(5)
        for s in (self.proc.stdout, self.proc.stderr):
            s.close()

    def _check(self):
        if self.eof:
            raise BenchError("monitor recorder ended: " + self.proc.stderr.read().decode(errors="replace"))

    def latest(self) -> float:
        with self.cond:
            return self.times[-1] if self.times else 0.0

    def wait_until(self, t: float, timeout: float = 5.0):
        """Waits until audio that reached the sink at time t or later is in."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not self.times or self.times[-1] < t:
                self._check()
                left = deadline - time.monotonic()
                if left <= 0:
                    raise BenchError(f"the monitor recording stalled ({timeout:.1f}s)")
                self.cond.wait(min(left, 0.05))

    def time_of(self, pos: int) -> float:
        """When frame `pos` arrived."""
        with self.cond:
            i = bisect.bisect_right(self.ends, pos)
            if i >= len(self.times):
                raise BenchError(f"frame {pos} not recorded yet")
            return self.times[i]

    def played_by(self, pos: int, window: float = 0.1) -> float:
        """The latest time frame `pos` can have been played at the sink, for
        a sink that hands over its audio in big records, some of them late.

        The sink plays in real time, so a record that arrived at t holding
        frames up to n-1 means frame pos had played by t - (n-1-pos)/RATE; the
        tightest bound over the records of the next `window` seconds counts.
        PipeWire hands the monitor whole 256-frame cycles, and pipewire-pulse
        at times holds them back (for up to some 60 ms whenever a stream
        connects) and then hands them over at once: a later record that came
        on time corrects the late ones.
        """
        arrived = self.time_of(pos)
        self.wait_until(arrived + window)
        with self.cond:
            i = bisect.bisect_right(self.ends, pos)
            best = arrived
            while i < len(self.times) and self.times[i] <= arrived + window:
                best = min(best, self.times[i] - (self.ends[i] - 1 - pos) / RATE)
                i += 1
            return best

    def pos_at(self, t: float) -> int:
        """The first frame that arrived at time t or later."""
        with self.cond:
            i = bisect.bisect_left(self.times, t)
            return self.ends[i - 1] if i > 0 else 0

    def segment(self, start: int, end: int | None = None) -> bytes:
        with self.cond:
            n = len(self.buf) // FRAME
            end = n if end is None else min(end, n)
            return bytes(self.buf[start * FRAME:end * FRAME])

    def warm_up(self, timeout: float = 10.0):
        """Waits until audio flows at the real-time rate in small fragments.

        A fresh null sink has rendered up to 2 s ahead; until it runs at the
        recorder's 0.5 ms latency, arrival times say nothing.
        """
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            now = time.monotonic()
            with self.cond:
                self._check()
                i = bisect.bisect_left(self.times, now - 0.5)
                recent = self.ends[-1] - (self.ends[i - 1] if i > 0 else 0) if self.times else 0
                old_enough = self.times and self.times[0] < now - 0.5
            if old_enough and abs(recent - RATE * 0.5) <= 0.05 * RATE * 0.5:
                return
            time.sleep(0.05)
        raise BenchError("the monitor did not reach the real-time rate")

    def first_sound(self, after: float, timeout: float) -> int:
        """Waits for the first non-silent frame arriving after time `after`."""
        deadline = time.monotonic() + timeout
        while True:
            start = self.pos_at(after)
            seg = self.segment(start)
            rest = seg.lstrip(b"\0")
            if rest:
                return start + (len(seg) - len(rest)) // FRAME
            if time.monotonic() >= deadline:
                raise BenchError(f"no sound reached the sink within {timeout:.1f}s")
            time.sleep(0.002)
