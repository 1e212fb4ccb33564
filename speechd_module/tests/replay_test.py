"""A screen reader's recorded session replayed through a private
speech-dispatcher whose default module is sd_announcement-resident, the
private sink recorded.

traces/screen-reader-ssip.txt holds every request Orca sent over its one
connection while someone typed with key echo, moved by word and by line and
ran say-all in an editor: 1078 requests over 197 s, sent again here at their
own times, except that a pause of the user's longer than a second is cut
to half a second once every message has ended (about 90 s of the 197). The replay runs once (setUpClass); each test checks one thing of
what came back and of what reached the sink, and prints its figures.

Run with /usr/bin/python3 (python3-speechd, numpy) and, from ctest, with
SD_MODULE, ANNOUNCEMENT_RESIDENT and MONITOR_RECORDER (bench/monitor_recorder,
which stamps the sink's audio in 0.5 ms steps; parec otherwise).
"""

from __future__ import annotations

import json
import os
import re
import unittest
from pathlib import Path

import numpy as np

from harness import speechd as sh
from harness import ssip_replay as sr


# How long after the last request the last message may take to end.
TAIL = 60.0
# A reply slower than this is a hang, not a slow reply.
HANG_MS = 1000
CANCEL_P50_MS = 10
# A mark is due with its word's first sound at the sink.
MARK_MS = 15
# The recorder stamps the sink's audio in 0.5 ms steps.
MARK_STAMP = 0.0005
# Sound counts as a word's onset after this much silence ...
ONSET_GAP = 0.020
# ... at this level (|sample|, of 32768): espeak-ng's pauses are near zero.
QUIET = 64
# The fade and the player's buffer after a STOP, with the recorder's own
# latency: sound later than this after a message's END or STOP, while no
# other message is speaking, was spoken after its end.
AFTER_END = 0.100
# BEGIN goes out before the message's first sound, but a busy machine may
# hand it to the client later than the sound reaches the sink.
BEGIN_LATE = 0.100

MARK = re.compile(r'<mark name="([^"]*)"/>')
TAG = re.compile(r"<[^>]*>")


def mark_names(ssml: str) -> list[str]:
    return MARK.findall(ssml)


def marks_at_sentence_starts(ssml: str) -> set[str]:
    """The marks whose word starts the text or follows a sentence's end:
    their word's sound comes after a pause, so the recording shows where
    it begins."""
    out = set()
    pos, before = 0, ""
    for m in MARK.finditer(ssml):
        before += TAG.sub("", ssml[pos:m.start()])
        pos = m.end()
        text = before.strip()
        if not text or text[-1] in ".!?":
            out.add(m.group(1))
    return out


