#!/usr/bin/env python3
"""Benchmarks the player next to the tools a host would use instead.

One run starts a private sound server (null sink loaded with norewinds=1),
measures the player and its peers (paplay spawned per clip, by default and
with --latency-msec=20; a pacat started in advance and left idle; a pacat per
clip), does it again on a private PipeWire server (pipewire-pulse), prints a
table (metric x player x server: n, p50, p95, max), and writes the raw
samples as JSON, the table as Markdown and a plot of the Play-to-sound
distribution per player, one panel per server. Loads and the
microbenchmarks do not involve the server and run once.

Every time is taken at the sink: bench/monitor_recorder records the sink's
monitor in 0.5 ms fragments (PipeWire's 256-frame cycles) stamped with
CLOCK_MONOTONIC, the clock Python's time.monotonic() reads, so a host-side
moment (Play written, event read, process exited) and a sink-side one (first
frame arrived; on PipeWire, played by at the latest, see Recorder.played_by)
compare directly.

    bench/run.py --build build/release [--smoke] [--out DIR] [--only PHASES]
                 [--server pulseaudio|pipewire|both]

Exits non-zero only when the benchmark itself broke, never on a figure.
"""

from __future__ import annotations

import argparse
import bisect
import fcntl
import json
import math
import os
import platform
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
from array import array
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))
import pulse_harness as ph  # noqa: E402
import pipewire_harness as pw  # noqa: E402

RATE = ph.RATE
FRAME = ph.FRAME_BYTES
BLOCK_MS = 10.0
BUFFER_MS = 20.0
FADE_MS = 240 / RATE * 1000
SINK_FRAGMENT_MS = 0.5
PIPEWIRE_BUFFER_MS = 30.0  # what pipewire-pulse makes of the 20 ms asked for
SERVERS = ("pulseaudio", "pipewire")
SERVER_TITLE = {"pulseaudio": "PulseAudio", "pipewire": "PipeWire"}
# What the block written after a Play sits behind before the sink plays it:
# the stream's buffer and one step of the sink. PulseAudio keeps the 20 ms
# the player asks for, and the null sink renders in the recorder's 0.5 ms
# steps; pipewire-pulse raises the buffer to 30 ms and the graph pulls it in
# 256-frame cycles. "bare_stream latency" measures it as the stream reports it.
PATH = {"pulseaudio": (("buffer", BUFFER_MS), ("sink step", SINK_FRAGMENT_MS)),
        "pipewire": (("buffer", PIPEWIRE_BUFFER_MS), ("graph cycle", pw.QUANTUM / RATE * 1000))}
PATH_MS = {server: sum(ms for _, ms in parts) for server, parts in PATH.items()}


# "completed" follows the last frame by what the drain adds to the latency:
# the rounding up to whole blocks and one block more. pipewire-pulse's path
# moves in 5.3 ms graph cycles and its readings wander, so there the drain
# goes by the highest recent reading less 5 ms: 5 ms more of margin.
COMPLETION_P95_MS = {"pulseaudio": 30.0, "pipewire": 35.0}


def play_limit_ms(server: str) -> float:
    """Play lands anywhere in a block cycle, so at worst it waits one whole
    block for the next fill and then the path ahead of it."""
    return BLOCK_MS + PATH_MS[server]


def stop_limit_ms(server: str) -> float:
    """The same path for the fade block, then the fade itself."""
    return play_limit_ms(server) + FADE_MS


STOP_LEVEL = 16000  # constant level of the clips that get stopped
MAX_LOAD = 64 * 1024 * 1024
PHASES = ("micro", "cpu", "load", "audio")

PROGRAM = "announcement-resident"
PAPLAY = "paplay per clip"
PAPLAY20 = "paplay per clip, --latency-msec=20"
PACAT_IDLE = "pacat idle, --latency-msec=20"
PACAT = "pacat per clip"
PLAYERS = (PROGRAM, PAPLAY, PAPLAY20, PACAT_IDLE, PACAT)

FULL = dict(play_runs=40, stop_runs=25, clip_ms=200, stop_clip_ms=1000, cpu_seconds=10.0,
            cpu_rounds=3, load_reps=20, max_reps=3, micro_min_time="0.2", latency_blocks=500)
SMOKE = dict(play_runs=3, stop_runs=2, clip_ms=100, stop_clip_ms=500, cpu_seconds=1.0,
             cpu_rounds=1, load_reps=1, max_reps=2, micro_min_time="0.01", latency_blocks=100)


class BenchError(RuntimeError):
    """The benchmark itself broke (not a figure that missed its goal)."""


def log(msg: str):
    print(msg, file=sys.stderr, flush=True)


def server_version(server: str) -> str:
    """The installed package's version, for the record."""
    package = {"pulseaudio": "pulseaudio", "pipewire": "pipewire-pulse"}[server]
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                              capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        return ""


# --------------------------------------------------------------------------
# Statistics


def pct(values: list[float], p: float) -> float | None:
    """Nearest-rank percentile; None for no values."""
    v = sorted(values)
    if not v:
        return None
    return v[max(0, min(len(v) - 1, math.ceil(p / 100 * len(v)) - 1))]


def summary(values: list[float]) -> dict:
    return {"n": len(values), "p50": pct(values, 50), "p95": pct(values, 95),
            "max": max(values) if values else None, "min": min(values) if values else None}


# --------------------------------------------------------------------------
# The monitor recording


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


# --------------------------------------------------------------------------
# Processes


def write_all(fd: int, data: bytes):
    """Blocking write of all of data (as a host writing a frame would)."""
    os.set_blocking(fd, True)
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


