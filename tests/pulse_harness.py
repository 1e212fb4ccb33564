"""Helpers for end-to-end tests and benchmarks against a private PulseAudio server.

Pieces:
  PrivateServer    starts/stops scripts/pulse-server in a temp dir
  MonitorRecorder  records the sink's monitor with parec for a whole test
  load/play/stop/quit, counter_clip, constant_clip   control frames and clips
  Player           runs the player binary, collects its JSON events
  analyze          finds a counter clip in a recording and reports its fate

Everything that waits takes a timeout and raises WaitTimeout when it runs out.
Standard library only.
"""

from __future__ import annotations

import array
import json
import os
import re
import shutil
import select
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
PULSE_SERVER_SCRIPT = REPO / "scripts" / "pulse-server"

SINK = "kestrune_announcement"
MONITOR = SINK + ".monitor"
RATE = 48000
CHANNELS = 2
FRAME_BYTES = 4  # s16le stereo

# Stream underruns as the server logs them at debug level, e.g.
#   D: [null-sink] protocol-native.c: Implicit underrun of 'clip'
# ("Actual underrun" is the forced variant.) The end of a stream's data
# shows up as "Implicit drain of ..." instead and is not counted. Each
# underrun leaves a silent gap in the monitor recording, usually followed by
# a dropped stretch where the stream resumes.
#
# Harmless lines a test should not trip over: the warning about running as
# root, cookie and D-Bus warnings, and "E: ... pstream.c: Cannot send block
# reference with non-registered memfd ID" (the server falls back to copying
# when it forwards a client's block to the monitor recorder).
UNDERRUN_RE = re.compile(r"\b(?:Implicit|Actual) underrun of '")

# Client-side variables that would point a client somewhere else or change
# how it behaves; they never reach processes started against a private server.
_SCRUBBED_ENV = (
    "PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "PULSE_COOKIE",
    "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH",
    "PULSE_LATENCY_MSEC", "PULSE_PROP", "PULSE_PROP_OVERRIDE", "PULSE_SYSTEM",
    "PULSE_CONFIG_PATH", "PULSE_DBUS_SERVER",
)


class WaitTimeout(AssertionError):
    """A wait ran past its deadline (an AssertionError so unittest reports a failure)."""


def _deadline_wait(cond: threading.Condition, ready, timeout: float, what):
    """With cond held, waits until ready() returns a non-None value; returns it."""
    deadline = time.monotonic() + timeout
    while True:
        value = ready()
        if value is not None:
            return value
        left = deadline - time.monotonic()
        if left <= 0:
            raise WaitTimeout(f"timed out after {timeout:.1f}s waiting for {what() if callable(what) else what}")
        cond.wait(left)


def _wait_pid_gone(pid: int, timeout: float) -> bool:
    """True once pid is gone or a zombie (someone else may be its parent)."""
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


# --------------------------------------------------------------------------
# Private server