class ReplayTest(unittest.TestCase):
    """On PulseAudio; PipeWireReplayTest below runs it all on PipeWire,
    which the player then plays to natively."""
    SERVER = "pulseaudio"

    @classmethod
    def setUpClass(cls):
        cls.trace = sr.load_trace()
        sh.start_module_stack(cls, kind=cls.SERVER)
        cls.start = cls.monitor.frame_count()
        replayer = sr.Replayer(cls.speechd.address, timeout=sh.WAIT)
        cls.addClassCleanup(replayer.close)
        cls.replay = replayer.replay(cls.trace, pace=replayer.idle_pace())
        ids = {s.msg_id for s in cls.replay.sent if s.msg_id is not None}
        cls.all_ended = replayer.wait_final(ids, TAIL)
        cls.messages = cls.replay.messages()
        cls.monitor.wait_until(cls.monitor.arrival_time(cls.monitor.frame_count() - 1) + 0.5)
        cls.samples = sr.mono(cls.monitor.snapshot(cls.start))
        print(f"\n  replayed {len(cls.replay.sent)} requests in "
              f"{cls.replay.ended_at - cls.replay.started_at:.1f} s, {len(cls.messages)} messages, "
              f"{len(cls.replay.events)} events; the server lost audio "
              f"{cls.server.underrun_count()} times")
        if os.environ.get("KST_REPLAY_DUMP"):
            cls.dump(Path(os.environ["KST_REPLAY_DUMP"]))

    @classmethod
    def dump(cls, path: Path):
        """What the replay got, for a look afterwards: every request with
        its reply, every event, and the stretches of sound, in seconds from
        the replay's start."""
        t0 = cls.replay.started_at
        gap = int(ONSET_GAP * sr.RATE)
        path.write_text(json.dumps({
            "sent": [(round(s.sent_at - t0, 4), s.request.line, s.code, s.msg_id,
                      s.reply_ms and round(s.reply_ms, 2)) for s in cls.replay.sent],
            "events": [(round(e.at - t0, 4), e.kind, e.msg_id, e.mark) for e in cls.replay.events],
            "sound": [(round(cls.monitor.arrival_time(cls.start + a) - t0, 4),
                       round(cls.monitor.arrival_time(cls.start + b) - t0, 4))
                      for a, b in sr.sound_spans(cls.samples, gap, QUIET)],
        }, indent=0))

    def time_of(self, frame: int) -> float:
        return self.monitor.arrival_time(self.start + frame)

    def test_every_request_answered(self):
        self.assertEqual(len(self.trace), len(self.replay.sent))
        wrong = [(s.request.line, s.code, s.reply) for s in self.replay.sent
                 if s.code is None or not 200 <= s.code < 300]
        self.assertEqual([], wrong)
        slow = [(s.request.line, round(s.reply_ms)) for s in self.replay.sent
                if s.reply_ms > HANG_MS]
        self.assertEqual([], slow)

    def test_cancel_answered_at_once(self):
        ms = [c.reply_ms for c in self.replay.cancels()]
        p50, p95 = sr.percentile(ms, 50), sr.percentile(ms, 95)
        print(f"\n  CANCEL -> reply, {len(ms)} cancels: p50 {p50:.1f} ms, p95 {p95:.1f} ms, "
              f"max {max(ms):.1f} ms")
        self.assertLessEqual(p50, CANCEL_P50_MS)
        self.assertLessEqual(max(ms), HANG_MS)

    def test_every_message_ends_once_in_order(self):
        self.assertTrue(self.all_ended, "a message never got its END or STOP")
        finals = []
        for m in self.messages:
            kinds = [e.kind for e in m.events]
            with self.subTest(msg=m.msg_id, text=m.sent.request.data[:40]):
                self.assertEqual(1, sum(k in sr.FINAL for k in kinds), kinds)
                # Nothing after the END or STOP: no mark after a STOP.
                self.assertIn(kinds[-1], sr.FINAL, kinds)
                self.assertLessEqual(kinds.count("begin"), 1, kinds)
                if "begin" in kinds:
                    self.assertEqual("begin", kinds[0], kinds)
            # Messages that reached the module, in order. A CANCEL drops
            # the messages still waiting in speech-dispatcher's queue, and
            # speech-dispatcher reports their STOP itself, at once, while
            # the module may still be stopping the one it speaks.
            if "begin" in kinds:
                finals.append((m.final.at if m.final else float("inf"), m.msg_id))
        self.assertEqual(sorted(finals), finals, "messages ended out of order")
        # A message begins only once the one before it has ended.
        spoken = [m for m in self.messages if m.first("begin")]
        for prev, m in zip(spoken, spoken[1:]):
            if prev.final:
                self.assertGreaterEqual(m.first("begin").at, prev.final.at,
                                        (prev.msg_id, m.msg_id))
        ended = sum(1 for m in self.messages if m.final and m.final.kind == "end")
        print(f"\n  {ended} messages ended, {len(self.messages) - ended} stopped")

    def test_marks_in_order_and_every_mark_of_a_finished_message(self):
        for m in self.messages:
            names = [e.mark for e in m.marks()]
            expected = mark_names(m.sent.request.data)
            with self.subTest(msg=m.msg_id, text=m.sent.request.data[:40]):
                # Reported once each, in the text's order: a prefix of the
                # text's marks (all of them if the message ended by itself).
                self.assertEqual(expected[:len(names)], names)
                if m.final and m.final.kind == "end":
                    self.assertEqual(expected, names)

    def spans(self) -> list[tuple[float, float]]:
        """Each stretch of sound at the sink: arrival of its first and last
        frame."""
        gap = int(ONSET_GAP * sr.RATE)
        return [(self.time_of(a), self.time_of(b))
                for a, b in sr.sound_spans(self.samples, gap, QUIET)]

    def test_nothing_heard_outside_a_message(self):
        """No sound while no message is between its BEGIN and its END or
        STOP (plus the fade): what a module plays after it has ended a
        message, or plays again, shows here."""
        windows = []
        for m in self.messages:
            begin = m.first("begin")
            if begin:
                end = m.final.at if m.final else float("inf")
                windows.append((begin.at - BEGIN_LATE, end + AFTER_END))
        stray = []
        for first, last in self.spans():
            inside = any(a <= first and last <= b for a, b in windows)
            # A stretch may run from one message into the next.
            covered = inside or any(a <= first <= b for a, b in windows) and any(
                a <= last <= b for a, b in windows)
            if not covered:
                stray.append((round(first - self.replay.started_at, 3),
                              round(1000 * (last - first), 1)))
        self.assertEqual([], stray, "sound (s into the replay, ms long) outside every message")

    def test_marks_with_their_audio(self):
        """The marks whose word follows a pause (a message's first word, a
        sentence's first word) against that word's first sound: the latest
        moment it can have played, as the recording bounds it (a sink may
        hand its monitor audio late, in bursts). A mark before that was
        reported before its word was heard."""
        gap = int(ONSET_GAP * sr.RATE)
        onsets = np.array([self.monitor.played_by(self.start + a)
                           for a, _ in sr.sound_spans(self.samples, gap, QUIET)])
        offsets, unmatched = [], 0
        for m in self.messages:
            checked = marks_at_sentence_starts(m.sent.request.data)
            for e in m.marks():
                if e.mark not in checked:
                    continue
                near = onsets[np.abs(onsets - e.at) <= 0.3] if onsets.size else onsets
                if near.size == 0:
                    unmatched += 1
                    continue
                onset = near[np.argmin(np.abs(near - e.at))]
                offsets.append(1000 * (e.at - onset))
        self.assertTrue(offsets, "no mark could be set against its sound")
        a = np.abs(np.array(offsets))
        early = sorted(round(-o, 1) for o in offsets if o < -1000 * MARK_STAMP)
        print(f"\n  mark - its word's first sound, {len(offsets)} marks ({unmatched} with no sound "
              f"within 300 ms): p5 {np.percentile(offsets, 5):.1f}, p50 "
              f"{np.percentile(offsets, 50):.1f}, p95 {np.percentile(offsets, 95):.1f} ms; "
              f"{int((a > MARK_MS).sum())} beyond {MARK_MS} ms; before their word: {early} ms")
        self.assertEqual([], early)
        # A few marks may lose their stamp's precision to a machine that
        # stalled; a mark reported a word early or late shows in every
        # message.
        self.assertLessEqual(float(np.percentile(a, 95)), MARK_MS)
        self.assertLessEqual(float(a.max()), 4 * MARK_MS)


class PipeWireReplayTest(ReplayTest):
    SERVER = "pipewire"


if __name__ == "__main__":
    unittest.main()
