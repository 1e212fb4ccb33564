#!/usr/bin/python3
"""A screen reader through speech-dispatcher: Orca's recorded SSIP session
(speechd_module/tests/traces/screen-reader-ssip.txt: typing with key echo,
word and line moves, say-all) replayed to sd_announcement-resident and to
Debian's espeak-ng module (speech-dispatcher-espeak-ng, its own PulseAudio
output), both into the same private null sink, runs taking turns.

    scripts/python bench/screen_reader_bench.py [--runs N] [--build DIR] [--out DIR] [--raw DIR]

The session is replayed at its own pace, with two exceptions that follow
Orca: the request after a CANCEL goes as soon as CANCEL's reply is in (Orca
waits for it), and in say-all each message follows the previous one's END at
once, so say-all takes what the module makes it take. About 3 minutes a
module a run.

Measured from the client's requests and events and the sink's recording
(bench/monitor_recorder, 0.5 ms steps); sound is |sample| > QUIET. A key
press is when Orca sent the CANCEL (or the first request) of the burst that
followed it. With the sink silent for 60 ms before the press, the message's
first sound is the next sound after its BEGIN, less BEGIN_LAG (the most a
BEGIN reaches the client behind its sound). With speech playing, the old
speech is silent at the first pause (ONSET_MS of silence) after the press,
and the new speech begins at the first sound after a pause that comes after
its BEGIN, less BEGIN_LAG; where that comes more than OVERLAP after the
BEGIN, the two ran into each other and the press is counted apart. A
message's sound comes before the next message's BEGIN; one stopped before
any sound is counted apart.
  key echo               press -> first sound, typing (one key a message)
  word / line move       press -> first sound, moving by word or line
  press -> old silent    for presses while speech was heard
  dead air               old speech silent -> new speech's first sound
  CANCEL reply           CANCEL sent -> speech-dispatcher's reply
  say-all                first -> last sound; pauses >= 50 ms in it
  cut                    the last sample before the silence, % of full scale
  loudness               say-all's sound (pauses left out), dBFS RMS;
                         clipped samples over the whole run
Writes RAW/screen_reader.json (default build/bench) and OUT/screen_reader.md
(default bench/results: the table and the goals, met or not).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent

import harness as h
from harness import speechd as sh
from common import add_output_options, output_dirs
from harness import ssip_replay as sr
from speechd_bench import OURS, PEER, ModulesBench

QUIET = 64  # |sample| at or below this is silence (espeak-ng's pauses are ~0)
ONSET_MS = 3.0
PAUSE_MS = 50.0
BURST_MS = 30.0  # requests closer than this are one key's burst
BEGIN_LAG = 0.080  # the most a BEGIN reaches the client after its sound
OVERLAP = 0.150  # no new sound this long after BEGIN: the speech ran together
COUNTS = ("messages stopped before any sound", "presses where the new speech ran into the old",
          "clipped samples")
# What the user did when, by the time in the recorded session (s), as its
# header tells; the messages between (ctrl+Home reading a line, the window
# title) belong to none.
SECTIONS = (("typing", 26.5, 34.0), ("word move", 46.0, 57.0), ("line move", 69.0, 99.0),
            ("say-all", 100.0, float("inf")))
LABELS = {"typing": "key echo", "word move": "word move", "line move": "line move"}


def log(msg: str):
    print(f"[screen-reader-bench] {msg}", file=sys.stderr, flush=True)


def section_of(t: float) -> str | None:
    return next((name for name, a, b in SECTIONS if a <= t < b), None)


class Run:
    """One replay against one module, read against the recording."""

    def __init__(self, rec: h.MonitorRecorder, start: int, replay: sr.Replay, trace_times,
                 first_say_all: int):
        self.rec = rec
        self.start = start
        self.replay = replay
        self.pcm = rec.snapshot(start)
        self.s = sr.mono(self.pcm)
        loud = np.abs(self.s) > QUIET
        self.loud = np.flatnonzero(loud)
        self.trace_times = trace_times  # each request's time in the recorded session
        self.first_say_all = first_say_all  # the index of say-all's first message
        self.detail: list[dict] = []  # each message measured, for a look afterwards

    def t(self, frame: int) -> float:
        return self.rec.arrival_time(self.start + int(frame))

    def frame_at(self, t: float) -> int:
        return max(0, self.rec.pos_at(t) - self.start)

    def onset_after(self, t: float) -> tuple[int, int] | None:
        """The first sound after time t that follows ONSET_MS of silence:
        (first silent frame before it, its first frame)."""
        f = self.frame_at(t)
        gap = int(ONSET_MS * sr.RATE / 1000)
        i = np.searchsorted(self.loud, f)
        while i < len(self.loud):
            frame = self.loud[i]
            prev = self.loud[i - 1] if i > 0 else -gap - 1
            if frame - prev > gap:
                return prev + 1, frame
            i += 1
        return None

    def sounding_at(self, t: float, window_ms: float = 60.0) -> bool:
        """Sound within window_ms before t: longer than the silences inside
        espeak-ng's words (up to some 50 ms at a stop consonant)."""
        f = self.frame_at(t)
        a = np.searchsorted(self.loud, f - int(window_ms * sr.RATE / 1000))
        return a < len(self.loud) and self.loud[a] <= f

    def measure(self) -> dict[str, list[float]]:
        out: dict[str, list[float]] = {}

        def add(metric, v):
            out.setdefault(metric, []).append(v)

        sent = self.replay.sent
        events = {}
        for e in self.replay.events:
            events.setdefault((e.msg_id, e.kind), e)
        # A message's sound comes before the next message's BEGIN: later
        # sound is the next one's, and a message stopped before it was
        # heard has none.
        begun = [events[(s.msg_id, "begin")].at for s in sent
                 if s.msg_id is not None and (s.msg_id, "begin") in events]
        press = None
        prev_at = None
        say_all = []
        for i, s in enumerate(sent):
            # A key press starts a burst of requests, with a CANCEL when
            # there is speech to silence.
            if s.request.line.startswith("CANCEL") or prev_at is None or \
                    1000 * (s.sent_at - prev_at) > BURST_MS:
                press = s.sent_at
            prev_at = s.sent_at
            if s.msg_id is None:
                continue
            section = section_of(self.trace_times[i])
            if section == "say-all":
                if i >= self.first_say_all:
                    say_all.append(s)
                continue
            begin = events.get((s.msg_id, "begin"))
            if begin is None:
                continue
            label = LABELS.get(section)
            sounding = self.sounding_at(press)
            k = np.searchsorted(begun, begin.at, side="right")
            next_begin = begun[k] if k < len(begun) else float("inf")
            if not sounding:
                # Silence at the press: the next sound after the BEGIN is the
                # new message's (before it, the old speech may go on after
                # a pause between its sentences).
                first = self.onset_after(max(press, begin.at - BEGIN_LAG))
                if first is None:
                    continue
                silent, first = None, first[1]
            else:
                # The old speech goes silent at the first pause after the
                # press; the new message's sound is the first that follows a
                # pause and comes after its BEGIN (less the time the BEGIN
                # takes to reach the client; the espeak-ng module's comes
                # some 50 ms behind its sound).
                cut = self.onset_after(press)
                onset = self.onset_after(max(press, begin.at - BEGIN_LAG))
                if cut is None or onset is None:
                    continue
                silent, first = cut[0], onset[1]
                if self.t(first) - begin.at > OVERLAP:
                    # No pause where the new speech began: it ran into
                    # the old, and where it began cannot be told.
                    add("presses where the new speech ran into the old", 1)
                    continue
            if self.t(first) >= next_begin:
                add("messages stopped before any sound", 1)
                continue
            self.detail.append({
                "section": section, "text": sr.TAG_RE.sub("", s.request.data)[:30],
                "press": round(press - self.replay.started_at, 4),
                "begin": round(1000 * (begin.at - press), 1),
                "silent": silent and round(1000 * (self.t(silent) - press), 1),
                "first": round(1000 * (self.t(first) - press), 1)})
            if label:
                add(f"{label}: press -> first sound (ms)", 1000 * (self.t(first) - press))
            if silent is not None:
                add("press -> old speech silent (ms)", 1000 * (self.t(silent) - press))
                gap_start = self.loud[np.searchsorted(self.loud, first) - 1] + 1
                add("dead air: old silent -> new sound (ms)",
                    1000 * (self.t(first) - self.t(gap_start)))
                add("cut: last sample before the silence (% of full scale)",
                    100 * abs(int(self.s[silent - 1])) / sr.FULL_SCALE)
        for c in self.replay.cancels():
            add("CANCEL -> reply (ms)", c.reply_ms)
        self.say_all(say_all, events, add)
        both = np.frombuffer(self.pcm, dtype="<i2")
        for count in COUNTS:
            out.setdefault(count, [0])
        add("clipped samples", int(np.count_nonzero((both >= 32767) | (both <= -32768))))
        return out

    def say_all(self, messages: list[sr.Sent], events, add):
        begins = [events.get((m.msg_id, "begin")) for m in messages]
        finals = [events.get((m.msg_id, "end")) or events.get((m.msg_id, "stop"))
                  for m in messages]
        if not messages or begins[0] is None or finals[-1] is None:
            return
        a = self.frame_at(begins[0].at - 0.002)
        b = self.frame_at(finals[-1].at + 0.05)
        loud = self.loud[(self.loud >= a) & (self.loud < b)]
        if loud.size == 0:
            return
        first, last = loud[0], loud[-1]
        add("say-all: first -> last sound (s)", self.t(last) - self.t(first))
        gaps = np.diff(loud)
        pause = int(PAUSE_MS * sr.RATE / 1000)
        add("say-all: pauses >= 50 ms", int(np.count_nonzero(gaps >= pause)))
        # Loudness of the speech itself: pauses of 50 ms or more left out.
        keep = np.ones(last - first + 1, dtype=bool)
        for k in np.flatnonzero(gaps >= pause):
            keep[loud[k] + 1 - first:loud[k + 1] - first] = False
        speech = self.s[first:last + 1][keep].astype(np.float64)
        add("say-all loudness (dBFS RMS)", sr.dbfs(float(np.sqrt(np.mean(speech ** 2)))))


