"""What every phase of the benchmark shares: the harnesses, the stream's
settings and the design limits, the players' names, errors and statistics."""

from __future__ import annotations

import math
import subprocess
import sys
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

# The native stream on PipeWire: a Play is heard from the graph's next cycle,
# a Stop's fade starts in it, and "completed" waits only for the cycle that
# took the last frame to go through the graph; the monitor adds a cycle of
# its own to what the recorder sees. Its idle cost on the server is the graph
# running one more node, without pipewire-pulse in between.
PIPEWIRE_GOALS_MS = {"play_p95": 12.0, "stop_p95": 12.0, "completion_p95": 10.0}
PIPEWIRE_SERVER_CPU_GOAL = 0.5  # × the server's idle CPU on the pulse path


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
