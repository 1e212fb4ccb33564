#!/usr/bin/env python3
"""Soak: one player serves thousands of clips against a private PulseAudio
server, the way a busy host would use it.

Each clip has a random length from one frame to several seconds. Around it
the host sends, at random, a Play for a clip it never loaded, a second Play
while the clip plays, a Load while the clip plays (its payload is read and
dropped), a Stop at a random moment and a Stop for another id. Checks that
every accepted Play ends in exactly one "completed" with its id, that every
refused command gets its answer, that no other event appears, that stderr
stays empty, and that the player's memory, threads and descriptors stay
flat from the start of the run to its end. Prints the figures.

    tests/soak.py --minutes 3          the run in scripts/test
    tests/soak.py --minutes 60         the long run
    tests/soak.py --clips 100 --seed 7

The player is --player, else $ANNOUNCEMENT_RESIDENT, else the release build.
Exits 1 at the first broken promise, 0 when the run is clean.
"""

from __future__ import annotations

import argparse
import os
import random
import subprocess
import sys
import time
from dataclasses import dataclass, field


import harness as h

WAIT = 10.0  # seconds for an answer, on top of a clip's own length
RATE = h.RATE
# Once the allocator has met the largest clips, idle memory stays within a
# page or two; a leak of a few KiB per clip goes beyond this within minutes.
RSS_SLACK = 1 << 20


@dataclass
class Tally:
    clips: int = 0              # accepted Plays
    completed: int = 0
    refused_plays: int = 0      # answered "invalid"
    busy: int = 0               # Loads answered "busy"
    loaded_after_end: int = 0   # Loads sent while playing, answered "loaded" as the clip had ended
    stops: int = 0
    stray_stops: int = 0
    played_frames: int = 0
    underruns: int = 0
    samples: list = field(default_factory=list)  # idle: (clips, rss, vm, threads, fds)


def proc_figures(pid: int) -> tuple[int, int, int, int]:
    """VmRSS and VmSize in bytes, threads and open descriptors."""
    rss = vm = threads = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key == "VmRSS":
                rss = int(value.split()[0]) * 1024
            elif key == "VmSize":
                vm = int(value.split()[0]) * 1024
            elif key == "Threads":
                threads = int(value)
    return rss, vm, threads, len(os.listdir(f"/proc/{pid}/fd"))


def sanitized(player: str) -> bool:
    libs = subprocess.run(["ldd", player], capture_output=True, text=True).stdout
    return "libasan" in libs or "libtsan" in libs