class Bench(ModulesBench):
    def __init__(self, args):
        super().__init__(args)
        self.trace = sr.load_trace()
        times, t = [], 0.0
        for r in self.trace:
            t += r.delay_ms / 1000
            times.append(t)
        self.trace_times = times
        # Say-all's first message: the one after the key's own ("plus").
        self.first_say_all = next((i for i, r in enumerate(self.trace)
                                   if r.data is not None and section_of(times[i]) == "say-all"
                                   and "plus" not in r.data), len(self.trace))
        self.detail: dict[str, list] = {}

    def pace(self, replayer: sr.Replayer, req: sr.Request, sent: list[sr.Sent]) -> bool:
        """Orca waits for speech-dispatcher's reply to CANCEL before it goes
        on (the recorded session's gap after a CANCEL is mostly that wait):
        the request after a CANCEL goes as soon as its reply is in. In
        say-all, the requests after one of its messages wait for that
        message's END (or STOP), then go at once."""
        if not sent:
            return False
        if sent[-1].request.line.startswith("CANCEL"):
            return True
        if req.index <= self.first_say_all or sent[-1].msg_id is None:
            return False
        if replayer.wait_event(sent[-1].msg_id, sr.FINAL, 120.0) is None:
            raise RuntimeError(f"say-all message {sent[-1].msg_id} never ended")
        return True

    def replay(self, module: str):
        replayer = sr.Replayer(self.speechd.address, timeout=sh.WAIT)
        try:
            replayer.send(sr.Request(-1, 0, f"SET self OUTPUT_MODULE {module}"))
            self.rec.wait_until(time.monotonic() + 0.3)
            start = self.rec.frame_count()
            replay = replayer.replay(self.trace, self.pace)
            ids = {s.msg_id for s in replay.sent if s.msg_id is not None}
            if not replayer.wait_final(ids, 120.0):
                raise RuntimeError(f"{module}: a message never ended")
            self.rec.wait_until(time.monotonic() + 0.5)
            run = Run(self.rec, start, replay, self.trace_times, self.first_say_all)
            for metric, values in run.measure().items():
                self.samples[module].setdefault(metric, []).extend(values)
            self.detail.setdefault(module, []).append(run.detail)
        finally:
            replayer.close()

    def run(self):
        for i in range(self.args.runs):
            for module in (OURS, PEER) if i % 2 == 0 else (PEER, OURS):
                log(f"run {i + 1}/{self.args.runs}: {module}")
                started = time.monotonic()
                self.replay(module)
                log(f"  {time.monotonic() - started:.0f} s")


