"""What every phase of the benchmark shares: the harness, the stream's
settings and the goals, the players' names, errors and statistics."""

from __future__ import annotations

import math
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))
import harness as h  # noqa: E402

RATE = h.RATE
FRAME = h.FRAME_BYTES
BLOCK_MS = 10.0
FADE_MS = 240 / RATE * 1000
SERVERS = ("pulseaudio", "pipewire")
SERVER_TITLE = {"pulseaudio": "PulseAudio", "pipewire": "PipeWire"}
# The player's goals per server, at the sink. On PulseAudio a clip's first
# frame goes in at the stream's read pointer and a Stop's fade 1 ms past it;
# pipewire-pulse moves in 256-frame graph cycles and its read index runs a
# cycle behind, so the fade and "played" keep two cycles of margin there.
GOALS = {
    "pulseaudio": {"play_p50": 2.0, "play_p95": 3.0, "stop_p95": 10.0, "completion_p95": 6.0},
    "pipewire": {"play_p50": None, "play_p95": 12.0, "stop_p95": 25.0, "completion_p95": 15.0},
}


STOP_LEVEL = 16000  # constant level of the clips that get stopped
MAX_LOAD = 64 * 1024 * 1024

PROGRAM = "announcement-resident"
PAPLAY = "paplay per clip"
PAPLAY20 = "paplay per clip, --latency-msec=20"
PACAT_IDLE = "pacat idle, --latency-msec=20"
PACAT = "pacat per clip"
PLAYERS = (PROGRAM, PAPLAY, PAPLAY20, PACAT_IDLE, PACAT)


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
