"""What a test does when the sound server itself lost audio.

A loaded machine can hold the server up past a deadline; it then skips
audio or plays silence in its place, and logs an underrun. What the player
did cannot be judged from such a play, so it is played again: up to
ATTEMPTS times in all. Everything else fails the test: a wrong frame, a
clip that never arrived, a loss the server did not log, or a loss in every
attempt.

"Logged" depends on the server. PulseAudio logs every underrun by the time
a test looks. pipewire-pulse rate-limits its lines, so a loss may show in
its log only later; there a stretch of the clip skipped or silenced inside
it (a drop or a gap) shows the loss by itself, while a missing head or tail
still needs its line.

client/testing/loss_rule.cpp follows the same rule; both pass the cases in
cases.json.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import Any, Callable

from .clips import ClipReport

ATTEMPTS = 3

INTACT, AGAIN, FAILED = "intact", "again", "failed"


@dataclass
class Played:
    """What one attempt showed.

    report:  the clip as found at the sink, when the attempt looked for one.
    problem: anything else that came out wrong and that lost audio would
             explain ("completed" before the last frame played, a fade cut
             into); "" when nothing did.
    checked: False when the attempt cannot see all of its audio (a timing
             taken from speech): then any loss the server logged meanwhile
             may have spoiled it.
    result:  whatever the caller wants back from the attempt that counted.
    """

    report: ClipReport | None = None
    problem: str = ""
    checked: bool = True
    result: Any = None


@dataclass(frozen=True)
class Verdict:
    outcome: str  # INTACT, AGAIN or FAILED
    reason: str = ""


def judge(played: Played, underruns: int, logs_every_underrun: bool) -> Verdict:
    """The rule for one attempt, given the underruns the server logged
    while it ran and whether that server logs every one in time."""
    report = played.report
    if report is not None and report.wrong:
        return Verdict(FAILED, f"wrong frames at the sink: {report.summary()}")
    if report is not None and not report.found:
        return Verdict(FAILED, f"the clip never reached the sink: {report.summary()}")
    lost = []
    if report is not None and not report.complete:
        lost.append(report.summary())
    if played.problem:
        lost.append(played.problem)
    if not played.checked and underruns:
        lost.append("measured while the server lost audio")
    if not lost:
        return Verdict(INTACT)
    what = "; ".join(lost)
    if underruns:
        return Verdict(AGAIN, f"{what}; the server logged {underruns} underruns")
    if not logs_every_underrun and report is not None and (report.drops or report.gaps):
        return Verdict(AGAIN, f"{what}; the server skipped or silenced audio inside the clip")
    return Verdict(FAILED, f"{what}; the server logged no loss")


def note(text: str):
    print(f"[loss rule] {text}", file=sys.stderr, flush=True)


def until_intact(server, play_once: Callable[[], Played], attempts: int = ATTEMPTS) -> Played:
    """Runs play_once() until an attempt comes through intact, and returns
    what that attempt played; raises AssertionError when the rule fails the
    test. `server` is the PrivateServer the audio went through."""
    reasons = []
    for _ in range(attempts):
        mark = server.log_mark()
        played = play_once()
        verdict = judge(played, server.underrun_count(since=mark), server.logs_every_underrun)
        if verdict.outcome == INTACT:
            return played
        if verdict.outcome == FAILED:
            raise AssertionError(verdict.reason)
        reasons.append(verdict.reason)
        note(f"lost audio, playing again: {verdict.reason}")
    raise AssertionError(f"the server lost audio in all {attempts} attempts: "
                         + " | ".join(reasons))
