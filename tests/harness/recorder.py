"""Recording what reaches a sink, from its monitor, with the time each piece
arrived."""

from __future__ import annotations

import bisect
import os
import struct
import subprocess
import threading
import time
from array import array
from pathlib import Path

from .clips import CHANNELS, FRAME_BYTES, RATE, ClipReport, analyze
from .process import read_chunks
from .server import MONITOR, PIPEWIRE, PIPEWIRE_QUANTUM
from .waits import WaitTimeout, deadline_wait


class MonitorRecorder:
    """Records a sink's monitor from start() until stop().

    By default a client of the server's own kind records it and each chunk
    is stamped with time.monotonic() as it is read here: parec on
    PulseAudio, pw-record on PipeWire (native=False takes parec there too,
    through pipewire-pulse). The player's stream on PipeWire is native, so
    its recording is too: nothing but the graph lies between them, and a
    stretch missing from it is one the graph lost, not one lost on the way
    through pipewire-pulse to its client. pw-record runs at real-time
    priority (parec takes its place where that is refused) and hands its
    audio on in bursts of 1024 frames, a graph cycle after it had them: its
    stamps are taken back by that cycle, and the bounds of played_by() hold
    all the same. With `program`, the path of
    bench/monitor_recorder, that program records instead: it asks the sink
    for 0.5 ms fragments and stamps each on arrival with CLOCK_MONOTONIC
    (the clock of time.monotonic()), so the stamps hold on a busy machine;
    it runs at real-time priority where that is allowed (.realtime), and
    .holes counts the holes the server reported.

    Positions are frame indices into everything recorded so far. A fresh
    server's idle sink has rendered up to 2 s ahead, so audio reaches the
    monitor late at first: call warm_up() before any measurement.
    """

    _RECORD = struct.Struct("<QII")  # monitor_recorder: arrival ns, bytes, flags
    _HOLE = 1

    def __init__(self, server, latency_msec: int = 20, device: str = MONITOR,
                 program: str | Path | None = None, native: bool = True):
        self.server = server
        self.latency_msec = latency_msec
        self.device = device
        self.program = program
        self.native = native and program is None and server.kind.name == PIPEWIRE.name
        self.proc: subprocess.Popen | None = None
        self._buf = bytearray()
        self._times = array("d")  # arrival of each chunk
        self._ends = array("q")   # frames recorded once that chunk was in
        self._cond = threading.Condition()
        self._eof = False
        self._stderr = b""
        self._threads: list[threading.Thread] = []
        self.holes = 0
        self.realtime = False
        self.started_at: float | None = None

    def argv(self) -> list[str]:
        if self.program is not None:
            return [str(self.program), self.device]
        if self.native:
            return self._pw_record_argv()
        return ["parec", f"--device={self.device}", "--format=s16le", f"--rate={RATE}",
                f"--channels={CHANNELS}", "--raw", f"--latency-msec={self.latency_msec}",
                "--stream-name=monitor-recorder"]

    def _pw_record_argv(self) -> list[str]:
        # A sink's monitor is the sink node itself, captured. The latency is
        # the one pipewire-pulse gives parec (never under 256 frames), so
        # the graph's quantum is the same whichever records. It records that
        # sink or nothing: gone, the sink is not replaced by another.
        props = ["node.name=monitor-recorder", "node.dont-reconnect=true"]
        target = self.device
        if target.endswith(".monitor"):
            target = target[:-len(".monitor")]
            props.append("stream.capture.sink=true")
        latency = max(256, self.latency_msec * RATE // 1000)
        return ["pw-record", f"--target={target}", "-P", "{ " + " ".join(props) + " }",
                "--format=s16", f"--rate={RATE}", f"--channels={CHANNELS}",
                f"--latency={latency}", "-"]

    def start(self) -> "MonitorRecorder":
        self.proc = self._launch()
        if self.program is not None or self.native:
            # Real-time priority, where allowed, keeps the stamps honest on a
            # busy machine; the recorder sleeps between fragments.
            try:
                os.sched_setscheduler(self.proc.pid, os.SCHED_FIFO, os.sched_param(10))
                self.realtime = True
            except OSError:
                if self.native:
                    # pw-record takes each cycle's audio in its main thread,
                    # and the graph keeps only a few cycles for it: without
                    # real-time priority a busy machine starves it. parec's
                    # audio waits in pipewire-pulse, whose own real-time
                    # thread takes it.
                    self._end_process(1.0)
                    self.native = False
                    self.proc = self._launch()
        read = self._read_records if self.program is not None else self._read_raw
        self._threads = [threading.Thread(target=read, name="monitor-reader", daemon=True),
                         threading.Thread(target=self._read_stderr, name="monitor-stderr",
                                          daemon=True)]
        for t in self._threads:
            t.start()
        return self

    def _launch(self) -> subprocess.Popen:
        proc = subprocess.Popen(self.argv(), env=self.server.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.started_at = time.monotonic()
        return proc

    def _end_process(self, timeout: float, threads=()):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout)
        for t in threads:
            t.join(timeout)
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass

    def _ended(self):
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _read_raw(self):
        # pw-record writes through a buffer of 1024 frames that it passes on
        # once the next cycle's audio comes in: what arrives had been in the
        # graph a cycle earlier (a cycle behind parec's, measured). The player asks the graph for cycles
        # of PIPEWIRE_QUANTUM frames and the recorder for no shorter ones,
        # so while the player runs that is the cycle; a longer one only makes
        # the stamps later, never earlier than the audio.
        held = PIPEWIRE_QUANTUM / RATE if self.native else 0.0
        for chunk in read_chunks(self.proc.stdout.fileno()):
            now = time.monotonic() - held
            with self._cond:
                self._buf += chunk
                self._times.append(now)
                self._ends.append(len(self._buf) // FRAME_BYTES)
                self._cond.notify_all()
        self._ended()

    def _read_records(self):
        pending = bytearray()
        size = self._RECORD.size
        for chunk in read_chunks(self.proc.stdout.fileno()):
            pending += chunk
            at = 0
            with self._cond:
                while len(pending) - at >= size:
                    t_ns, length, flags = self._RECORD.unpack_from(pending, at)
                    if len(pending) - at - size < length:
                        break
                    self._buf += pending[at + size:at + size + length]
                    self._times.append(t_ns / 1e9)
                    self._ends.append(len(self._buf) // FRAME_BYTES)
                    self.holes += flags & self._HOLE
                    at += size + length
                self._cond.notify_all()
            del pending[:at]
        self._ended()

    def _read_stderr(self):
        data = self.proc.stderr.read()
        with self._cond:
            self._stderr = data

    def stop(self, timeout: float = 5.0):
        if self.proc is None:
            return
        self._end_process(timeout, self._threads)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _check_running(self):
        if self._eof:
            raise RuntimeError(f"the monitor recorder ended early: "
                               f"{self._stderr.decode(errors='replace').strip()}")

    # --- reading

    def frame_count(self) -> int:
        with self._cond:
            return len(self._buf) // FRAME_BYTES

    mark = frame_count

    def snapshot(self, start: int = 0, end: int | None = None) -> bytes:
        """Whole frames recorded so far, from frame `start` to `end`."""
        with self._cond:
            n = len(self._buf) // FRAME_BYTES
            end = n if end is None else min(end, n)
            return bytes(self._buf[start * FRAME_BYTES:end * FRAME_BYTES])

    def clip_report(self, clip: bytes, start: int = 0, end: int | None = None) -> ClipReport:
        """Where `clip` is in the recording's frames [start, end), and what
        of it went missing, by the rules of the server recorded."""
        return analyze(self.snapshot(), clip, start, end,
                       half_frames_lost=self.server.kind.half_frames_lost)

    def arrival_time(self, pos: int) -> float | None:
        """time.monotonic() at which frame `pos` reached us (None if not yet)."""
        with self._cond:
            i = bisect.bisect_right(self._ends, pos)
            return self._times[i] if i < len(self._times) else None

    def pos_at(self, t: float) -> int:
        """The first frame that arrived at time t or later."""
        with self._cond:
            i = bisect.bisect_left(self._times, t)
            return self._ends[i - 1] if i > 0 else 0

    def longest_pause(self, start: int, end: int) -> float | None:
        """The longest time between two chunks that brought frames [start,
        end): a long one means the recorder itself was late, and so were its
        stamps."""
        with self._cond:
            i = max(1, bisect.bisect_right(self._ends, start))
            j = min(bisect.bisect_right(self._ends, end) + 1, len(self._times))
            return max((self._times[k] - self._times[k - 1] for k in range(i, j)), default=None)

    def played_by(self, pos: int, window: float = 0.1, timeout: float = 5.0) -> float | None:
        """The latest time.monotonic() at which the sink can have played
        frame `pos`; None while pos has not arrived.

        A sink may hand its monitor audio in bursts, some of them late (the
        monitor of pipewire-pulse by up to some 60 ms, whole 256-frame cycles
        at a time), so the arrival of a frame says little about when it
        played. Every later chunk bounds it instead: the sink plays in real
        time, so a chunk that arrived at t holding frames up to n-1 means
        frame pos had played by t - (n-1-pos)/RATE (a frame lost in capture
        only makes it earlier). Waits until the recording has gone `window`
        seconds past pos's arrival and takes the tightest bound over the
        chunks of that window.
        """
        arrived = self.arrival_time(pos)
        if arrived is None:
            return None
        self.wait_until(arrived + window, timeout)
        with self._cond:
            i = bisect.bisect_right(self._ends, pos)
            best = arrived
            while i < len(self._times) and self._times[i] <= arrived + window:
                best = min(best, self._times[i] - (self._ends[i] - 1 - pos) / RATE)
                i += 1
            return best

    # --- waiting

    def wait_frames(self, n: int, timeout: float = 5.0) -> int:
        """Waits until at least n frames are recorded in total; returns the count."""
        def ready():
            have = len(self._buf) // FRAME_BYTES
            if have >= n:
                return have
            self._check_running()
            return None
        with self._cond:
            return deadline_wait(self._cond, ready, timeout,
                                 lambda: f"{n} frames (have {len(self._buf) // FRAME_BYTES})")

    def wait_until(self, t: float, timeout: float = 5.0):
        """Waits until audio that arrived at time t or later is in."""
        def ready():
            if self._times and self._times[-1] >= t:
                return True
            self._check_running()
            return None
        with self._cond:
            deadline_wait(self._cond, ready, timeout, "the monitor recording to go on")

    def wait_for(self, pattern: bytes, timeout: float = 5.0, start: int = 0) -> int:
        """Waits until `pattern` (whole frames) appears frame-aligned at or after
        frame `start`; returns the frame index where it begins."""
        if not pattern or len(pattern) % FRAME_BYTES:
            raise ValueError("pattern must be whole frames")
        scan = [start * FRAME_BYTES]  # every aligned position before this was checked

        def ready():
            buf = self._buf
            while True:
                i = buf.find(pattern, scan[0])
                if i < 0:
                    tail = len(buf) - len(pattern) + 1
                    scan[0] = max(scan[0], tail - tail % FRAME_BYTES)
                    self._check_running()
                    return None
                if i % FRAME_BYTES == 0:
                    return i // FRAME_BYTES
                scan[0] = i - i % FRAME_BYTES + FRAME_BYTES
        with self._cond:
            return deadline_wait(self._cond, ready, timeout, "pattern in the monitor recording")

    def first_sound(self, after: float, timeout: float = 5.0) -> int:
        """Waits for the first frame with sound among those that arrived at
        time `after` or later; returns its position."""
        start = self.pos_at(after)
        scan = [start * FRAME_BYTES]

        def ready():
            buf = self._buf
            while scan[0] + FRAME_BYTES <= len(buf):
                if buf[scan[0]:scan[0] + FRAME_BYTES] != bytes(FRAME_BYTES):
                    return scan[0] // FRAME_BYTES
                scan[0] += FRAME_BYTES
            self._check_running()
            return None
        with self._cond:
            return deadline_wait(self._cond, ready, timeout, "sound at the sink")

    def _rate_locked(self, window: float, now: float) -> float | None:
        """Frames per second that arrived during the last `window` seconds."""
        if not self._times or now - self.started_at < window:
            return None
        i = bisect.bisect_right(self._times, now - window)
        before = self._ends[i - 1] if i > 0 else 0
        return (self._ends[-1] - before) / window

    def warm_up(self, timeout: float = 10.0, window: float = 0.5, tolerance: float = 0.1) -> float:
        """Waits until audio flows at the real-time rate (within tolerance over
        the last `window` seconds); returns seconds since start()."""
        def ready():
            self._check_running()
            now = time.monotonic()
            r = self._rate_locked(window, now)
            return now if r is not None and abs(r - RATE) <= tolerance * RATE else None
        try:
            with self._cond:
                # Chunks arrive every few ms while audio flows; the poll
                # notices a monitor that has stalled.
                at = deadline_wait(self._cond, ready, timeout, "", poll=0.05)
        except WaitTimeout:
            raise WaitTimeout(f"monitor did not reach {RATE} frames/s within {timeout:.1f}s "
                              f"(recorded {self.frame_count()} frames)") from None
        return at - self.started_at
