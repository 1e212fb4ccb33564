#!/usr/bin/python3
"""The player on a desktop as a user has it: through the package's drop-in
to a default output with and without latency, next to paplay (and pw-play on
PipeWire) playing into the same sink; and what the idle player costs there.

Two parts, on each server:

  play     Play -> first frame at the far end of the default output, and
           the clip's last frame played there -> "completed" (or the peer's
           exit), and for the player, the last frame heard as the output
           reports it (its arrival at the default output's monitor plus the
           latency the output reports) -> "completed"; frames lost where they
           arrive unaltered (at the far end, or through PipeWire's tunnel,
           which resamples to the far server's clock, at the default
           output); for the null sink directly and through the drop-in to a
           default output reporting 0, 100 and 200 ms
           (harness.DesktopServer). A clip without "completed" within
           COMPLETED_WAIT counts as never completed; the player is then
           killed and another one started.
  idle     CPU % of a core and wakeups per second (context switches of all
           threads, /proc/PID/task/*/status) of the player and of the
           server's processes over IDLE_SECONDS, through the drop-in to a
           null sink: without any client, with the player idle after one
           clip, and with Debian's espeak-ng speech-dispatcher module idle
           after one message; and the state of the sinks at the end
           (SUSPENDED, IDLE or RUNNING).

Times are taken at the far end: bench/monitor_recorder stamps the monitor's
fragments with CLOCK_MONOTONIC, the clock of the host-side stamps.

    scripts/python bench/desktop_bench.py [--build DIR] [--out DIR] [--raw DIR]
        [--server pulseaudio|pipewire|both] [--runs N] [--idle-seconds S]

Writes desktop.json to --raw (default build/bench) and desktop.md to --out
(default bench/results); exits non-zero only when the benchmark itself broke, never on a figure.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent

from common import SERVERS, add_output_options, h, output_dirs, pct, server_version
from processes import ExitWatch, cpu_ns

LATENCIES_MS = (0, 100, 200)
DIRECT = "null sink directly"
CLIP_MS = 200
COMPLETED_WAIT = 3.0  # seconds past the clip's end for "completed" or the peer's exit
PLAYER = "announcement-resident"
PEER_ESPEAK = "espeak-ng module"
ESPEAK_BINARY = "/usr/lib/speech-dispatcher-modules/sd_espeak-ng"
ESPEAK_CONFIG = Path("/etc/speech-dispatcher/modules/espeak-ng.conf")


def log(msg: str):
    print(f"[desktop-bench] {msg}", file=sys.stderr, flush=True)


class Direct:
    """The null sink "kestrune_announcement" itself, as the other phases
    play into: the figure the drop-ins are compared with."""

    def __init__(self, kind: str):
        self.server = h.PrivateServer(kind, norewinds=True).start()
        self.desktop = None
        self.env = self.server.env
        self.far_end = self.server
        self.far_monitor = h.MONITOR

    def close(self):
        self.server.close()


class Desktop:
    def __init__(self, kind: str, latency_ms: int, rate: int = 48000):
        self.desktop = h.DesktopServer(kind, latency_ms=latency_ms, rate=rate).start()
        self.server = self.desktop.server
        self.env = self.desktop.env
        self.far_end = self.desktop.far_end
        self.far_monitor = self.desktop.far_monitor

    def close(self):
        self.desktop.close()


def write_wav(path: Path, pcm: bytes):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(h.CHANNELS)
        w.setsampwidth(2)
        w.setframerate(h.RATE)
        w.writeframes(pcm)


class PlayPart:
    """Play -> sound and completion at the far end, per setup and program."""

    def __init__(self, args, kind: str, setup, tmp: Path):
        self.args = args
        self.kind = kind
        self.setup = setup
        self.tmp = tmp
        self.rec = h.MonitorRecorder(setup.far_end, device=setup.far_monitor,
                                     program=Path(args.build) / "bench" / "monitor_recorder")
        self.rec.start().warm_up(timeout=20)
        # Where the default output holds audio, its own monitor tells when a
        # frame reached it: heard as the output reports it, its latency later.
        self.near = None
        if setup.desktop is not None and setup.desktop.latency_ms:
            self.near = h.MonitorRecorder(setup.server, device=h.DESK_OUTPUT + ".monitor",
                                          program=Path(args.build) / "bench" / "monitor_recorder")
            self.near.start().warm_up(timeout=20)
        # PipeWire's tunnel resamples to follow the far server's clock.
        self.far_exact = self.near is None or kind != "pipewire"
        self.counter = 1

    def close(self):
        self.rec.stop()
        if self.near is not None:
            self.near.stop()

    def next_clip(self) -> bytes:
        clip = h.counter_clip(h.RATE * CLIP_MS // 1000, start=self.counter)
        self.counter += h.clip_frames(clip) + 1000
        return clip

    def measure(self, clip: bytes, start: int, sent: float, ended: float | None,
                near_start: int | None = None) -> dict:
        """The run's figures from the recording: ended is the moment the
        program said the clip was over (None: it never did); near_start,
        where the default output's own recording stood at Play."""
        # Whatever of the clip is heard at all is heard within this.
        self.rec.wait_until(max(time.monotonic(), ended or 0) + 0.3, timeout=5)
        near = None
        if self.near is not None and near_start is not None:
            self.near.wait_until(max(time.monotonic(), ended or 0) + 0.1, timeout=5)
            near = self.near.clip_report(clip, near_start)
        if self.far_exact:
            report = self.rec.clip_report(clip, start)
            if report.found:
                # When the head is missing, the clip's first frame was due
                # that much before the first one found.
                first_at = self.rec.arrival_time(report.first_pos) - report.head_missing / h.RATE
            else:
                first_at = self.rec.arrival_time(self.rec.first_sound(sent, timeout=5))
            last = report.last_pos if report.found and not report.tail_missing else None
        else:
            # The far end resamples: the frames are judged where they reach
            # the default output, the far end gives the first and last sound.
            report = near
            first_at = self.rec.arrival_time(self.rec.first_sound(sent, timeout=5))
            tail = self.rec.snapshot(start).rstrip(b"\0")
            last = start + (len(tail) - 1) // h.FRAME_BYTES if tail else None
        sample = {"play_to_sound_ms": 1000 * (first_at - sent),
                  "lost_frames": report.clip_frames - report.found,
                  "wrong_frames": report.wrong, "completed": ended is not None}
        if ended is not None and last is not None:
            sample["completion_ms"] = 1000 * (ended - self.rec.played_by(last))
        if ended is not None and near is not None and near.found and not near.tail_missing:
            heard = self.near.played_by(near.last_pos) + self.setup.desktop.reported_latency()
            sample["completion_reported_ms"] = 1000 * (ended - heard)
        return sample

    def player_runs(self, runs: int) -> list[dict]:
        samples, player, misses = [], None, 0
        try:
            for k in range(runs):
                if player is None:
                    player = h.Player([Path(self.args.build) / PLAYER, "--resident"],
                                      env=self.setup.env)
                    player.wait_event("ready", timeout=10)
                    self.rec.wait_frames(self.rec.frame_count() + h.RATE // 10, timeout=10)
                clip = self.next_clip()
                player.send(h.load(k + 1, clip))
                player.wait_event("loaded", id=k + 1, timeout=10)
                start = self.rec.frame_count()
                near_start = self.near.frame_count() if self.near else None
                sent = time.monotonic()
                player.send(h.play(k + 1))
                try:
                    ended = player.wait_event("completed", id=k + 1,
                                              timeout=CLIP_MS / 1000 + COMPLETED_WAIT).t
                except AssertionError:
                    ended = None
                samples.append(self.measure(clip, start, sent, ended, near_start))
                if ended is None:
                    player.close()
                    player = None
                    misses += 1
                    if misses == 2:  # it will not answer here: say so and move on
                        log(f"  {PLAYER}: no completed twice, {k + 1} runs")
                        break
                time.sleep(0.1)
        finally:
            if player is not None:
                player.close()
        return samples

    def peer_runs(self, argv: list[str], runs: int) -> list[dict]:
        samples = []
        for _ in range(runs):
            clip = self.next_clip()
            path = self.tmp / "clip.wav"
            write_wav(path, clip)
            start = self.rec.frame_count()
            near_start = self.near.frame_count() if self.near else None
            sent = time.monotonic()
            proc = subprocess.Popen([*argv, str(path)], env=self.setup.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            watch = ExitWatch(proc)
            try:
                ended = watch.wait(CLIP_MS / 1000 + COMPLETED_WAIT + 2)
            except RuntimeError:
                ended = None
            samples.append(self.measure(clip, start, sent, ended, near_start))
            time.sleep(0.1)
        return samples


def play_part(args, kind: str, tmp: Path) -> dict:
    out = {}
    setups = [(DIRECT, lambda: Direct(kind))] + [
        (f"drop-in, {ms} ms", lambda ms=ms: Desktop(kind, ms)) for ms in LATENCIES_MS]
    peers = {"paplay": ["paplay", f"--device={h.SINK}"]}
    if kind == "pipewire":
        peers["pw-play"] = ["pw-play", "--target", h.SINK]
    for name, make in setups:
        log(f"{kind}: {name}")
        setup = make()
        try:
            part = PlayPart(args, kind, setup, tmp)
            try:
                row = {PLAYER: part.player_runs(args.runs)}
                for peer, argv in peers.items():
                    row[peer] = part.peer_runs(argv, args.runs)
            finally:
                part.close()
        finally:
            setup.close()
        out[name] = row
    return out


# --- idle cost

def task_switches(pids) -> int:
    """Voluntary and involuntary context switches of all threads of pids:
    each is a wakeup or a preemption of one of them."""
    total = 0
    for pid in pids:
        try:
            tasks = list(Path(f"/proc/{pid}/task").iterdir())
        except (FileNotFoundError, ProcessLookupError):
            continue
        for task in tasks:
            try:
                for line in (task / "status").read_text().splitlines():
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
            except (FileNotFoundError, ProcessLookupError):
                pass
    return total


def children(pid: int) -> list[int]:
    """Direct children of pid."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry.name))
            except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
                pass
    return found


def idle_cost(groups: dict[str, list[int]], seconds: float) -> dict:
    """CPU % of one core and wakeups per second of each group of processes."""
    before = {name: (cpu_ns(*pids), task_switches(pids)) for name, pids in groups.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    out = {}
    for name, pids in groups.items():
        cpu0, sw0 = before[name]
        # A thread that ends meanwhile takes its counts along: never below 0.
        out[name] = {"cpu_pct": max(0.0, 100 * (cpu_ns(*pids) - cpu0) / (wall * 1e9)),
                     "wakeups_per_s": max(0.0, (task_switches(pids) - sw0) / wall)}
    return out


def sink_states(server) -> dict[str, str]:
    states = {}
    for line in server.pactl("list", "short", "sinks").splitlines():
        fields = line.split("\t")
        if len(fields) >= 5:
            states[fields[1]] = fields[4]
    return states


def idle_scenario(args, kind: str, scenario: str, seconds: float) -> dict:
    """One idle measurement on a fresh desktop: `scenario` is "no client",
    the player or the espeak-ng module, each idle after one clip."""
    with h.DesktopServer(kind) as desktop:
        groups = {"server": list(desktop.server.pids().values())}
        player = speechd = None
        try:
            if scenario == PLAYER:
                player = h.Player([Path(args.build) / PLAYER, "--resident"], env=desktop.env)
                player.wait_event("ready", timeout=10)
                player.send(h.load(1, h.counter_clip(h.RATE // 5)) + h.play(1))
                try:
                    player.wait_event("completed", id=1, timeout=5)
                except AssertionError:
                    log("  the player never completed its clip: measured all the same")
                groups[scenario] = [player.pid]
            elif scenario == PEER_ESPEAK:
                from harness import speechd as sh
                speechd = sh.PrivateSpeechd(
                    desktop, {"espeak-ng": (ESPEAK_BINARY, ESPEAK_CONFIG.read_text())},
                    default="espeak-ng",
                    audio=('AudioOutputMethod "pulse"', f'AudioPulseDevice "{h.SINK}"'))
                speechd.start()
                client = speechd.client("espeak-ng")
                try:
                    client.speak("Hello.")
                    client.wait("end")
                finally:
                    client.close()
                groups[scenario] = [speechd.proc.pid, *children(speechd.proc.pid)]
            time.sleep(1.0)
            row = idle_cost(groups, seconds)
            row["sinks"] = sink_states(desktop.server)
            return row
        finally:
            if player is not None:
                player.close()
            if speechd is not None:
                speechd.close()


def idle_part(args, kind: str) -> dict:
    out = {}
    seconds = args.idle_seconds
    scenarios = ["no client", PLAYER]
    if Path(ESPEAK_BINARY).exists():
        scenarios.append(PEER_ESPEAK)
    else:
        log(f"{PEER_ESPEAK} left out: {ESPEAK_BINARY} not installed")
    for scenario in scenarios:
        log(f"{kind}: idle, {scenario}, {seconds:.0f} s")
        for _ in range(2):
            try:
                out[scenario] = idle_scenario(args, kind, scenario, seconds)
                break
            except Exception as e:  # noqa: BLE001 -- a peer's trouble must not cost the rest
                log(f"  {scenario} failed ({type(e).__name__}: {e})")
                out[scenario] = {"error": f"{type(e).__name__}: {e}"}
    return out


# --- report

def stats(values: list[float]) -> str:
    if not values:
        return "–"
    return f"{min(values):.1f} / {pct(values, 50):.1f} / {pct(values, 95):.1f}"


def markdown(results: dict) -> str:
    lines = [f"Desktop phase, {results['meta']['date']}; load average "
             f"{results['meta']['loadavg_at_start'][0]:.1f} at start, "
             f"{results['meta']['loadavg_at_end'][0]:.1f} at end; clips of {CLIP_MS} ms.", ""]
    for kind, parts in results["servers"].items():
        lines += [f"### {kind} ({results['meta']['versions'][kind]})", "",
                  "| output | program | completed | frames lost | Play → sound ms (min/p50/p95) "
                  "| last frame heard → completed ms (min/p50/p95) "
                  "| as the output reports it (min/p50/p95) |",
                  "|---|---|---|---|---|---|---|"]
        for setup, row in parts["play"].items():
            for program, samples in row.items():
                done = sum(s["completed"] for s in samples)
                lost = sum(s["lost_frames"] for s in samples)
                lines.append(
                    f"| {setup} | {program} | {done}/{len(samples)} | {lost} | "
                    f"{stats([s['play_to_sound_ms'] for s in samples])} | "
                    f"{stats([s['completion_ms'] for s in samples if 'completion_ms' in s])} | "
                    f"{stats([s['completion_reported_ms'] for s in samples if 'completion_reported_ms' in s])} |")
        lines += ["", "| idle | processes | CPU % of a core | wakeups/s | sinks at the end |",
                  "|---|---|---|---|---|"]
        for scenario, row in parts["idle"].items():
            if "error" in row:
                lines.append(f"| {scenario} | – | – | – | failed: {row['error']} |")
                continue
            sinks = ", ".join(f"{k} {v}" for k, v in row["sinks"].items())
            for group, cost in row.items():
                if group != "sinks":
                    lines.append(f"| {scenario} | {group} | {cost['cpu_pct']:.2f} | "
                                 f"{cost['wakeups_per_s']:.0f} | {sinks} |")
        lines.append("")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build" / "release"))
    add_output_options(parser)
    parser.add_argument("--server", choices=(*SERVERS, "both"), default="both")
    parser.add_argument("--runs", type=int, default=15, help="clips per program and output")
    parser.add_argument("--idle-seconds", type=float, default=20.0)
    parser.add_argument("--only", choices=("play", "idle"), default=None)
    args = parser.parse_args()
    servers = SERVERS if args.server == "both" else (args.server,)
    results = {"meta": {"date": time.strftime("%Y-%m-%d %H:%M:%S %z"),
                        "loadavg_at_start": os.getloadavg(), "cpus": os.cpu_count(),
                        "versions": {k: server_version(k) for k in servers}},
               "servers": {}}
    with tempfile.TemporaryDirectory(prefix="kst-desktop-bench-") as tmp:
        try:
            for kind in servers:
                parts = {"play": {}, "idle": {}}
                if args.only in (None, "play"):
                    parts["play"] = play_part(args, kind, Path(tmp))
                if args.only in (None, "idle"):
                    parts["idle"] = idle_part(args, kind)
                results["servers"][kind] = parts
        except (RuntimeError, AssertionError, OSError, subprocess.SubprocessError) as e:
            log(f"benchmark broke: {e}")
            return 1
    results["meta"]["loadavg_at_end"] = os.getloadavg()
    out, raw = output_dirs(args)
    (raw / "desktop.json").write_text(json.dumps(results, indent=1) + "\n")
    text = markdown(results)
    (out / "desktop.md").write_text(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
