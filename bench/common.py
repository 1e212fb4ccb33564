"""What every phase of the benchmark shares: the harness, the stream's
settings and the goals, the players' names, errors and statistics."""

from __future__ import annotations

import math
import subprocess
import sys
from pathlib import Path

import harness as h

REPO = Path(__file__).resolve().parent.parent

# Summaries (.md) and plots (.png) go to bench/results, where the docs cite
# them; the raw samples (.json) stay out of the repository, under build/.
SUMMARIES = REPO / "bench" / "results"
RAW = REPO / "build" / "bench"


def add_output_options(parser) -> None:
    """--out for the summaries and --raw for the raw samples; --out alone
    puts both in one folder."""
    parser.add_argument("--out", default=None,
                        help="where the summaries and plots go (default bench/results)")
    parser.add_argument("--raw", default=None,
                        help="where the raw samples go (default build/bench, or --out when given)")


def output_dirs(args) -> tuple[Path, Path]:
    """(summaries, raw samples) from --out and --raw, both created."""
    out = Path(args.out) if args.out else SUMMARIES
    raw = Path(args.raw) if args.raw else (out if args.out else RAW)
    for folder in (out, raw):
        folder.mkdir(parents=True, exist_ok=True)
    return out, raw

RATE = h.RATE
FRAME = h.FRAME_BYTES
BLOCK_MS = 10.0
FADE_MS = 240 / RATE * 1000
SERVERS = ("pulseaudio", "pipewire")
SERVER_TITLE = {"pulseaudio": "PulseAudio", "pipewire": "PipeWire"}
# The player's goals per server, at the sink. On PulseAudio a clip's first
# frame goes in at the stream's read pointer and a Stop's fade 1 ms past it.
# On PipeWire the player's stream is a node of the graph: a Play is heard from
# the next cycle, a Stop's fade starts in it, and "completed" waits only for
# the cycle that took the last frame to go through the graph; the monitor
# adds a cycle of its own to what the recorder sees. Through pipewire-pulse
# (PROGRAM_PULSE) the graph's 256-frame cycles and that server's read index,
# which runs a cycle behind, make the fade and "played" keep two cycles of
# margin.
GOALS = {
    "pulseaudio": {"play_p50": 2.0, "play_p95": 3.0, "stop_p95": 10.0, "completion_p95": 6.0},
    "pipewire": {"play_p50": None, "play_p95": 12.0, "stop_p95": 12.0, "completion_p95": 10.0},
    "pipewire-pulse": {"play_p50": None, "play_p95": 12.0, "stop_p95": 25.0, "completion_p95": 15.0},
}


STOP_LEVEL = 16000  # constant level of the clips that get stopped
MAX_LOAD = 64 * 1024 * 1024

PROGRAM = "announcement-resident"
# On PipeWire the player plays through a stream of its own in the graph. For
# comparison it runs there through pipewire-pulse too, with PipeWire's native
# socket out of its reach (it then takes the PulseAudio path, as where no
# PipeWire daemon runs), and natively with four busy loops on the cores.
PROGRAM_PULSE = "announcement-resident via pipewire-pulse"
PROGRAM_LOADED = "announcement-resident, 4 busy loops"
PROGRAMS = (PROGRAM, PROGRAM_PULSE, PROGRAM_LOADED)
BUSY_LOOPS = 4
# A stream of PipeWire's own with those parameters, handing out silence.
BARE_NATIVE = "bare native stream"
PAPLAY = "paplay per clip"
PAPLAY20 = "paplay per clip, --latency-msec=20"
PACAT_IDLE = "pacat idle, --latency-msec=20"
PACAT = "pacat per clip"
PLAYERS = (PROGRAM, PROGRAM_PULSE, PROGRAM_LOADED, PAPLAY, PAPLAY20, PACAT_IDLE, PACAT)

# The native stream's idle cost on the server is the graph running one more
# node, without pipewire-pulse in between: at most this × the same player's
# through pipewire-pulse.
PIPEWIRE_SERVER_CPU_GOAL = 0.5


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


def pct(values: list[float], p: float) -> float | None:
    """Nearest-rank percentile; None for no values."""
    v = sorted(values)
    if not v:
        return None
    return v[max(0, min(len(v) - 1, math.ceil(p / 100 * len(v)) - 1))]


def summary(values: list[float]) -> dict:
    return {"n": len(values), "p50": pct(values, 50), "p95": pct(values, 95),
            "max": max(values) if values else None, "min": min(values) if values else None}