class ExitWatch:
    """Notes when a process exits (time.monotonic())."""

    def __init__(self, proc: subprocess.Popen):
        self.proc = proc
        self.at: float | None = None
        self._thread = threading.Thread(target=self._wait, daemon=True)
        self._thread.start()

    def _wait(self):
        self.proc.wait()
        self.at = time.monotonic()

    def wait(self, timeout: float) -> float:
        self._thread.join(timeout)
        if self.at is None:
            self.proc.kill()
            self.proc.wait()
            raise BenchError(f"{self.proc.args[0]} did not exit within {timeout:.1f}s")
        return self.at


def _schedstat_ns(pids, field: int) -> int:
    """A schedstat field summed over all threads of the processes pids."""
    total = 0
    for pid in pids:
        if pid is None:
            continue
        try:
            tasks = list(Path(f"/proc/{pid}/task").iterdir())
        except (FileNotFoundError, ProcessLookupError):
            continue
        for task in tasks:
            try:
                total += int((task / "schedstat").read_text().split()[field])
            except (FileNotFoundError, ProcessLookupError):
                pass
    return total


def cpu_ns(*pids: int | None) -> int:
    """CPU time of all threads of the processes, in nanoseconds."""
    return _schedstat_ns(pids, 0)


def runqueue_wait_ns(*pids: int | None) -> int:
    """Time the threads of the processes spent runnable but waiting for a CPU."""
    return _schedstat_ns(pids, 1)


def minor_faults(pid: int) -> int:
    stat = Path(f"/proc/{pid}/stat").read_text()
    return int(stat.rsplit(")", 1)[1].split()[7])