class Soak:
    def __init__(self, player: h.Player, rng: random.Random, max_frames: int):
        self.player = player
        self.rng = rng
        self.max_frames = max_frames
        self.noise = rng.randbytes(max_frames * h.FRAME_BYTES)
        self.next_id = 1
        self.tally = Tally()

    def new_id(self) -> int:
        self.next_id += 1
        return self.next_id

    def pcm(self, frames: int) -> bytes:
        return self.noise[:frames * h.FRAME_BYTES]

    def length(self) -> int:
        """Log-uniform from one frame to the longest clip: mostly short clips,
        now and then one of several seconds."""
        return max(1, min(self.max_frames, int(self.max_frames ** self.rng.random())))

    def expect(self, name: str, id: int, frames: int = 0, timeout: float = WAIT):
        ev = self.player.wait_event(name, id=id, timeout=timeout)
        if ev["frames"] != frames:
            raise AssertionError(f"{ev.line}: want frames {frames}")

    def warm_up(self):
        """Clips of the largest size, with a Load while each plays: the
        allocator meets the largest buffers the run will use before the
        memory figures start."""
        for _ in range(3):
            id, busy_id = self.new_id(), self.new_id()
            self.player.send(h.load(id, self.pcm(self.max_frames)) + h.play(id) +
                             h.load(busy_id, self.pcm(self.max_frames)) + h.stop(id))
            self.expect("loaded", id, self.max_frames)
            self.expect("busy", busy_id)
            self.expect("completed", id)

    def cycle(self):
        rng, send, t = self.rng, self.player.send, self.tally
        if rng.random() < 0.2:
            never_loaded = self.new_id()
            send(h.play(never_loaded))
            self.expect("invalid", never_loaded)
            t.refused_plays += 1

        id, frames = self.new_id(), self.length()
        send(h.load(id, self.pcm(frames)))
        self.expect("loaded", id, frames)
        started = time.monotonic()
        again = rng.random() < 0.3
        send(h.play(id) + (h.play(id) if again else b""))
        t.clips += 1
        if again:  # refused: the clip plays, or has already completed
            self.expect("invalid", id)
            t.refused_plays += 1

        if rng.random() < 0.3:
            busy_id = self.new_id()
            busy_frames = self.length()
            send(h.load(busy_id, self.pcm(busy_frames)))
            ev = self.player.wait_for(lambda e: e.get("id") == busy_id, WAIT, f"answer to {busy_id}")
            if (ev["event"], ev["frames"]) == ("busy", 0):
                t.busy += 1
            elif (ev["event"], ev["frames"]) == ("loaded", busy_frames):
                t.loaded_after_end += 1  # the clip ended before the Load was read
            else:
                raise AssertionError(f"Load while playing answered {ev.line}")
        if rng.random() < 0.1:
            send(h.stop(self.new_id()))
            t.stray_stops += 1
        if rng.random() < 0.25:
            # A moment in the clip, or now and then during its drain.
            time.sleep(rng.uniform(0, 1.2 * frames / RATE))
            send(h.stop(id))
            t.stops += 1

        self.expect("completed", id, timeout=time.monotonic() - started + frames / RATE + WAIT)
        t.completed += 1
        t.played_frames += frames
        extra = self.player.unclaimed()
        if extra:
            raise AssertionError(f"unexpected events after clip {id}: {[e.line for e in extra]}")
        if self.player.stderr_text():
            raise AssertionError(f"stderr: {self.player.stderr_text()!r}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, help="run for this long (default 3)")
    parser.add_argument("--clips", type=int, help="run this many clips instead")
    parser.add_argument("--max-seconds", type=float, default=4.0, help="longest clip (4 s)")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--player", default=os.environ.get(
        "ANNOUNCEMENT_RESIDENT", str(h.REPO / "build" / "release" / "announcement-resident")))
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    minutes = args.minutes if args.minutes is not None or args.clips else 3.0
    rng = random.Random(seed)
    print(f"soak: seed {seed}, {f'{args.clips} clips' if args.clips else f'{minutes:g} min'}, "
          f"player {args.player}", flush=True)

    began = time.monotonic()
    deadline = began + 60 * minutes if minutes else None
    with h.PrivateServer() as server:
        with h.Player([args.player, "--resident"], env=server.env) as player:
            player.wait_event("ready", id=0, timeout=WAIT)
            soak = Soak(player, rng, int(args.max_seconds * RATE))
            log = server.log_mark()
            try:
                soak.warm_up()
                soak.tally.samples.append((0, *proc_figures(player.pid)))
                while (args.clips and soak.tally.clips < args.clips) or \
                        (deadline and time.monotonic() < deadline):
                    soak.cycle()
                    # Sampled while idle, after each clip's "completed".
                    soak.tally.samples.append((soak.tally.clips, *proc_figures(player.pid)))
                    if soak.tally.clips % 200 == 0:
                        rss = soak.tally.samples[-1][1]
                        print(f"  {soak.tally.clips} clips, {time.monotonic() - began:.0f} s, "
                              f"rss {rss >> 10} KiB", flush=True)
                player.close_stdin()
                status = player.wait_exit(WAIT)
            except AssertionError as e:
                print(f"soak FAILED after {soak.tally.clips} clips (seed {seed}): {e}",
                      file=sys.stderr)
                return 1
            soak.tally.underruns = server.underrun_count(since=log)
            stderr = player.stderr_text()

    t = soak.tally
    start, end = t.samples[0], t.samples[-1]
    peak = max(sample[1] for sample in t.samples)
    print(f"soak: {t.clips} clips ({t.played_frames / RATE:.0f} s of audio) in "
          f"{time.monotonic() - began:.0f} s: {t.completed} completed, "
          f"{t.clips - t.completed} lost; {t.refused_plays} Plays refused, {t.busy} Loads busy, "
          f"{t.loaded_after_end} Loads after a clip's end, {t.stops} Stops, "
          f"{t.stray_stops} stray Stops; {t.underruns} underruns")
    print(f"soak: RSS {start[1] >> 10} KiB at the start (after the warm-up), {end[1] >> 10} KiB "
          f"at the end, peak {peak >> 10} KiB; VM {start[2] >> 20} -> {end[2] >> 20} MiB, "
          f"threads {start[3]} -> {end[3]}, descriptors {start[4]} -> {end[4]}")
    problems = []
    if status != 0 or stderr:
        problems.append(f"exit status {status}, stderr {stderr!r}")
    if (start[3], start[4]) != (end[3], end[4]):
        problems.append("threads or descriptors grew")
    if end[1] > start[1] + RSS_SLACK and not sanitized(args.player):
        problems.append(f"memory grew by {(end[1] - start[1]) >> 10} KiB")
    for p in problems:
        print(f"soak FAILED (seed {seed}): {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
