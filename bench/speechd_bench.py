#!/usr/bin/python3
"""Speech through speech-dispatcher: sd_announcement-resident next to Debian's
espeak-ng module (speech-dispatcher-espeak-ng) playing with its own
PulseAudio output, both into the same private null sink, the same texts,
runs taking turns.

    scripts/python bench/speechd_bench.py [--runs N] [--build DIR] [--out DIR] [--raw DIR]

Measured at the sink (bench/monitor_recorder, records stamped on arrival):
  SPEAK -> first sound   a short phrase and a long paragraph, from the
                         client's SPEAK to the first non-zero frame
  module's own share     (this module only) SPEAK read -> first Play
                         written, as the module logs it
  cancel -> silence      from the client's CANCEL, 0.5 s into the paragraph,
                         to the first frame of 30 ms of zeros; and the last
                         step: the last non-zero sample before them
  END - last sound       END at the client minus the last non-zero frame
  queued gap             two messages sent at once: the longest run of
                         zeros between the first one's sound and the second's
  endings                the short phrase's sound from first to last non-zero
                         frame in every run; an ending lost shortens it
Writes RAW/speechd.json (default build/bench), OUT/speechd.md (the table;
default bench/results) and, with gnuplot, OUT/speechd_first_sound.png (the first sound's CDF per module). Needs Debian's
python3-speechd, so it runs with /usr/bin/python3; scripts/bench-speechd
installs what it needs, builds and runs it.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent

import harness as h
from common import FRAME, add_output_options, output_dirs, pct
from harness import speechd as sh

SHORT = "Hello, this is a short phrase."
PARAGRAPH = ("Screen readers speak constantly, and they interrupt themselves just as often. "
             "Every keystroke and every focus change can cancel what was being said. "
             "A module that opens a stream for every message pays for it at both ends.")
ZERO_RUN_MS = 30
MODULE_SHARE = re.compile(r"SPEAK read -> Play written (\d+) us")
# The same line's steps: the first part synthesized, handed to the session,
# waiting there, and its Load and Play.
SHARE_STEPS = re.compile(r"SPEAK read -> Play written \d+ us \(first part synthesized (\d+), "
                         r"taken (\d+), waited (\d+), Load (\d+) us")
OURS = sh.MODULE
PEER = "espeak-ng"
PEER_BINARY = "/usr/lib/speech-dispatcher-modules/sd_espeak-ng"
PEER_CONFIG = Path("/etc/speech-dispatcher/modules/espeak-ng.conf")


def log(msg: str):
    print(f"[speechd-bench] {msg}", file=sys.stderr, flush=True)


def zero_runs(pcm: bytes, min_frames: int) -> list[tuple[int, int]]:
    """(start, end) frame ranges of at least min_frames all-zero frames."""
    zero = b"\0" * FRAME
    runs, start = [], None
    n = len(pcm) // FRAME
    for i in range(n + 1):
        is_zero = i < n and pcm[i * FRAME:(i + 1) * FRAME] == zero
        if is_zero and start is None:
            start = i
        elif not is_zero and start is not None:
            if i - start >= min_frames:
                runs.append((start, i))
            start = None
    return runs


def last_nonzero(pcm: bytes) -> tuple[int, int] | None:
    """The last frame with sound and its largest sample's size."""
    stripped = pcm.rstrip(b"\0")
    if not stripped:
        return None
    frame = (len(stripped) - 1) // FRAME
    left, right = (int.from_bytes(pcm[frame * FRAME + k:frame * FRAME + k + 2], "little",
                                  signed=True) for k in (0, 2))
    return frame, max(abs(left), abs(right))