def status_kib(pid: int, key: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise BenchError(f"no {key} in /proc/{pid}/status")


# --------------------------------------------------------------------------
# The benchmark


class Bench:
    def __init__(self, args, cfg: dict):
        self.args = args
        self.cfg = cfg
        self.build = Path(args.build).resolve()
        self.binary = self.build / PROGRAM
        self.tools = self.build / "bench"
        self.servers = SERVERS if args.server == "both" else (args.server,)
        # The player's own play and stop runs; the peers keep the config's.
        self.player_runs = args.player_runs or (cfg["play_runs"], cfg["stop_runs"])
        self.server_name = ""  # the server the phases now run against
        self.server: ph.PrivateServer | None = None
        self.server_pids: list[int] = []  # its processes, for its CPU
        self.analyze = ph.analyze
        self.rec: Recorder | None = None
        self.rng = random.Random(1)
        self.counter = 1
        self.log_mark = 0  # server log offset at the start of the current run
        self.watched_pid: int | None = None  # the resident program being measured
        self.wait_mark = (0, 0)  # CPU waits of it and of the server at that start
        self.tmp = Path(tempfile.mkdtemp(prefix="kst-bench-"))
        self.results: dict = {"meta": self.meta(), "config": cfg}
        self.results["meta"]["servers"] = {name: server_version(name) for name in self.servers}

    def meta(self) -> dict:
        load = os.getloadavg()
        try:
            commit = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
                                    capture_output=True, text=True, timeout=5).stdout.strip()
        except (OSError, subprocess.TimeoutExpired):
            commit = ""
        return {"date": time.strftime("%Y-%m-%d %H:%M:%S %z"), "kernel": platform.release(),
                "cpus": os.cpu_count(), "loadavg_at_start": load, "commit": commit,
                "smoke": self.args.smoke}

    def env(self) -> dict:
        return self.server.env

    def start_server(self, name: str):
        log(f"server: {name}")
        self.server_name = name
        self.server = pw.server_class(name)(norewinds=True).start()
        # PipeWire's work is spread over its processes; PulseAudio has one.
        pids = getattr(self.server, "server_pids", None)
        self.server_pids = list(pids().values()) if pids else [self.server.pid]
        # What PipeWire's graph loses comes in whole cycles, at times in one
        # channel only: pw.analyze counts those as lost, not as wrong frames.
        self.analyze = pw.analyze if name == "pipewire" else ph.analyze

    def sink_time(self, pos: int) -> float:
        """When frame pos reached the sink. PulseAudio's 0.5 ms records
        arrive as the sink renders them, so a frame's arrival is its moment;
        PipeWire's come a cycle at a time, at times late, so there the
        records after it bound the moment."""
        if self.server_name == "pipewire":
            return self.rec.played_by(pos)
        return self.rec.time_of(pos)

    def stop_server(self):
        if self.rec:
            self.rec.close()
            self.rec = None
        if self.server:
            self.server.close()
            self.server = None

    def next_counter_clip(self, frames: int) -> bytes:
        clip = ph.counter_clip(frames, start=self.counter)
        self.counter += frames + 1000
        return clip

    def close(self):
        self.stop_server()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- microbenchmarks

    def micro(self):
        exe = self.tools / "bench_micro"
        if not exe.exists():
            log("bench_micro not built (libbenchmark-dev missing?); skipping")
            return
        out = subprocess.run([str(exe), "--benchmark_format=json",
                              f"--benchmark_min_time={self.cfg['micro_min_time']}"],
                             capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise BenchError(f"bench_micro failed: {out.stderr}")
        rows = {}
        for b in json.loads(out.stdout)["benchmarks"]:
            ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            rows[b["name"].removeprefix("BM_")] = {"ns": ns, "budget_share": ns / (BLOCK_MS * 1e6)}
        self.results["micro"] = rows

    # --- idle CPU

    def idle_cpu(self):
        secs = self.cfg["cpu_seconds"]

        def measure(pid):
            p0, s0, t0 = cpu_ns(pid), cpu_ns(*self.server_pids), time.monotonic()
            time.sleep(secs)
            p1, s1, t1 = cpu_ns(pid), cpu_ns(*self.server_pids), time.monotonic()
            wall = (t1 - t0) * 1e9
            return {"server": self.server_name, "client_pct": 100 * (p1 - p0) / wall,
                    "server_pct": 100 * (s1 - s0) / wall}

        rows = {PROGRAM: [], "bare stream": [], "no stream": []}
        log(f"idle CPU on {self.server_name}: {self.cfg['cpu_rounds']} rounds of {secs:.0f}s each")
        rows["no stream"].append(measure(None))
        for _ in range(self.cfg["cpu_rounds"]):
            player = ph.Player([self.binary, "--resident"], env=self.env())
            try:
                player.wait_event("ready", timeout=10)
                time.sleep(1.0)  # past the stream's start-up
                rows[PROGRAM].append(measure(player.pid))
                player.send(ph.quit())
                player.wait_exit(5)
            finally:
                player.close()
            bare = subprocess.Popen([str(self.tools / "bare_stream")], env=self.env(),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            try:
                if bare.stdout.readline().strip() != b"ready":
                    raise BenchError("bare_stream did not open its stream")
                time.sleep(1.0)
                rows["bare stream"].append(measure(bare.pid))
            finally:
                bare.terminate()
                bare.wait(5)
                bare.stdout.close()
        self.results.setdefault("idle_cpu", {})[self.server_name] = rows

    # --- Load

    def load_targets(self) -> list[tuple[str, list]]:
        targets = [(PROGRAM, [self.binary, "--resident"])]
        for cand in self.args.candidate or []:
            name, _, path = cand.partition("=")
            targets.append((f"{PROGRAM} ({name})", [Path(path).resolve(), "--resident"]))
        reader = self.tools / "load_reader"
        targets += [("read into fresh zero-filled buffer", [reader, "fresh"]),
                    ("fresh buffer, prefaulted", [reader, "prefault"]),
                    ("reused buffer", [reader, "reuse"])]
        return targets

    def load_sizes(self) -> list[tuple[str, int]]:
        seq = []
        for _ in range(self.cfg["load_reps"]):
            seq += [("1 s", RATE * FRAME), ("5 s", 5 * RATE * FRAME)]
        seq += [("64 MiB", MAX_LOAD)] * self.cfg["max_reps"]
        return seq

    def loads(self):
        """Load time: from the Load's first byte written to its "loaded" line.

        All targets run at once and take turns, Load by Load, so a change in
        the machine's background load hits them alike; samples keep the same
        index across targets, so they pair up. A player plays and
        stops each clip before the next Load, as a host does, so its state is
        empty again (with its storage's capacity kept) when the next Load
        comes.
        """
        payloads = {}
        for name, size in set(self.load_sizes()):
            payloads[name] = b"\x01\x00\xff\x7f" * (size // FRAME)
        targets = self.load_targets()
        procs = {}
        results = {name: {"samples": []} for name, _ in targets}
        results["pipe into cat"] = {"samples": []}
        try:
            for name, argv in targets:
                procs[name] = ph.Player(argv, env=self.env())
                if argv[-1] == "--resident":
                    procs[name].wait_event("ready", timeout=10)
            time.sleep(0.2)
            log(f"Load: 1 s and 5 s, {self.cfg['load_reps']} each, all targets in turn")
            for i, (label, size) in enumerate(self.load_sizes(), 1):
                if label == "64 MiB" and self.load_sizes()[i - 2][0] != label:
                    log("Load: 64 MiB")
                # The order turns every Load, so no target always follows the
                # same one (a player's work after its Load would weigh on the next).
                for name, argv in targets[i % len(targets):] + targets[:i % len(targets)]:
                    results[name]["samples"].append(
                        self.one_load(procs[name], argv[-1] == "--resident", i, label,
                                      payloads[label]))
                results["pipe into cat"]["samples"].append(self.cat_load(label, payloads[label]))
            for name, player in procs.items():
                write_all(player.proc.stdin.fileno(), ph.quit())
                player.wait_exit(10)
        finally:
            for player in procs.values():
                player.close()
        self.results["load"] = results
        self.results["memory"] = self.peak_memory(payloads["64 MiB"])

    @staticmethod
    def one_load(player: ph.Player, resident: bool, i: int, label: str, payload: bytes) -> dict:
        fd = player.proc.stdin.fileno()
        faults = minor_faults(player.pid)
        t0 = time.monotonic()
        write_all(fd, ph.frame(ph.LOAD, i, length=len(payload)))
        write_all(fd, payload)
        ev = player.wait_event("loaded", i, timeout=60)
        sample = {"size": label, "bytes": len(payload), "seconds": ev.t - t0,
                  "faults": minor_faults(player.pid) - faults}
        for key in ("alloc_us", "read_us", "reads"):
            if key in ev:
                sample[key] = ev[key]
        if resident:
            write_all(fd, ph.play(i) + ph.stop(i))
            player.wait_event("completed", i, timeout=10)
        return sample

    def peak_memory(self, payload: bytes) -> dict:
        """VmHWM after two maximum-size Loads in a row, the second replacing
        the first (the most a reader has to hold at once)."""
        out = {}
        for target, argv in self.load_targets()[:-2]:
            player = ph.Player(argv, env=self.env())
            try:
                if argv[-1] == "--resident":
                    player.wait_event("ready", timeout=10)
                fd = player.proc.stdin.fileno()
                for i in (1, 2):
                    write_all(fd, ph.frame(ph.LOAD, i, length=len(payload)))
                    write_all(fd, payload)
                    player.wait_event("loaded", i, timeout=60)
                out[target] = {"VmHWM_kib": status_kib(player.pid, "VmHWM"),
                               "VmRSS_kib": status_kib(player.pid, "VmRSS")}
                write_all(fd, ph.quit())
                player.wait_exit(10)
            finally:
                player.close()
        return out

    @staticmethod
    def cat_load(label: str, payload: bytes) -> dict:
        """The same bytes through a pipe into cat: until cat has read them all."""
        cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        try:
            fd = cat.stdin.fileno()
            buf = bytearray(4)

            def drained():  # until the pipe is empty: cat has read the last byte
                deadline = time.monotonic() + 10
                while True:
                    fcntl.ioctl(fd, termios.FIONREAD, buf)
                    if int.from_bytes(buf, sys.byteorder) == 0:
                        return
                    if time.monotonic() > deadline:
                        raise BenchError("cat did not drain the pipe")

            write_all(fd, b"\0")  # cat is running and reading before the clock starts
            drained()
            header = ph.frame(ph.LOAD, 1, length=len(payload))
            t0 = time.monotonic()
            write_all(fd, header)
            write_all(fd, payload)
            drained()
            return {"size": label, "bytes": len(payload), "seconds": time.monotonic() - t0}
        finally:
            cat.stdin.close()
            cat.wait(10)

    # --- audio at the sink

    def start_recorder(self):
        self.rec = Recorder(self.tools / "monitor_recorder", self.env())
        self.rec.warm_up()

    def wait_clip_end(self, clip: bytes, after: float, timeout: float) -> None:
        """Waits until the clip's last frame has reached the sink (or timeout)."""
        last = clip[-FRAME:]
        start = self.rec.pos_at(after)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            seg = self.rec.segment(start)
            i = seg.find(last)
            while i >= 0 and i % FRAME:
                i = seg.find(last, i + 1)
            if i >= 0:
                return
            time.sleep(0.01)

    def diagnostics(self, run: dict, start: int, stop: int, log_mark: int) -> dict:
        """Adds what may explain an outlier: underruns the server logged
        during the run, and the longest pause between two monitor records (a
        pause means the recorder itself was late, and so were its stamps)."""
        with self.rec.cond:
            i = max(1, bisect.bisect_right(self.rec.ends, start))
            j = bisect.bisect_right(self.rec.ends, stop)
            gaps = [self.rec.times[k] - self.rec.times[k - 1] for k in range(i, min(j + 1, len(self.rec.times)))]
        run["server"] = self.server_name
        run["recorder_max_gap_ms"] = max(gaps) * 1e3 if gaps else None
        run["underruns"] = self.server.underrun_count(since=log_mark)
        # Waiting for a CPU during the run: the server always, the program
        # while it is the one measured (peers come and go too fast to track).
        run["server_cpu_wait_ms"] = (runqueue_wait_ns(*self.server_pids) - self.wait_mark[1]) / 1e6
        if self.watched_pid is not None:
            run["player_cpu_wait_ms"] = (runqueue_wait_ns(self.watched_pid) - self.wait_mark[0]) / 1e6
        return run

    def analyze_play(self, clip: bytes, t0: float, done: float | None) -> dict:
        """Where the clip reached the sink, relative to Play and completion."""
        # Without a completion signal the caller has waited for the clip's end.
        end = (time.monotonic() if done is None else max(done, t0)) + 0.05
        self.rec.wait_until(end, timeout=5)
        start = self.rec.pos_at(t0 - 0.005)
        stop = self.rec.pos_at(end) + 1
        report = self.analyze(self.rec.segment(start, stop), clip)
        n = len(clip) // FRAME
        run = {"t_play": t0, "frames": n, "found": report.found,
               "lost": n - report.found, "head_missing": report.head_missing,
               "tail_missing": report.tail_missing, "dropped": report.dropped,
               "gaps": len(report.gaps), "errors": len(report.errors)}
        if report.found:
            first = self.sink_time(start + report.first_pos)
            last = self.sink_time(start + report.last_pos)
            run["play_to_sound_ms"] = (first - t0) * 1e3
            run["last_frame_at"] = last
            if done is not None:
                run["completion_lag_ms"] = (done - last) * 1e3
        return self.diagnostics(run, start, stop, self.log_mark)

    def analyze_stop(self, t_play: float, t0: float, done: float | None) -> dict:
        """When the sink went silent after a Stop, and how abruptly."""
        end = max(done or t0, t0) + 0.1
        self.rec.wait_until(end, timeout=5)
        start = self.rec.pos_at(t_play)
        seg = self.rec.segment(start, self.rec.pos_at(end) + 1)
        kept = seg.rstrip(b"\0")
        run = {"server": self.server_name, "t_play": t_play, "t_stop": t0}
        if not kept:
            return run
        index = (len(kept) - 1) // FRAME
        last = start + index
        tail = seg[index * FRAME:(index + 1) * FRAME]
        step = max(abs(s) for s in struct.unpack("<hh", tail))
        silent_at = self.sink_time(last + 1)
        run["stop_to_silence_ms"] = (silent_at - t0) * 1e3
        run["final_step_pct"] = 100 * step / STOP_LEVEL
        if done is not None:
            run["completion_lag_ms"] = (done - self.sink_time(last)) * 1e3
        return self.diagnostics(run, start, start + len(seg) // FRAME, self.log_mark)

    def begin_run(self) -> float:
        """Marks the server log for the run's diagnostics; returns the time."""
        self.log_mark = self.server.log_mark()
        self.wait_mark = (runqueue_wait_ns(self.watched_pid), runqueue_wait_ns(*self.server_pids))
        return time.monotonic()

    def settle(self, seconds: float):
        self.rec.wait_until(time.monotonic() + seconds, timeout=seconds + 5)

    # Each player: play runs (a counter clip, to count lost frames) and stop
    # runs (a constant clip, stopped 100-110 ms after its sound began).

    def program_runs(self) -> tuple[list, list]:
        player = ph.Player([self.binary, "--resident"], env=self.env())
        plays, stops = [], []
        clip_s = self.cfg["clip_ms"] / 1000
        try:
            player.wait_event("ready", timeout=10)
            self.watched_pid = player.pid
            self.settle(0.3)
            for k in range(self.player_runs[0]):
                clip = self.next_counter_clip(int(RATE * clip_s))
                player.send(ph.load(k + 1, clip))
                player.wait_event("loaded", k + 1, timeout=10)
                time.sleep(0.02 + self.rng.uniform(0, BLOCK_MS / 1000))
                t0 = self.begin_run()
                player.send(ph.play(k + 1))
                done = player.wait_event("completed", k + 1, timeout=clip_s + 5).t
                plays.append(self.analyze_play(clip, t0, done))
            stop_clip = ph.constant_clip(int(RATE * self.cfg["stop_clip_ms"] / 1000), STOP_LEVEL)
            for k in range(self.player_runs[1]):
                cid = 10_000 + k
                player.send(ph.load(cid, stop_clip))
                player.wait_event("loaded", cid, timeout=10)
                t_play = self.begin_run()
                player.send(ph.play(cid))
                self.rec.first_sound(t_play, timeout=5)
                time.sleep(0.1 + self.rng.uniform(0, BLOCK_MS / 1000))
                t0 = time.monotonic()
                player.send(ph.stop(cid))
                done = player.wait_event("completed", cid, timeout=5).t
                stops.append(self.analyze_stop(t_play, t0, done))
            player.send(ph.quit())
            player.wait_exit(5)
        finally:
            self.watched_pid = None
            player.close()
        return plays, stops

    def pulse_argv(self, tool: str, latency: int | None) -> list[str]:
        argv = [tool, "--raw", "--format=s16le", f"--rate={RATE}", "--channels=2",
                f"--device={ph.SINK}", "--client-name=bench-" + tool]
        if latency:
            argv.append(f"--latency-msec={latency}")
        return argv

    def paplay_runs(self, latency: int | None) -> tuple[list, list]:
        plays, stops = [], []
        clip_s = self.cfg["clip_ms"] / 1000
        argv = self.pulse_argv("paplay", latency)
        path = self.tmp / "clip.raw"
        for _ in range(self.cfg["play_runs"]):
            clip = self.next_counter_clip(int(RATE * clip_s))
            path.write_bytes(clip)
            self.settle(0.02)
            t0 = self.begin_run()
            proc = subprocess.Popen(argv + [str(path)], env=self.env(), stdin=subprocess.DEVNULL)
            done = ExitWatch(proc).wait(clip_s + 10)
            plays.append(self.analyze_play(clip, t0, done))
        path.write_bytes(ph.constant_clip(int(RATE * self.cfg["stop_clip_ms"] / 1000), STOP_LEVEL))
        for _ in range(self.cfg["stop_runs"]):
            self.settle(0.02)
            t_play = self.begin_run()
            proc = subprocess.Popen(argv + [str(path)], env=self.env(), stdin=subprocess.DEVNULL)
            watch = ExitWatch(proc)
            stops.append(self.stop_peer_mid_clip(proc, watch, t_play))
        return plays, stops

    def stop_peer_mid_clip(self, proc, watch, t_play: float):
        """Stops a peer with SIGTERM (it has no other stop) a little over
        100 ms into its clip, at a random point within a block, and measures
        the way to silence at the sink."""
        self.rec.first_sound(t_play, timeout=5)
        time.sleep(0.1 + self.rng.uniform(0, BLOCK_MS / 1000))
        t0 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        watch.wait(5)
        return self.analyze_stop(t_play, t0, None)

    def pacat_idle_runs(self) -> tuple[list, list]:
        plays, stops = [], []
        clip_s = self.cfg["clip_ms"] / 1000
        argv = ["pacat", "--playback"] + self.pulse_argv("pacat", 20)[1:]

        def start():
            proc = subprocess.Popen(argv, env=self.env(), stdin=subprocess.PIPE)
            self.settle(0.5)  # started in advance: connected and idle
            if proc.poll() is not None:
                raise BenchError("pacat exited while idle")
            return proc

        proc = start()
        try:
            for _ in range(self.cfg["play_runs"]):
                clip = self.next_counter_clip(int(RATE * clip_s))
                t0 = self.begin_run()
                write_all(proc.stdin.fileno(), clip)
                # Its stream runs dry after each clip; PipeWire then at times
                # drops the clip's last frames, so the end may never come.
                self.wait_clip_end(clip, t0, timeout=clip_s + 1)
                plays.append(self.analyze_play(clip, t0, None))
                self.settle(0.05)
        finally:
            proc.stdin.close()
            ExitWatch(proc).wait(10)
        clip = ph.constant_clip(int(RATE * self.cfg["stop_clip_ms"] / 1000), STOP_LEVEL)
        for _ in range(self.cfg["stop_runs"]):
            proc = start()
            watch = ExitWatch(proc)
            t_play = self.begin_run()
            write_all(proc.stdin.fileno(), clip)
            stops.append(self.stop_peer_mid_clip(proc, watch, t_play))
            proc.stdin.close()
        return plays, stops

    def pacat_runs(self) -> tuple[list, list]:
        plays, stops = [], []
        clip_s = self.cfg["clip_ms"] / 1000
        argv = ["pacat", "--playback"] + self.pulse_argv("pacat", None)[1:]
        for _ in range(self.cfg["play_runs"]):
            clip = self.next_counter_clip(int(RATE * clip_s))
            self.settle(0.02)
            t0 = self.begin_run()
            proc = subprocess.Popen(argv, env=self.env(), stdin=subprocess.PIPE)
            watch = ExitWatch(proc)
            write_all(proc.stdin.fileno(), clip)
            proc.stdin.close()
            done = watch.wait(clip_s + 10)
            plays.append(self.analyze_play(clip, t0, done))
        clip = ph.constant_clip(int(RATE * self.cfg["stop_clip_ms"] / 1000), STOP_LEVEL)
        for _ in range(self.cfg["stop_runs"]):
            self.settle(0.02)
            t_play = self.begin_run()
            proc = subprocess.Popen(argv, env=self.env(), stdin=subprocess.PIPE)
            watch = ExitWatch(proc)
            write_all(proc.stdin.fileno(), clip)
            proc.stdin.close()
            stops.append(self.stop_peer_mid_clip(proc, watch, t_play))
        return plays, stops

    def audio(self):
        self.start_recorder()
        runners = {PROGRAM: self.program_runs, PAPLAY: lambda: self.paplay_runs(None),
                   PAPLAY20: lambda: self.paplay_runs(20), PACAT_IDLE: self.pacat_idle_runs,
                   PACAT: self.pacat_runs}
        self.results.setdefault("stream_latency", {})[self.server_name] = self.stream_latency()
        out = {}
        for name in PLAYERS:
            log(f"audio on {self.server_name}: {name}")
            mark = self.server.log_mark()
            plays, stops = runners[name]()
            out[name] = {"play": plays, "stop": stops,
                         "underruns": self.server.underrun_count(since=mark)}
        out["monitor_holes"] = self.rec.holes
        out["recorder_realtime"] = self.rec.realtime
        self.results.setdefault("audio", {})[self.server_name] = out

    def stream_latency(self) -> dict:
        """The latency a stream with the player's parameters reports right
        after each write: what the next block will sit behind (PATH_MS)."""
        out = subprocess.run([str(self.tools / "bare_stream"), "latency",
                              str(self.cfg["latency_blocks"])], env=self.env(),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=self.cfg["latency_blocks"] * BLOCK_MS / 1000 + 20)
        lines = out.stdout.split()
        if out.returncode != 0 or lines[:1] != ["ready"]:
            raise BenchError(f"bare_stream latency failed: {out.stderr}")
        # The first half second is the stream settling.
        ms = [int(v) / 1000 for v in lines[1:]][50:]
        return {"server": self.server_name, "ms": ms, **summary(ms)}

    def run(self):
        phases = self.args.only.split(",") if self.args.only else PHASES
        if "micro" in phases:
            log("microbenchmarks")
            self.micro()
        for name in self.servers:
            self.start_server(name)
            try:
                if "cpu" in phases:
                    self.idle_cpu()
                # A Load never reaches the server: once is enough.
                if "load" in phases and name == self.servers[0]:
                    self.loads()
                if "audio" in phases:
                    self.audio()
            finally:
                self.stop_server()
        self.results["meta"]["loadavg_at_end"] = os.getloadavg()


# --------------------------------------------------------------------------
# Report


# A run is disturbed when the server logged an underrun or, on PulseAudio,
# the sink itself stalled (no monitor record for 10 ms: the server was not
# scheduled): on a shared machine both come from CPU starvation, and the
# design's figures are those of the quiet runs. pipewire-pulse hands the
# monitor its audio from the thread that also serves clients: whenever a
# stream connects its records pause for up to some 60 ms and then come all
# at once, while the graph keeps time (Recorder.played_by takes the timing
# from the records after the pause). There a pause says nothing about the
# sink, and only the log counts.
SINK_STALL_MS = {"pulseaudio": 10.0, "pipewire": math.inf}


def quiet(run: dict) -> bool:
    stall = SINK_STALL_MS.get(run.get("server"), 10.0)
    return not run.get("underruns") and (run.get("recorder_max_gap_ms") or 0) <= stall


def quiet_note(runs: list[dict], key: str, digits: int = 1) -> str:
    values = [r[key] for r in runs if key in r and quiet(r)]
    if len(values) == len([r for r in runs if key in r]):
        return "all runs quiet"
    return f"quiet runs: n={len(values)}, p95 {fmt(pct(values, 95), digits)}, max {fmt(max(values) if values else None, digits)}"


def fmt(v, digits=1) -> str:
    return "–" if v is None else f"{v:.{digits}f}"


def audio_runs(results: dict):
    """(player, server, its results) for each player and server measured,
    the servers next to each other."""
    audio = results.get("audio", {})
    for name in PLAYERS:
        for server in SERVERS:
            if name in audio.get(server, {}):
                yield name, server, audio[server][name]


def per_server(results: dict, key: str):
    """(server, results[key][server]) for each server measured."""
    got = results.get(key, {})
    return [(server, got[server]) for server in SERVERS if server in got]


def table(results: dict) -> tuple[str, list[dict]]:
    """The Markdown table and the goal checks."""
    rows = []

    def add(metric, player, server, values, digits=1, note=""):
        s = summary(values)
        rows.append(f"| {metric} | {player} | {SERVER_TITLE.get(server, '–')} | {s['n']} | "
                    f"{fmt(s['p50'], digits)} | {fmt(s['p95'], digits)} | {fmt(s['max'], digits)} "
                    f"| {note} |")

    def values(runs, key):
        return [r[key] for r in runs if key in r]

    for name, server, a in audio_runs(results):
        add("Play → first frame at sink (ms)", name, server, values(a["play"], "play_to_sound_ms"),
            note=quiet_note(a["play"], "play_to_sound_ms"))
    for server, lat in per_server(results, "stream_latency"):
        add("stream latency right after a write (ms)", "bare stream", server, lat["ms"],
            note="design: " + " + ".join(f"{ms:.3g} ms {what}" for what, ms in PATH[server])
                 + f" = {PATH_MS[server]:.1f} ms")
    for name, server, a in audio_runs(results):
        add("Stop → silence at sink (ms)", name, server, values(a["stop"], "stop_to_silence_ms"),
            note=("SIGTERM; " if name != PROGRAM else "")
            + quiet_note(a["stop"], "stop_to_silence_ms"))
    for name, server, a in audio_runs(results):
        lags = values(a["play"], "completion_lag_ms")
        note = {PROGRAM: '"completed"', PACAT_IDLE: "no signal"}.get(name, "process exit")
        if lags:
            note += "; min " + fmt(min(lags)) + "; " + quiet_note(a["play"], "completion_lag_ms")
        add("last frame at sink → completion (ms)", name, server, lags, note=note)
        if name == PROGRAM:
            stopped = values(a["stop"], "completion_lag_ms")
            add("last frame at sink → completion (ms)", name + ", stopped", server, stopped,
                note='"completed" after Stop, from the last audible frame; min '
                     + fmt(min(stopped) if stopped else None) + "; "
                     + quiet_note(a["stop"], "completion_lag_ms"))
    for name, server, a in audio_runs(results):
        add("Stop: final step to silence (% of level)", name, server,
            values(a["stop"], "final_step_pct"), note=quiet_note(a["stop"], "final_step_pct"))
    for name, server, a in audio_runs(results):
        lost = [r["lost"] for r in a["play"]]
        add("frames lost per clip", name, server, lost, digits=0,
            note=f"{sum(1 for x in lost if x)} runs lost frames, "
                 f"{sum(1 for r in a['play'] if r['lost'] and quiet(r))} of them quiet; "
                 f"{sum(r['gaps'] for r in a['play'])} "
                 f"silent gaps; {a['underruns']} underruns in the server log")

    cpu = per_server(results, "idle_cpu")
    for name in (PROGRAM, "bare stream"):
        for server, rounds in cpu:
            add("idle CPU, client (% of one core)", name, server,
                [r["client_pct"] for r in rounds[name]], 2)
    for name in (PROGRAM, "bare stream", "no stream"):
        for server, rounds in cpu:
            add("idle CPU, server (% of one core)", name, server,
                [r["server_pct"] for r in rounds[name]], 2,
                note="all PipeWire processes" if server == "pipewire" else "")

    load = results.get("load")
    if load:
        for size in ("1 s", "5 s", "64 MiB"):
            for target, data in load.items():
                samples = [s for s in data["samples"] if s["size"] == size]
                if not samples:
                    continue
                ms = [s["seconds"] * 1e3 for s in samples]
                mbs = samples[0]["bytes"] / (pct(ms, 50) / 1e3) / 1e6
                faults = pct([s["faults"] for s in samples if "faults" in s], 50)
                add(f"Load {size} (ms)", target, None, ms, 2 if size != "64 MiB" else 0,
                    note=f"{mbs:.0f} MB/s at p50" + ("" if faults is None else f"; {faults} page faults"))
    for target, mem in results.get("memory", {}).items():
        mib = mem["VmHWM_kib"] / 1024
        rows.append(f"| peak memory after two 64 MiB Loads (MiB) | {target} | – | 1 | {mib:.1f} | | | "
                    f"{mib / 128:.2f} × two clips |")

    micro = results.get("micro")
    if micro:
        for name, m in micro.items():
            rows.append(f"| per call (ns) | {name} | – | | {m['ns']:.0f} | | | "
                        f"{100 * m['budget_share']:.4f} % of a 10 ms block |")

    goals = goal_checks(results)
    head = ("| Metric | Player | Server | n | p50 | p95 | max | Note |\n"
            "|---|---|---|---|---|---|---|---|\n")
    return head + "\n".join(rows) + "\n", goals


def goal_checks(results: dict) -> list[dict]:
    goals = []

    def goal(text, server, value, target, met):
        goals.append({"goal": text, "server": server, "value": value, "target": target, "met": met})

    for name, server, a in audio_runs(results):
        if name != PROGRAM:
            continue
        both = a["play"] + a["stop"]

        def values(runs, key, only_quiet=False):
            return [r[key] for r in runs if key in r and (quiet(r) or not only_quiet)]

        def check(text, runs, key, reduce, target, ok, unit=" ms"):
            v, q = reduce(values(runs, key)), reduce(values(runs, key, True))
            goal(text, server, f"{fmt(v)}{unit}; quiet runs {fmt(q)}{unit}", target,
                 f"{'yes' if v is not None and ok(v) else 'no'}; quiet runs "
                 f"{'yes' if q is not None and ok(q) else 'no'}")

        def p95(v):
            return pct(v, 95)

        def least(v):
            return min(v) if v else None

        play_goal = play_limit_ms(server) + 1
        stop_goal = stop_limit_ms(server) + 0.5
        check("Play → sound p95 within 1 ms of the design limit", a["play"], "play_to_sound_ms", p95,
              f"≤ {play_goal:.1f} ms", lambda v: v <= play_goal)
        lost = sum(values(a["play"], "lost"))
        lost_quiet = sum(values(a["play"], "lost", True))
        goal("no frame lost", server,
             f"{lost} frames, {a['underruns']} underruns; quiet runs {lost_quiet} frames",
             "0", f"{'yes' if lost == 0 else 'no'}; quiet runs {'yes' if lost_quiet == 0 else 'no'}")
        check("completion never before the last frame (min lag)", both, "completion_lag_ms", least,
              "≥ 0 ms", lambda v: v >= 0)
        lag_goal = COMPLETION_P95_MS[server]
        check("completion lag p95", both, "completion_lag_ms", p95, f"≤ {lag_goal:.0f} ms",
              lambda v: v <= lag_goal)
        check("Stop → silence p95", a["stop"], "stop_to_silence_ms", p95, f"≤ {stop_goal:.1f} ms",
              lambda v: v <= stop_goal)
    for server, cpu in per_server(results, "idle_cpu"):
        # Rounds ran back to back, program then bare stream: compare in pairs.
        ratios = [p["client_pct"] / b["client_pct"]
                  for p, b in zip(cpu[PROGRAM], cpu["bare stream"]) if b["client_pct"] > 0]
        if ratios:
            ratio = pct(ratios, 50)
            goal("idle CPU vs the bare stream (median of paired rounds)", server,
                 f"{ratio:.2f} × ({', '.join(f'{r:.2f}' for r in ratios)})", "≤ 1.1 ×", ratio <= 1.1)
    load = results.get("load")
    if load:
        ref = load.get("read into fresh zero-filled buffer")
        for name in [n for n in load if n.startswith(PROGRAM)] if ref else []:
            for size in ("1 s", "5 s", "64 MiB"):
                # The targets took turns Load by Load: compare in pairs.
                ratios = [r["seconds"] / p["seconds"]
                          for p, r in zip(load[name]["samples"], ref["samples"]) if p["size"] == size]
                if ratios:
                    ratio = pct(ratios, 50)
                    goal(f"Load {size} throughput vs reading into a fresh buffer: {name} "
                         f"(median of {len(ratios)} paired Loads)", None, f"{ratio:.2f} ×", "≥ 0.95 ×",
                         ratio >= 0.95)
        mem = results.get("memory", {}).get(PROGRAM)
        if mem:
            ratio = mem["VmHWM_kib"] / 1024 / 128
            goal("peak memory vs two maximum clips", None, f"{ratio:.2f} ×", "≤ 1.1 ×", ratio <= 1.1)
    return goals


def goals_text(goals: list[dict]) -> str:
    lines = ["| Goal | Server | Measured | Target | Met |", "|---|---|---|---|---|"]
    for g in goals:
        met = g["met"] if isinstance(g["met"], str) else ("yes" if g["met"] else "no")
        lines.append(f"| {g['goal']} | {SERVER_TITLE.get(g['server'], '–')} | {g['value']} | "
                     f"{g['target']} | {met} |")
    return "\n".join(lines) + "\n"


def plot(results: dict, out: Path) -> Path | None:
    """CDF of Play → first frame at the sink, one curve per player, one
    panel per server, on the same axes."""
    servers = [server for server, _ in per_server(results, "audio")]
    gnuplot = shutil.which("gnuplot")
    if not servers or not gnuplot:
        if servers:
            log("gnuplot not found; no plot")
        return None
    data = out / "play_to_sound.dat"
    panels = []
    index = 0
    top = 100.0  # the panels share the x axis
    with data.open("w") as f:
        for server in servers:
            audio = results["audio"][server]
            curves = []
            runs = 0
            for name in (p for p in PLAYERS if p in audio):
                values = sorted(r["play_to_sound_ms"] for r in audio[name]["play"]
                                if "play_to_sound_ms" in r)
                runs = max(runs, len(audio[name]["play"]))
                top = max([top, *values])
                f.write(f"# {server}: {name}\n")
                for k, v in enumerate(values, 1):
                    f.write(f"{v:.3f} {k / len(values):.4f}\n")
                f.write("\n\n")
                curves.append(f"'{data}' index {index} with steps lw 2 title '{name}'")
                index += 1
            limit = play_limit_ms(server)
            last = server == servers[-1]  # the players' key once, below the last panel
            panels.append(f"""
set title '{SERVER_TITLE[server]} ({runs} runs per player)'
{'set key below maxrows 3 width -2' if last else 'unset key'}
unset arrow
unset label
set arrow from {limit},0 to {limit},1.02 nohead dt 2 lc rgb 'gray40'
set label 'dashed: design limit {limit:.1f} ms' at graph 0.02,0.93 left tc rgb 'gray30'
plot {', '.join(curves)}
""")
    png = out / "play_to_sound.png"
    script = f"""
set terminal pngcairo size 960,{120 + 380 * len(panels)} font 'sans,11'
set output '{png}'
set multiplot layout {len(panels)},1 title 'Play → first frame at the sink (private null sink)'
set xlabel 'ms after Play (log scale)'
set ylabel 'fraction of runs'
set logscale x
set xrange [0.1:{top * 1.2:.0f}]
set yrange [0:1.02]
set grid
{''.join(panels)}
unset multiplot
"""
    res = subprocess.run([gnuplot], input=script, text=True, capture_output=True, timeout=60)
    if res.returncode != 0:
        raise BenchError(f"gnuplot failed: {res.stderr}")
    return png


def runs_pair(text: str) -> tuple[int, int]:
    play, _, stop = text.partition(",")
    return int(play), int(stop or 0)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build" / "release"),
                        help="build directory with the player and bench/ tools")
    parser.add_argument("--out", default=None,
                        help="where results go (default bench/results; a temporary folder with --smoke)")
    parser.add_argument("--smoke", action="store_true", help="a tiny run that checks the benchmark works")
    parser.add_argument("--only", default=None, help=f"comma-separated phases of {','.join(PHASES)}")
    parser.add_argument("--candidate", action="append",
                        help="NAME=PATH: another build of the player to time Loads with")
    parser.add_argument("--player-runs", type=runs_pair, default=None, metavar="PLAY,STOP",
                        help="play and stop runs of the player on each server (default: as the "
                             "peers, 40,25; 3,2 with --smoke)")
    parser.add_argument("--server", choices=(*SERVERS, "both"), default=None,
                        help="sound server(s) for the audio and idle CPU phases "
                             "(default both; pulseaudio with --smoke)")
    args = parser.parse_args()
    if args.server is None:
        args.server = "pulseaudio" if args.smoke else "both"
    if args.out:
        out = Path(args.out)
    elif args.smoke:  # never over the committed figures
        out = Path(tempfile.mkdtemp(prefix="kst-bench-smoke-"))
    else:
        out = REPO / "bench" / "results"
    out.mkdir(parents=True, exist_ok=True)

    bench = Bench(args, SMOKE if args.smoke else FULL)
    started = time.monotonic()
    try:
        bench.run()
    except (BenchError, ph.WaitTimeout, AssertionError, OSError, subprocess.SubprocessError) as e:
        log(f"benchmark broke: {e}")
        return 1
    finally:
        bench.close()
    results = bench.results
    results["meta"]["seconds"] = time.monotonic() - started
    text, goals = table(results)
    results["goals"] = goals
    (out / "bench.json").write_text(json.dumps(results, indent=1) + "\n")
    (out / "table.md").write_text(text + "\n" + goals_text(goals))
    png = plot(results, out)
    print(text)
    print(goals_text(goals))
    print(f"raw samples: {out / 'bench.json'}" + (f"; plot: {png}" if png else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
