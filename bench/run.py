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
frame arrived; on PipeWire, played by at the latest, see played_by in
tests/harness/recorder.py) compare directly.

This file is the driver: it reads the options, runs the phases on each
server and writes the results. Each phase has a module of its own: micro.py,
idle_cpu.py, loads.py and audio.py (with stream_latency.py, and
sink_reading.py, which reads each run's audio at the sink), and last
speechd_phase.py, which runs speechd_bench.py: the speech-dispatcher module
against Debian's espeak-ng module, and screen_reader_phase.py, which runs
screen_reader_bench.py: Orca's recorded session replayed to the same two,
both in a full run only, and desktop_phase.py, which runs desktop_bench.py:
the player through the package's drop-ins to default outputs with latency,
next to paplay and pw-play, and its idle cost there. The tests' harness
(tests/harness) records the monitor and finds the clips in it, processes.py
runs and times the processes, report.py and plot.py turn the results into
the table and the plot, and common.py holds the settings, names and
statistics they share.

    scripts/python bench/run.py --build build/release [--smoke] [--out DIR] [--raw DIR]
                 [--only PHASES]
                 [--server pulseaudio|pipewire|both] [--speechd-runs N]
                 [--screen-reader-runs N]
    (PHASES: micro,cpu,load,audio,speechd,screenreader,desktop)

The summaries (table.md, the .md of each phase) and plots go to --out
(default bench/results, which the docs cite); the raw samples (.json) to
--raw (default build/bench; --out when only that is given).

Exits non-zero only when the benchmark itself broke, never on a figure.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from audio import AudioPhase
from common import (BenchError, PROGRAM, REPO, SERVERS, add_output_options, h, log, output_dirs,
                    server_version)
from desktop_phase import DesktopPhase
from idle_cpu import IdleCpuPhase
from loads import LoadPhase
from micro import MicroPhase
from plot import plot
from report import goals_text, table
from sink_reading import SinkReading
from screen_reader_phase import ScreenReaderPhase
from speechd_phase import SpeechPhase
from stream_latency import StreamLatencyPhase

# The player's phases, then speech through speech-dispatcher and the desktop
# phase (not in --smoke: about a minute a run, six minutes).
PLAYER_PHASES = ("micro", "cpu", "load", "audio")
SERVER_PHASES = ("cpu", "load", "audio")
PHASES = (*PLAYER_PHASES, "speechd", "screenreader", "desktop")

FULL = dict(play_runs=40, stop_runs=25, clip_ms=200, stop_clip_ms=1000, cpu_seconds=10.0,
            cpu_rounds=3, load_reps=20, max_reps=3, micro_min_time="0.2", latency_blocks=500,
            speechd_runs=6, screen_reader_runs=1)
SMOKE = dict(play_runs=3, stop_runs=2, clip_ms=100, stop_clip_ms=500, cpu_seconds=1.0,
             cpu_rounds=1, load_reps=1, max_reps=2, micro_min_time="0.01", latency_blocks=100,
             speechd_runs=1, screen_reader_runs=1)


class Bench(MicroPhase, IdleCpuPhase, LoadPhase, AudioPhase, StreamLatencyPhase, SinkReading,
            SpeechPhase, ScreenReaderPhase, DesktopPhase):
    """The state the phases share: the build, the server they run against,
    the monitor recording and the results; each phase's code is in its own
    module."""

    def __init__(self, args, cfg: dict, out: Path, raw: Path):
        self.args = args
        self.cfg = cfg
        # The speech, screen-reader and desktop phases write their own
        # results there.
        self.out = out
        self.raw = raw
        default = PLAYER_PHASES if args.smoke else PHASES
        self.phases = args.only.split(",") if args.only else default
        self.build = Path(args.build).resolve()
        self.binary = self.build / PROGRAM
        self.tools = self.build / "bench"
        self.servers = SERVERS if args.server == "both" else (args.server,)
        # The player's own play and stop runs; the peers keep the config's.
        self.player_runs = args.player_runs or (cfg["play_runs"], cfg["stop_runs"])
        self.server_name = ""  # the server the phases now run against
        self.server: h.PrivateServer | None = None
        self.server_pids: list[int] = []  # its processes, for its CPU
        self.rec: h.MonitorRecorder | None = None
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

    def pulse_path_env(self) -> dict:
        """The server's environment with PipeWire's own socket out of reach:
        the player takes the PulseAudio path, to pipewire-pulse."""
        return {**self.server.env, "PIPEWIRE_REMOTE": str(self.tmp / "no-pipewire-here")}

    def start_server(self, name: str):
        log(f"server: {name}")
        self.server_name = name
        self.server = h.PrivateServer(name, norewinds=True).start()
        # PipeWire's work is spread over its processes; PulseAudio has one.
        self.server_pids = list(self.server.pids().values())

    def stop_server(self):
        if self.rec:
            self.rec.stop()
            self.rec = None
        if self.server:
            self.server.close()
            self.server = None

    def next_counter_clip(self, frames: int) -> bytes:
        clip = h.counter_clip(frames, start=self.counter)
        self.counter += frames + 1000
        return clip

    def close(self):
        self.stop_server()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run(self):
        """The player's phases; the speech phase runs on its own (speechd)."""
        phases = self.phases
        if "micro" in phases:
            log("microbenchmarks")
            self.micro()
        for name in self.servers if set(phases) & set(SERVER_PHASES) else ():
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

    def measures_player(self) -> bool:
        return bool(set(self.phases) & set(PLAYER_PHASES))


def runs_pair(text: str) -> tuple[int, int]:
    play, _, stop = text.partition(",")
    return int(play), int(stop or 0)


def write_results(results: dict, out: Path, raw: Path, seconds: float):
    """The player's results: raw samples to `raw`; table with goals and plot
    to `out`."""
    results["meta"]["seconds"] = seconds
    text, goals = table(results)
    results["goals"] = goals
    (raw / "bench.json").write_text(json.dumps(results, indent=1) + "\n")
    (out / "table.md").write_text(text + "\n" + goals_text(goals))
    png = plot(results, out, raw)
    print(text)
    print(goals_text(goals))
    print(f"raw samples: {raw / 'bench.json'}" + (f"; plot: {png}" if png else ""))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build" / "release"),
                        help="build directory with the player and bench/ tools")
    add_output_options(parser)
    parser.add_argument("--smoke", action="store_true", help="a tiny run that checks the benchmark works")
    parser.add_argument("--only", default=None,
                        help=f"comma-separated phases of {','.join(PHASES)} (default all; all but "
                             "speechd and screenreader with --smoke)")
    parser.add_argument("--candidate", action="append",
                        help="NAME=PATH: another build of the player to time Loads with")
    parser.add_argument("--player-runs", type=runs_pair, default=None, metavar="PLAY,STOP",
                        help="play and stop runs of the player on each server (default: as the "
                             "peers, 40,25; 3,2 with --smoke)")
    parser.add_argument("--speechd-runs", type=int, default=None, metavar="N",
                        help="runs of the speech-dispatcher benchmark (default 6; 1 with --smoke)")
    parser.add_argument("--screen-reader-runs", type=int, default=None, metavar="N",
                        help="runs of the screen-reader benchmark, each module in turn (default 1)")
    parser.add_argument("--server", choices=(*SERVERS, "both"), default=None,
                        help="sound server(s) for the audio and idle CPU phases "
                             "(default both; pulseaudio with --smoke)")
    args = parser.parse_args()
    if args.server is None:
        args.server = "pulseaudio" if args.smoke else "both"
    if args.smoke and not args.out:  # never over the committed figures
        args.out = tempfile.mkdtemp(prefix="kst-bench-smoke-")
    out, raw = output_dirs(args)

    bench = Bench(args, SMOKE if args.smoke else FULL, out, raw)
    try:
        if bench.measures_player():
            started = time.monotonic()
            bench.run()
            write_results(bench.results, out, raw, time.monotonic() - started)
        # Last, so that its trouble costs the player's figures nothing.
        if "speechd" in bench.phases:
            bench.speechd()
        if "screenreader" in bench.phases:
            bench.screen_reader()
        if "desktop" in bench.phases:
            bench.desktop()
    except (RuntimeError, AssertionError, OSError, subprocess.SubprocessError) as e:
        log(f"benchmark broke: {e}")
        return 1
    finally:
        bench.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
