#!/usr/bin/env python3
"""How long the drain waits, against how long the audio really takes.

Runs `bare_stream trace` (a stream with the player's parameters that writes
counter frames and reads the latency after every block) on a private server
while bench/monitor_recorder records the sink, and finds when each block's
last frame was played (on PipeWire the latest moment it can have been, as in
bench/run.py). Then it replays drain rules over every block as if a clip had
ended with it: "completed" would come when the drain's last write returned,
so the lag is that moment less the moment the block's last frame played (the
clip's last frame, when it fills its block: the tightest case).

Rules: the reading at hand alone (the old drain), and the reading checked
against the highest reading of the last 500 blocks less 5 ms (the player's),
with readings kept from every 10th block while idle, idle being 4 of every
25 blocks as between 200 ms clips. Prints the readings, the real path and, per rule, the lag's
min/p50/p95 and how many clips would have been reported early.

    bench/drain_trace.py [--server pipewire|pulseaudio] [--blocks N]
                         [--build DIR] [--json FILE] [--replay FILE]
                         [--settle BLOCKS]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from array import array
from pathlib import Path

import common  # the harnesses, pct, the servers' names

BLOCK_FRAMES = 480
BLOCK_US = 10_000
SPREAD_US = 5_000
HISTORY_BLOCKS = 500
SETTLE_BLOCKS = 100  # the stream's first second, left out unless --settle says
IDLE_OF_CYCLE = (4, 25)  # idle blocks per cycle of blocks, for the history
IDLE_READING_BLOCKS = 10  # of which the player reads after every 10th block
START_READING_BLOCKS = 100  # but after every one of the stream's first 100


def drain_blocks(latency_us: int) -> int:
    return (latency_us + BLOCK_US - 1) // BLOCK_US + 1


def record(server_name: str, blocks: int, build: Path) -> dict:
    """Each block's write time, latency reading and played-by time (None
    when its last frame never reached the sink)."""
    server = common.h.PrivateServer(server_name, norewinds=True).start()
    try:
        rec = common.h.MonitorRecorder(server, program=build / "bench" / "monitor_recorder").start()
        try:
            rec.warm_up(20, tolerance=0.05)
            start = rec.frame_count()
            out = subprocess.run([str(build / "bench" / "bare_stream"), "trace", str(blocks)],
                                 env=server.env, capture_output=True, text=True,
                                 timeout=blocks / 100 + 30)
            lines = out.stdout.splitlines()
            if out.returncode != 0 or lines[:1] != ["ready"]:
                raise common.BenchError(f"bare_stream trace failed: {out.stderr}")
            rec.wait_until(time.monotonic() + 0.3)
            samples = array("H", rec.snapshot(start))
            position = {}  # counter value -> first position in the recording
            for k in range(len(samples) // 2):
                left, right = samples[2 * k], samples[2 * k + 1]
                if left or right:
                    position.setdefault(left | (right ^ 0x5555) << 16, start + k)
            rows = []
            for b, line in enumerate(lines[1:]):
                t_ns, latency = map(int, line.split())
                pos = position.get((b + 1) * BLOCK_FRAMES)
                rows.append((t_ns / 1e9, latency, rec.played_by(pos) if pos is not None else None))
            underruns = server.underrun_count()
        finally:
            rec.stop()
    finally:
        server.close()
    return {"server": server_name, "underruns": underruns, "rows": rows}


def reading_at_hand(readings: list[int], i: int) -> int:
    return drain_blocks(readings[i])


def with_history(readings: list[int], i: int) -> int:
    idle, cycle = IDLE_OF_CYCLE
    kept = [readings[j] for j in range(max(0, i - HISTORY_BLOCKS + 1), i)
            if j < START_READING_BLOCKS
            or (j % cycle < idle and j % IDLE_READING_BLOCKS == 0)] + [readings[i]]
    return drain_blocks(max(readings[i], max(kept) - SPREAD_US))


RULES = {"reading at hand": reading_at_hand,
         "highest of 5 s less 5 ms": with_history}


def report(trace: dict, settle: int = SETTLE_BLOCKS):
    rows = trace["rows"]
    t = [r[0] for r in rows]
    readings = [r[1] for r in rows]
    played = [r[2] for r in rows]
    ends = [i for i in range(max(1, settle), len(rows) - 12) if played[i] is not None]
    pct = common.pct

    def line(name, values, unit="ms"):
        print(f"  {name:34s} min {min(values):6.1f}  p5 {pct(values, 5):6.1f}  p50 "
              f"{pct(values, 50):6.1f}  p95 {pct(values, 95):6.1f}  max {max(values):6.1f} {unit}")

    print(f"{common.SERVER_TITLE[trace['server']]}: {len(rows)} blocks, "
          f"{trace['underruns']} underruns logged")
    line("latency reading", [readings[i] / 1000 for i in ends])
    line("real path", [(played[i] - t[i]) * 1000 for i in ends])
    line("reading less real path", [readings[i] / 1000 - (played[i] - t[i]) * 1000 for i in ends])
    for name, rule in RULES.items():
        lags, counts = [], {}
        for i in ends:
            n = rule(readings, i)
            counts[n] = counts.get(n, 0) + 1
            lags.append((t[i + n] - played[i]) * 1000)
        early = sum(1 for lag in lags if lag < 0)
        line(f"lag, {name}", lags)
        print(f"  {'':34s} early {early} of {len(lags)}; drain blocks "
              + ", ".join(f"{n}: {c}" for n, c in sorted(counts.items())))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", choices=common.SERVERS, default="pipewire")
    parser.add_argument("--blocks", type=int, default=3000, help="blocks to write (10 ms each)")
    parser.add_argument("--build", default=str(common.REPO / "build" / "release"))
    parser.add_argument("--json", default=None, help="also write the trace here")
    parser.add_argument("--replay", default=None, help="report on a trace written by --json")
    parser.add_argument("--settle", type=int, default=SETTLE_BLOCKS,
                        help="blocks at the stream's start left out as clip ends (default: 1 s)")
    args = parser.parse_args()
    if args.replay:
        trace = json.loads(Path(args.replay).read_text())
    else:
        trace = record(args.server, args.blocks, Path(args.build).resolve())
    if args.json:
        Path(args.json).write_text(json.dumps(trace) + "\n")
    report(trace, args.settle)
    return 0


if __name__ == "__main__":
    sys.exit(main())