class PrivateServer:
    """A private PulseAudio server in a fresh temp dir, stopped on exit.

    sink=False starts it without the null sink; norewinds=True loads the sink
    with norewinds=1; configs are files the server reads at start as well (see
    the script's --config). .env is the environment for every client of this
    server.
    """

    # Whether every stretch of audio the server loses has its line in the
    # log by the time a test looks (see underrun_lines).
    logs_every_underrun = True

    def __init__(self, sink: bool = True, norewinds: bool = False,
                 start_timeout: float = 10.0, keep_dir: bool = False, configs=()):
        self.sink = sink
        self.norewinds = norewinds
        self.configs = [str(c) for c in configs]
        self.start_timeout = start_timeout
        self.keep_dir = keep_dir or bool(os.environ.get("KST_KEEP_PULSE_DIR"))
        self.dir: Path | None = None
        self.pulse_server: str | None = None
        self.pid: int | None = None
        self.env: dict[str, str] = {}

    def start(self) -> "PrivateServer":
        self.dir = Path(tempfile.mkdtemp(prefix="kst-pulse-"))
        args = [str(PULSE_SERVER_SCRIPT), "start", f"--timeout={int(self.start_timeout)}"]
        if not self.sink:
            args.append("--no-sink")
        if self.norewinds:
            args.append("--norewinds")
        for config in self.configs:
            args += ["--config", config]
        args.append(str(self.dir))
        try:
            out = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=self.start_timeout + 10)
        except subprocess.TimeoutExpired:
            self._cleanup_after_failed_start()
            raise WaitTimeout("pulse-server start did not return")
        if out.returncode != 0:
            self._cleanup_after_failed_start()
            raise RuntimeError(f"pulse-server start failed ({out.returncode}):\n{out.stderr}")
        lines = out.stdout.splitlines()
        if len(lines) != 1 or not lines[0].startswith("unix:"):
            self._cleanup_after_failed_start()
            raise RuntimeError(f"pulse-server start printed {out.stdout!r}")
        self.pulse_server = lines[0]
        self.pid = int((self.dir / "pid").read_text())

        env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED_ENV}
        env.update(
            PULSE_SERVER=self.pulse_server,
            PULSE_CLIENTCONFIG=str(self.dir / "client.conf"),
            HOME=str(self.dir / "home"),
            XDG_RUNTIME_DIR=str(self.dir),
            XDG_CONFIG_HOME=str(self.dir / "home" / ".config"),
        )
        self.env = env
        return self

    def _cleanup_after_failed_start(self):
        if self.dir is not None and not self.keep_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def alive(self) -> bool:
        return self.pid is not None and not _wait_pid_gone(self.pid, 0)

    def kill(self, timeout: float = 5.0):
        """SIGKILLs the server (fault injection) and waits until it is gone."""
        if self.pid is None:
            return
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if not _wait_pid_gone(self.pid, timeout):
            raise WaitTimeout(f"server pid {self.pid} survived SIGKILL")

    def stop(self, timeout: float = 10.0):
        if self.dir is None:
            return
        try:
            out = subprocess.run([str(PULSE_SERVER_SCRIPT), "stop", str(self.dir)],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=timeout)
            if out.returncode != 0:
                raise RuntimeError(f"pulse-server stop failed: {out.stderr}")
        finally:
            if self.pid is not None and not _wait_pid_gone(self.pid, 2.0):
                # Never leave it behind, whatever the script did.
                try:
                    os.kill(self.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def close(self):
        try:
            self.stop()
        finally:
            if self.dir is not None and not self.keep_dir:
                shutil.rmtree(self.dir, ignore_errors=True)
            elif self.dir is not None:
                print(f"pulse server dir kept: {self.dir}", file=sys.stderr)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # --- log

    def log_text(self) -> str:
        try:
            return (self.dir / "pulse.log").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def underrun_lines(self, since: int = 0) -> list[str]:
        """Underrun lines of the log, from character offset `since` on."""
        return [l for l in self.log_text()[since:].splitlines() if UNDERRUN_RE.search(l)]

    def underrun_count(self, since: int = 0) -> int:
        return len(self.underrun_lines(since))

    def log_mark(self) -> int:
        """An offset into the log, for counting only what comes after it."""
        return len(self.log_text())

    def wait_log(self, pattern: str, timeout: float = 5.0, since: int = 0) -> str:
        """Waits until a log line after `since` matches pattern; returns that line."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for line in self.log_text()[since:].splitlines():
                if rx.search(line):
                    return line
            if time.monotonic() >= deadline:
                raise WaitTimeout(f"no log line matching {pattern!r} within {timeout:.1f}s")
            time.sleep(0.02)

    # --- clients

    def pactl(self, *args: str, timeout: float = 5.0, check: bool = True) -> str:
        out = subprocess.run(["pactl", *args], env=self.env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=timeout)
        if check and out.returncode != 0:
            raise RuntimeError(f"pactl {' '.join(args)} failed: {out.stderr.strip()}")
        return out.stdout

    def sink_inputs(self) -> list[str]:
        """One `pactl list short sink-inputs` line per playback stream."""
        return [l for l in self.pactl("list", "short", "sink-inputs").splitlines() if l.strip()]


# --------------------------------------------------------------------------
# Monitor recording


class MonitorRecorder:
    """Records the sink's monitor with parec from start() until stop().

    Positions are frame indices into everything recorded so far. A fresh
    server's idle sink has rendered up to 2 s ahead, so audio reaches the
    monitor late at first: call warm_up() before any measurement.
    """

    def __init__(self, server: PrivateServer, latency_msec: int = 20, device: str = MONITOR):
        self.server = server
        self.latency_msec = latency_msec
        self.device = device
        self.proc: subprocess.Popen | None = None
        self._buf = bytearray()
        self._arrivals: list[tuple[float, int]] = []  # (monotonic, frames recorded after this chunk)
        self._cond = threading.Condition()
        self._eof = False
        self._stderr = b""
        self._thread: threading.Thread | None = None
        self.started_at: float | None = None
        self.warm_at: float | None = None

    def argv(self) -> list[str]:
        return ["parec", f"--device={self.device}", "--format=s16le", f"--rate={RATE}",
                f"--channels={CHANNELS}", "--raw", f"--latency-msec={self.latency_msec}",
                "--stream-name=monitor-recorder"]

    def start(self) -> "MonitorRecorder":
        self.proc = subprocess.Popen(self.argv(), env=self.server.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.started_at = time.monotonic()
        self._thread = threading.Thread(target=self._read, name="parec-reader", daemon=True)
        self._thread.start()
        threading.Thread(target=self._read_stderr, name="parec-stderr", daemon=True).start()
        return self

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            now = time.monotonic()
            with self._cond:
                if not chunk:
                    self._eof = True
                    self._cond.notify_all()
                    return
                self._buf += chunk
                self._arrivals.append((now, len(self._buf) // FRAME_BYTES))
                self._cond.notify_all()

    def _read_stderr(self):
        data = self.proc.stderr.read()
        with self._cond:
            self._stderr = data

    def stop(self, timeout: float = 5.0):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout)
        if self._thread is not None:
            self._thread.join(timeout)
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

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

    def arrival_time(self, pos: int) -> float | None:
        """time.monotonic() at which frame `pos` reached us (None if not yet)."""
        with self._cond:
            lo, hi = 0, len(self._arrivals)
            while lo < hi:
                mid = (lo + hi) // 2
                if self._arrivals[mid][1] > pos:
                    hi = mid
                else:
                    lo = mid + 1
            return self._arrivals[lo][0] if lo < len(self._arrivals) else None

    def _check_running(self):
        if self._eof:
            raise RuntimeError(f"parec ended early: {self._stderr.decode(errors='replace').strip()}")

    def wait_frames(self, n: int, timeout: float = 5.0) -> int:
        """Waits until at least n frames are recorded in total; returns the count."""
        def ready():
            have = len(self._buf) // FRAME_BYTES
            if have >= n:
                return have
            self._check_running()
            return None
        with self._cond:
            return _deadline_wait(self._cond, ready, timeout,
                                  lambda: f"{n} frames (have {len(self._buf) // FRAME_BYTES})")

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
            return _deadline_wait(self._cond, ready, timeout, "pattern in the monitor recording")

    def rate(self, window: float) -> float | None:
        """Frames per second that arrived during the last `window` seconds."""
        with self._cond:
            return self._rate_locked(window, time.monotonic())

    def _rate_locked(self, window: float, now: float) -> float | None:
        arr = self._arrivals
        if not arr or now - self.started_at < window:
            return None
        # Frames recorded at time now-window: the count after the last chunk before it.
        t0 = now - window
        before = 0
        for t, n in reversed(arr):
            if t <= t0:
                before = n
                break
        return (arr[-1][1] - before) / window

    def warm_up(self, timeout: float = 10.0, window: float = 0.5, tolerance: float = 0.1) -> float:
        """Waits until audio flows at the real-time rate (within tolerance over
        the last `window` seconds); returns seconds since start()."""
        def ready():
            self._check_running()
            now = time.monotonic()
            r = self._rate_locked(window, now)
            if r is not None and abs(r - RATE) <= tolerance * RATE:
                return now
            return None
        with self._cond:
            deadline = time.monotonic() + timeout
            while True:
                t = ready()
                if t is not None:
                    self.warm_at = t
                    return t - self.started_at
                left = deadline - time.monotonic()
                if left <= 0:
                    raise WaitTimeout(f"monitor did not reach {RATE} frames/s within {timeout:.1f}s "
                                      f"(recorded {len(self._buf) // FRAME_BYTES} frames)")
                # Chunks arrive every few ms while audio flows; poll anyway so a
                # stalled monitor is noticed.
                self._cond.wait(min(left, 0.05))


# --------------------------------------------------------------------------
# Control frames and clips

MAGIC = b"KSTA"
LOAD, PLAY, STOP, QUIT = 1, 2, 3, 4
_HEADER = struct.Struct("<4sIII")


def frame(kind: int, id: int = 0, payload: bytes = b"", length: int | None = None) -> bytes:
    """A raw control frame; `length` overrides the header's length field."""
    return _HEADER.pack(MAGIC, kind, id, len(payload) if length is None else length) + payload


def load(id: int, pcm: bytes) -> bytes:
    return frame(LOAD, id, pcm)


def play(id: int) -> bytes:
    return frame(PLAY, id)


def stop(id: int) -> bytes:
    return frame(STOP, id)


def quit() -> bytes:  # noqa: A001 - mirrors the frame's name
    return frame(QUIT)


# A counter clip encodes n = start + k in frame k: left is the low 16 bits,
# right the high 16 bits xor _HIGH_XOR, both as int16. n never repeats within a
# clip, and the only n that maps to a silent (0, 0) frame is _SILENT_N.
_HIGH_XOR = 0x5555
_SILENT_N = _HIGH_XOR << 16


def counter_clip(frames: int, start: int = 1) -> bytes:
    """s16le stereo PCM whose every frame is distinct and never silent."""
    end = start + frames
    if start < 0 or end > 1 << 32:
        raise ValueError("counter range must stay within 32 bits")
    if start <= _SILENT_N < end:
        raise ValueError("counter range would contain a silent frame")
    a = array.array("H", bytes(frames * FRAME_BYTES))
    for k in range(frames):
        n = start + k
        a[2 * k] = n & 0xFFFF
        a[2 * k + 1] = (n >> 16) ^ _HIGH_XOR
    if sys.byteorder == "big":
        a.byteswap()
    return a.tobytes()


def decode_counter(pcm: bytes) -> list[int | None]:
    """Counter value of every frame; None for silent (0, 0) frames."""
    a = array.array("H", pcm[:len(pcm) - len(pcm) % FRAME_BYTES])
    if sys.byteorder == "big":
        a.byteswap()
    it = iter(a)
    return [None if (lo | hi) == 0 else lo | ((hi ^ _HIGH_XOR) << 16) for lo, hi in zip(it, it)]


def constant_clip(frames: int, level, right=None) -> bytes:
    """s16le stereo PCM holding `level` on the left and `right` (default: level)
    on the right channel in every frame."""
    return struct.pack("<hh", level, level if right is None else right) * frames


def clip_frames(pcm: bytes) -> int:
    return len(pcm) // FRAME_BYTES


# --------------------------------------------------------------------------
# Finding a clip in a recording


@dataclass
class ClipReport:
    clip_frames: int
    found: int = 0                      # clip frames present, each once, in order
    first_index: int | None = None      # clip index of the first frame found
    last_index: int | None = None       # clip index of the last frame found
    first_pos: int | None = None        # recording position of the first frame found
    last_pos: int | None = None         # recording position of the last frame found
    head_missing: int = 0               # clip frames missing before first_index
    tail_missing: int = 0               # clip frames missing after last_index
    drops: list[tuple[int, int]] = field(default_factory=list)  # (clip index, length) skipped mid-clip
    gaps: list[tuple[int, int]] = field(default_factory=list)   # (recording pos, length) of silence mid-clip
    errors: list[str] = field(default_factory=list)             # wrong frames: always a failure

    @property
    def ok(self) -> bool:
        """Everything that arrived was the right frame in the right order."""
        return self.found > 0 and not self.errors

    @property
    def dropped(self) -> int:
        return sum(n for _, n in self.drops)

    @property
    def complete(self) -> bool:
        """Every clip frame arrived, in order, with no silence in between."""
        return (self.ok and self.found == self.clip_frames and not self.gaps)

    def summary(self) -> str:
        return (f"found {self.found}/{self.clip_frames} frames, head missing {self.head_missing}, "
                f"tail missing {self.tail_missing}, {len(self.drops)} dropped stretches "
                f"({self.dropped} frames) {self.drops[:8]}, {len(self.gaps)} silent gaps "
                f"{self.gaps[:8]}, {len(self.errors)} errors {self.errors[:8]}")


def analyze(recording: bytes, clip: bytes, start: int = 0, end: int | None = None) -> ClipReport:
    """Finds `clip` (whose frames must be distinct, e.g. a counter clip) in
    recording frames [start, end) and reports what became of it.

    The clip's span in the recording runs from its first to its last frame
    found. Inside it every frame must be a clip frame with a higher index than
    the one before, or silence. Skipped clip indices are drops, silence runs
    are gaps: both are counted. Anything else (a frame repeated, going
    backwards, or not from this clip at all) is an error.
    """
    n = len(clip) // FRAME_BYTES
    index: dict[bytes, int] = {}
    for k in range(n):
        f = clip[k * FRAME_BYTES:(k + 1) * FRAME_BYTES]
        if f in index:
            raise ValueError(f"clip frame {k} repeats frame {index[f]}: frames must be distinct")
        index[f] = k
    silent = bytes(FRAME_BYTES)

    total = len(recording) // FRAME_BYTES
    end = total if end is None else min(end, total)
    report = ClipReport(clip_frames=n)

    positions = [p for p in range(start, end)
                 if recording[p * FRAME_BYTES:(p + 1) * FRAME_BYTES] in index]
    if not positions:
        report.head_missing = n
        return report
    report.first_pos, report.last_pos = positions[0], positions[-1]

    prev = None        # clip index of the last clip frame seen
    gap_start = None   # recording position where the current silence run began
    for p in range(report.first_pos, report.last_pos + 1):
        f = recording[p * FRAME_BYTES:(p + 1) * FRAME_BYTES]
        k = index.get(f)
        if k is None:
            if f == silent:
                if gap_start is None:
                    gap_start = p
            else:
                report.errors.append(f"pos {p}: frame {f.hex()} is not from this clip")
            continue
        if gap_start is not None:
            report.gaps.append((gap_start, p - gap_start))
            gap_start = None
        if prev is None:
            report.first_index = k
        elif k <= prev:
            report.errors.append(f"pos {p}: clip frame {k} after frame {prev}")
            continue
        elif k > prev + 1:
            report.drops.append((prev + 1, k - prev - 1))
        report.found += 1
        prev = k
    report.last_index = prev
    report.head_missing = report.first_index
    report.tail_missing = n - 1 - prev
    return report


# --------------------------------------------------------------------------
# The player process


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
        fd = self.proc.stderr.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                return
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
            return _deadline_wait(self._cond, ready, timeout, lambda: f"{what}; {self._describe()}")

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