class ModulesBench:
    """This module and Debian's espeak-ng module (its own PulseAudio output)
    in one private speech-dispatcher, both into the private sink, which is
    recorded; a benchmark adds its samples per module."""

    def __init__(self, args):
        self.args = args
        build = Path(args.build).resolve()
        config = f'PlayerBinary "{build / "announcement-resident"}"\nDefaultVoice "en"\n'
        self.server = h.PrivateServer(norewinds=True).start()
        self.rec = h.MonitorRecorder(self.server, program=build / "bench" / "monitor_recorder")
        self.rec.start().warm_up(tolerance=0.05)
        modules = {OURS: (str(build / "sd_announcement-resident"), config),
                   PEER: (PEER_BINARY, PEER_CONFIG.read_text())}
        self.speechd = sh.PrivateSpeechd(self.server, modules, audio=(
            'AudioOutputMethod "pulse"', f'AudioPulseDevice "{h.SINK}"'))
        self.speechd.start()
        self.samples: dict[str, dict[str, list[float]]] = {OURS: {}, PEER: {}}

    def close(self):
        self.speechd.close()
        self.rec.stop()
        self.server.close()


class SpeechBench(ModulesBench):

    def add(self, module: str, metric: str, value: float):
        self.samples[module].setdefault(metric, []).append(value)

    def settle(self):
        """Lets the sink run silent for a moment between measurements."""
        time.sleep(0.3)

    def speak_whole(self, client: sh.Client, module: str, text: str, label: str):
        sent = time.monotonic()
        client.events.clear()
        client.speak(text)
        first = self.rec.first_sound(sent, sh.WAIT)
        end = client.wait("end", timeout=60)
        self.rec.wait_until(end + 0.2)
        seg = self.rec.snapshot(first)
        last, _ = last_nonzero(seg)
        first_t = self.rec.arrival_time(first)
        last_t = self.rec.arrival_time(first + last)
        self.add(module, f"SPEAK -> first sound, {label} (ms)", 1000 * (first_t - sent))
        if module == OURS:
            # What the module itself logs it took: SPEAK's last line read to
            # the first Play written to the player.
            took = MODULE_SHARE.findall(self.speechd.log(OURS))
            if took:
                self.add(module, f"module's own share, SPEAK read -> Play written, {label} (ms)",
                         int(took[-1]) / 1000)
            steps = SHARE_STEPS.findall(self.speechd.log(OURS))
            if steps:
                for name, us in zip(("synthesis of the first part", "hand-over",
                                     "wait in the session", "Load and Play"), steps[-1]):
                    self.add(module, f"  share: {name}, {label} (ms)", int(us) / 1000)
        self.add(module, "END - last sound (ms)", 1000 * (end - last_t))
        if label == "short phrase":
            self.add(module, "short phrase's sound, first to last frame (ms)",
                     1000 * (last + 1) / h.RATE)

    def cancel(self, client: sh.Client, module: str):
        client.events.clear()
        sent = time.monotonic()
        client.speak(PARAGRAPH)
        first = self.rec.first_sound(sent, sh.WAIT)
        self.rec.wait_until(self.rec.arrival_time(first) + 0.5)
        at = time.monotonic()
        client.ssip.cancel()
        stopped = client.wait("cancel")
        self.rec.wait_until(max(at, stopped) + 0.3)
        start = self.rec.pos_at(at)
        seg = self.rec.snapshot(start)
        runs = zero_runs(seg, h.RATE * ZERO_RUN_MS // 1000)
        if not runs:
            raise RuntimeError(f"{module}: no silence after the cancel")
        silent = runs[0][0]
        before = last_nonzero(seg[:silent * FRAME])
        step = before[1] if before else 0
        self.add(module, "cancel -> silence (ms)", 1000 * (self.rec.arrival_time(start + silent) - at))
        self.add(module, "last step to silence (% of full scale)", 100 * step / 32767)
        self.add(module, "cancel -> STOP event (ms)", 1000 * (stopped - at))

    def queued(self, client: sh.Client, module: str):
        client.events.clear()
        sent = time.monotonic()
        client.speak("First message.")
        client.speak("Second message.")
        client.wait("end", count=2)
        self.rec.wait_until(time.monotonic() + 0.2)
        start = self.rec.pos_at(sent)
        seg = self.rec.snapshot(start)
        body = seg.strip(b"\0")
        lead = (len(seg) - len(seg.lstrip(b"\0"))) // FRAME
        runs = zero_runs(seg[lead * FRAME:lead * FRAME + len(body)], 1)
        gap = max((e - s for s, e in runs), default=0)
        self.add(module, "two queued messages: longest silence between (ms)",
                 1000 * gap / h.RATE)

    def run(self):
        clients = {m: self.speechd.client(m) for m in (OURS, PEER)}
        try:
            for i in range(self.args.runs):
                for module in (OURS, PEER) if i % 2 == 0 else (PEER, OURS):
                    log(f"run {i + 1}/{self.args.runs}: {module}")
                    c = clients[module]
                    # The queued pair comes right after the paragraph, which
                    # both modules synthesize whole: espeak-ng's silence at
                    # the end of a message carries over from the message
                    # before, so it must follow the same one for both.
                    self.cancel(c, module)
                    self.settle()
                    self.speak_whole(c, module, SHORT, "short phrase")
                    self.settle()
                    self.speak_whole(c, module, PARAGRAPH, "long paragraph")
                    self.settle()
                    self.queued(c, module)
                    self.settle()
        finally:
            for c in clients.values():
                c.close()


def summarize(samples: dict) -> list[dict]:
    rows = []
    for metric in samples[OURS]:
        for module in (OURS, PEER):
            v = samples[module].get(metric, [])
            rows.append({"metric": metric, "module": module, "n": len(v),
                         "p50": pct(v, 50), "p95": pct(v, 95),
                         "min": min(v) if v else None, "max": max(v) if v else None})
    return rows


def table(rows: list[dict]) -> str:
    def f(v):
        return "–" if v is None else f"{v:.1f}"
    out = ["| Metric | Module | n | p50 | p95 | min | max |", "|---|---|---|---|---|---|---|"]
    for r in rows:
        out.append(f"| {r['metric']} | {r['module']} | {r['n']} | {f(r['p50'])} | "
                   f"{f(r['p95'])} | {f(r['min'])} | {f(r['max'])} |")
    return "\n".join(out) + "\n"


def plot(samples: dict, out: Path) -> Path | None:
    """CDF of SPEAK -> first sound, one curve per module and text."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        log("gnuplot not found; no plot")
        return None
    data = out / "speechd_first_sound.dat"
    curves = []
    with data.open("w") as f:
        index = 0
        for module in (OURS, PEER):
            for label in ("short phrase", "long paragraph"):
                values = sorted(samples[module].get(f"SPEAK -> first sound, {label} (ms)", []))
                if not values:
                    continue
                f.write(f"# {module}: {label}\n")
                for k, v in enumerate(values, 1):
                    f.write(f"{v:.3f} {k / len(values):.4f}\n")
                f.write("\n\n")
                dash = 1 if label == "short phrase" else 2
                colour = 1 if module == OURS else 2
                curves.append(f"'{data}' index {index} with steps lw 2 dt {dash} lc {colour} "
                              f"title '{module}, {label}'")
                index += 1
    png = out / "speechd_first_sound.png"
    script = f"""
set terminal pngcairo size 960,480 font 'sans,11'
set output '{png}'
set title 'SPEAK → first sound at the sink, through speech-dispatcher (private null sink)'
set xlabel 'ms after SPEAK'
set ylabel 'fraction of runs'
set yrange [0:1.02]
set grid
set key below maxrows 2
plot {', '.join(curves)}
"""
    res = subprocess.run([gnuplot], input=script, text=True, capture_output=True, timeout=60)
    if res.returncode != 0:
        raise RuntimeError(f"gnuplot failed: {res.stderr}")
    data.unlink()
    return png


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=6)
    p.add_argument("--build", default=str(REPO / "build" / "release"))
    add_output_options(p)
    args = p.parse_args()
    bench = SpeechBench(args)
    try:
        bench.run()
    finally:
        bench.close()
    rows = summarize(bench.samples)
    out, raw = output_dirs(args)
    meta = {"date": time.strftime("%Y-%m-%d %H:%M:%S %z"), "runs": args.runs,
            "loadavg": list(os.getloadavg())}
    (raw / "speechd.json").write_text(json.dumps(
        {"meta": meta, "samples": bench.samples, "rows": rows}, indent=1))
    text = table(rows)
    (out / "speechd.md").write_text(text)
    plot(bench.samples, out)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