def stats(v: list[float]) -> dict:
    if not v:
        return {"n": 0}
    return {"n": len(v), "p50": float(np.percentile(v, 50)), "p95": float(np.percentile(v, 95)),
            "min": float(min(v)), "max": float(max(v)), "sum": float(sum(v))}


def goals(samples: dict) -> list[dict]:
    ours, peer = samples[OURS], samples[PEER]

    def p50(d, m):
        return stats(d.get(m, [])).get("p50")

    def per_run(d, m):  # say-all figures: one a run, the runs' median
        return p50(d, m)

    out = []

    def goal(name, measured, met):
        out.append({"goal": name, "measured": measured, "met": bool(met)})

    key, dead = "key echo: press -> first sound (ms)", "dead air: old silent -> new sound (ms)"
    a, b = p50(ours, key), p50(peer, key)
    goal("key echo p50 ≤ ¾ of the espeak-ng module's", f"{a:.1f} ms against {b:.1f} ms",
         a is not None and b is not None and a <= 0.75 * b)
    a, b = p50(ours, dead), p50(peer, dead)
    goal("dead air p50 ≤ the espeak-ng module's",
         "–" if a is None or b is None else f"{a:.1f} ms against {b:.1f} ms",
         a is not None and b is not None and a <= b)
    a = p50(ours, "CANCEL -> reply (ms)")
    goal("CANCEL reply p50 ≤ 10 ms", f"{a:.1f} ms", a is not None and a <= 10)
    a, b = per_run(ours, "say-all: first -> last sound (s)"), per_run(peer, "say-all: first -> last sound (s)")
    goal("say-all time within 5 % of the espeak-ng module's",
         "–" if a is None or b is None else f"{a:.1f} s against {b:.1f} s",
         a is not None and b is not None and abs(a - b) <= 0.05 * b)
    a, b = per_run(ours, "say-all: pauses >= 50 ms"), per_run(peer, "say-all: pauses >= 50 ms")
    goal("no more say-all pauses ≥ 50 ms than the espeak-ng module",
         "–" if a is None or b is None else f"{a:.0f} against {b:.0f}",
         a is not None and b is not None and a <= b)
    cuts = ours.get("cut: last sample before the silence (% of full scale)", [])
    over = sum(1 for c in cuts if c > 1)
    goal("no cut over 1 % of full scale", f"{over} of {len(cuts)} over 1 %"
         + (f", largest {max(cuts):.1f} %" if cuts else ""), over == 0)
    a, b = per_run(ours, "say-all loudness (dBFS RMS)"), per_run(peer, "say-all loudness (dBFS RMS)")
    clipped = sum(ours.get("clipped samples", []))
    goal("loudness within 2 dB of the espeak-ng module's, nothing clipped",
         "–" if a is None or b is None else
         f"{a:.1f} against {b:.1f} dBFS, {clipped:.0f} clipped samples",
         a is not None and b is not None and abs(a - b) <= 2 and clipped == 0)
    return out


def table(samples: dict, goal_rows: list[dict]) -> str:
    def f(v, unit=""):
        return "–" if v is None else f"{v:.1f}"

    lines = ["| Metric | announcement-resident p50 / p95 (min–max), n | espeak-ng module p50 / p95 (min–max), n |",
             "|---|---|---|"]
    metrics = list(dict.fromkeys([*samples[OURS], *samples[PEER]]))
    for m in metrics:
        cells = []
        for module in (OURS, PEER):
            s = stats(samples[module].get(m, []))
            if not s["n"]:
                cells.append("–")
            elif m in COUNTS:
                cells.append(f"{s['sum']:.0f} in all")
            else:
                cells.append(f"{f(s['p50'])} / {f(s['p95'])} ({f(s['min'])}–{f(s['max'])}), {s['n']}")
        lines.append(f"| {m} | {cells[0]} | {cells[1]} |")
    lines += ["", "| Goal | Measured | Met |", "|---|---|---|"]
    for g in goal_rows:
        lines.append(f"| {g['goal']} | {g['measured']} | {'yes' if g['met'] else 'no'} |")
    return "\n".join(lines) + "\n"


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--build", default=str(REPO / "build" / "release"))
    add_output_options(p)
    args = p.parse_args()
    started = time.monotonic()
    bench = Bench(args)
    try:
        bench.run()
    finally:
        bench.close()
    goal_rows = goals(bench.samples)
    text = table(bench.samples, goal_rows)
    out, raw = output_dirs(args)
    meta = {"date": time.strftime("%Y-%m-%d %H:%M:%S %z"), "runs": args.runs,
            "seconds": round(time.monotonic() - started), "loadavg": list(os.getloadavg())}
    (raw / "screen_reader.json").write_text(json.dumps(
        {"meta": meta, "samples": bench.samples, "goals": goal_rows, "messages": bench.detail}, indent=1) + "\n")
    (out / "screen_reader.md").write_text(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
