"""sd_announcement-resident under a private speech-dispatcher, speaking into
a private PulseAudio server whose sink's monitor is recorded.

Run with /usr/bin/python3 (python3-speechd) and, from ctest, with
SD_MODULE (the built module) and ANNOUNCEMENT_RESIDENT (the built player).
"""

from __future__ import annotations

import array
import os
import random
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import harness as h
from harness import speechd as sh
from harness.speechd import WAIT

MODULE_BINARY = sh.MODULE_BINARY
FULL_SCALE = 32767
# The most the server takes to pass an event on to a client (generous).
RELAY = 0.005
# Digital silence this long (1 ms) ends a faded-out message: the next
# message, synthesized while the fade plays, can follow it within 2 ms.
SILENCE_RUN = 48

LONG = ("This sentence is long enough to be cancelled while it is still being spoken, "
        "and it goes on for a good while longer so that nothing ends by itself. "
        "A second sentence follows it, in case the first one was quick.")


PARAGRAPH = ("The first sentence is short. The second sentence takes a little longer to say. "
             "Then comes a third one. And the fourth sentence ends the paragraph.")


def samples(pcm: bytes) -> array.array:
    a = array.array("h")
    a.frombytes(pcm)
    return a


def sounding(pcm: bytes) -> tuple[int, int] | None:
    """First and last frame (inclusive) with a non-zero sample, or None."""
    s = samples(pcm)
    nonzero = [i for i in range(0, len(s), 2) if s[i] or s[i + 1]]
    if not nonzero:
        return None
    return nonzero[0] // 2, nonzero[-1] // 2


def sound_seconds(pcm: bytes) -> float:
    """How long it sounds: the 10 ms windows with a sample above 1 % of full
    scale."""
    s = samples(pcm)
    window = 2 * h.RATE // 100
    loud = FULL_SCALE // 100
    return sum(1 for i in range(0, len(s), window)
               if max(map(abs, s[i:i + window])) > loud) / 100


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def last_step(pcm: bytes) -> int:
    """The size of the last step to silence: the last non-zero sample."""
    s = samples(pcm)
    for i in range(len(s) - 1, -1, -1):
        if s[i]:
            return abs(s[i])
    return 0


class ModuleCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sh.start_module_stack(cls, recorder=None)

    def setUp(self):
        self.client = self.speechd.client()

    def tearDown(self):
        self.client.close()

    def say(self, text: str, ssml: bool = False) -> tuple[float, int]:
        """Speaks `text` to its END; returns when it was sent and the first
        frame of the recording made meanwhile."""
        start = self.monitor.frame_count()
        at = self.client.speak(text, ssml)
        self.client.wait("end")
        return at, start

    def heard(self, start: int, end_time: float | None = None) -> bytes:
        """What the sink played from frame `start` on, waiting until the
        recording has passed `end_time` (default: now) by 100 ms."""
        until = (end_time or time.monotonic()) + 0.1
        deadline = time.monotonic() + WAIT
        while (self.monitor.arrival_time(self.monitor.frame_count() - 1) or 0) < until:
            if time.monotonic() > deadline:
                raise h.WaitTimeout("the monitor recording to go on")
            time.sleep(0.02)
        return self.monitor.snapshot(start)

    def wait_heard(self, start: int) -> int:
        """Waits until the sink plays sound after frame `start`; returns the
        frame where it begins."""
        deadline = time.monotonic() + WAIT
        while (heard := sounding(self.monitor.snapshot(start))) is None:
            self.assertLess(time.monotonic(), deadline, "never heard")
            time.sleep(0.01)
        return start + heard[0]

    def measure_without_underruns(self, measure):
        """Runs `measure()` and returns its result, measuring again while
        the server logs lost audio meanwhile (the harness's loss rule). A
        machine held up for tens of milliseconds puts silence into the
        speech and delays the client's events, and a timing or a feature
        measured then says nothing about the module."""
        return h.until_intact(self.server, lambda: h.Played(checked=False, result=measure())).result

    def sound_times(self, start: int, pcm: bytes) -> tuple[float, float]:
        first, last = sounding(pcm)
        return (self.monitor.arrival_time(start + first),
                self.monitor.arrival_time(start + last))


class SpeakTest(ModuleCase):
    def test_spd_say_speaks_to_the_sink(self):
        start = self.monitor.frame_count()
        out = self.speechd.spd_say("-o", sh.MODULE, "-w", "Hello from the resident player.")
        self.assertEqual(0, out.returncode, out.stderr)
        self.assertIsNotNone(sounding(self.heard(start)))

    def test_begin_before_the_first_sound_and_end_after_the_last(self):
        for text in ("Short.", "A first sentence. And a second one, a little longer. A third."):
            with self.subTest(text=text):
                def times():
                    self.client.events.clear()
                    _, start = self.say(text)
                    first, last = self.sound_times(start, self.heard(start))
                    return self.client.wait("begin"), self.client.wait("end"), first, last

                begin, end, first, last = self.measure_without_underruns(times)
                # The module writes BEGIN just before its Play, and the sound
                # is at the sink about half a millisecond after the Play; the
                # client hears of BEGIN through the server, a relay of about
                # as long. So BEGIN may reach the client a little after the
                # recorder got the first sound, never by more than that relay.
                self.assertLess(begin, first + RELAY)
                print(f"\n  {text[:20]!r}: BEGIN {1000 * (begin - first):+.1f} ms from the "
                      "first sound")
                # The recorder stamps a frame when it gets it, up to its own
                # 5 ms latency after the sink played it.
                self.assertGreater(end, last - 0.005)
                print(f"\n  {text[:20]!r}: END {1000 * (end - last):.0f} ms after the last sound")

    def test_char_key_and_sound_icon_speak(self):
        for kind, arg in (("char", "a"), ("key", "shift_a"), ("sound_icon", "message")):
            with self.subTest(kind=kind):
                self.client.events.clear()
                start = self.monitor.frame_count()
                getattr(self.client.ssip, kind)(arg)
                deadline = time.monotonic() + WAIT
                while sounding(self.monitor.snapshot(start)) is None:
                    self.assertLess(time.monotonic(), deadline, f"{kind} never heard")
                    time.sleep(0.05)
                # These carry no events for the client; the server speaks one
                # message at a time, so the next one's END shows they ended.
                self.say("Done.")

    def test_rate_voice_and_language_change_the_audio(self):
        text = "Testing one two three."

        def features(**settings) -> tuple[float, float]:
            """Seconds of speech and zero crossings per second (the pitch)."""
            for name, value in settings.items():
                getattr(self.client.ssip, f"set_{name}")(value)
            self.client.events.clear()
            _, start = self.say(text)
            first, last = sounding(self.heard(start))
            for name in settings:  # back to the defaults
                getattr(self.client.ssip, f"set_{name}")({"rate": 0, "language": "en",
                                                           "voice": "MALE1"}[name])
            left = samples(self.monitor.snapshot(start + first, start + last + 1))[::2]
            crossings = sum(1 for a, b in zip(left, left[1:]) if (a < 0) != (b < 0))
            seconds = (last + 1 - first) / h.RATE
            return seconds, crossings / seconds

        def differs(a, b) -> bool:
            return any(abs(x - y) > 0.05 * x for x, y in zip(a, b))

        def measured(**settings) -> tuple[float, float]:
            return self.measure_without_underruns(lambda: features(**settings))

        normal = measured()
        again = measured()
        self.assertFalse(differs(normal, again), f"the same settings: {normal} {again}")
        fast = measured(rate=80)
        self.assertLess(fast[0], 0.8 * normal[0])
        self.assertTrue(differs(normal, measured(language="de")))
        self.assertTrue(differs(normal, measured(voice="FEMALE1")))


class CancelTest(ModuleCase):
    def cancelled_audio(self, interrupt) -> tuple[bytes, int, float, float]:
        """Speaks LONG, calls interrupt() once it is heard; returns what the
        sink played from the cancel on, the frame it starts at, when the
        cancel was sent and when CANCEL came."""
        self.client.events.clear()
        start = self.monitor.frame_count()
        self.client.speak(LONG)
        self.client.wait("begin")
        first = self.wait_heard(start)
        # 0.4 s of the first sentence at the sink: well inside it.
        at_frame = self.monitor.wait_frames(first + int(0.4 * h.RATE), timeout=WAIT)
        at = time.monotonic()
        interrupt()
        cancelled = self.client.wait("cancel")
        return self.heard(at_frame), at_frame, at, cancelled

    def check_fade(self, pcm: bytes, at: float, start: int) -> int:
        """Checks that the audio ends in a fade: its end is the first run of
        2 ms of silence (the next message may follow within a few ms);
        returns that end's frame in `pcm`."""
        s = samples(pcm)
        run = 0
        for i in range(0, len(s), 2):
            run = run + 1 if not (s[i] or s[i + 1]) else 0
            if run == SILENCE_RUN:
                end = i // 2 - (SILENCE_RUN - 1)
                break
        else:
            self.fail("no silence after the cancel")
        self.assertLessEqual(last_step(pcm[:end * 4]), FULL_SCALE // 100)
        silent_at = self.monitor.arrival_time(start + end)
        print(f"\n  cancel -> silence {1000 * (silent_at - at):.0f} ms, "
              f"last step {last_step(pcm[:end * 4])}")
        return end

    def test_cancel_fades_then_stop_then_the_next_message_plays(self):
        pcm, at_frame, at, cancelled = self.measure_without_underruns(
            lambda: self.cancelled_audio(self.client.ssip.cancel))
        self.check_fade(pcm, at, at_frame)
        self.assertGreater(cancelled, at)
        self.client.events.clear()
        _, start = self.say("And now the next one.")
        self.assertIsNotNone(sounding(self.heard(start)))

    def test_higher_priority_interrupts_the_same_way(self):
        other = self.speechd.client()
        try:
            other.ssip.set_priority(speechd_priority("important"))

            def interrupted():
                other.events.clear()
                result = self.cancelled_audio(lambda: other.speak("Important."))
                other.wait("end")
                return result

            pcm, at_frame, at, cancelled = self.measure_without_underruns(interrupted)
            self.assertGreater(cancelled, at)
            end = self.check_fade(pcm, at, at_frame)
            # The important message after the fade.
            self.assertIsNotNone(sounding(self.heard(at_frame)[end * 4:]))
        finally:
            other.close()


def speechd_priority(name: str):
    import speechd
    return getattr(speechd.Priority, name.upper())


class MarkTest(ModuleCase):
    SSML = ('<speak>The first sentence is here.<mark name="one"/> '
            'Then comes the second sentence.<mark name="two"/> '
            'A third sentence follows.<mark name="three"/> '
            'And this is the last one.</speak>')

    def test_marks_arrive_in_order_each_as_its_audio_starts(self):
        def spoken():
            self.client.events.clear()
            _, start = self.say(self.SSML, ssml=True)
            marks = self.client.marks()
            self.assertEqual(["one", "two", "three"], [m for _, m in marks])
            return start, self.heard(start), marks

        start, pcm, marks = self.measure_without_underruns(spoken)
        s = samples(pcm)
        for t, name in marks:
            # The sentence after the mark starts at the sink near its time:
            # its first sound after 20 ms of silence, the pause between
            # sentences.
            i = self.frame_at(start, t - 0.1) * 2
            quiet = 0
            while i < len(s) and (quiet < 960 or not (s[i] or s[i + 1])):
                quiet = 0 if (s[i] or s[i + 1]) else quiet + 1
                i += 2
            heard = self.monitor.arrival_time(start + i // 2)
            print(f"\n  mark {name}: {1000 * (t - heard):+.0f} ms from its audio")
            self.assertLess(abs(t - heard), 0.06)

    def frame_at(self, start: int, t: float) -> int:
        lo, hi = start, self.monitor.frame_count()
        while lo < hi:
            mid = (lo + hi) // 2
            if (self.monitor.arrival_time(mid) or 0) < t:
                lo = mid + 1
            else:
                hi = mid
        return lo - start

    def test_pause_stops_at_a_mark_and_resume_goes_on_from_there(self):
        self.client.speak(self.SSML, ssml=True)
        self.client.wait("index_marks")
        self.client.ssip.pause()
        paused = self.client.wait("pause")
        marks_before = [m for _, m in self.client.marks()]
        # The client's own marks do not pause it: the server's next one
        # does, which comes just before "two".
        self.assertEqual(["one"], marks_before)
        start = self.monitor.frame_count()
        self.client.ssip.resume()
        self.client.wait("end")
        self.assertIsNotNone(sounding(self.heard(start)))
        # Nothing said twice: the marks go on where they stopped.
        self.assertEqual(["one", "two", "three"], [m for _, m in self.client.marks()])
        self.assertLess(paused, self.client.wait("resume"))
        # Then a message cancelled: every kind of event, each in its place.
        self.client.speak(LONG)
        self.client.wait("begin", count=2)
        self.client.ssip.cancel()
        self.client.wait("cancel")
        self.assertEqual(["begin", "index_marks", "pause", "resume", "index_marks",
                          "index_marks", "end", "begin", "cancel"], self.client.kinds())


class PauseTest(ModuleCase):
    """PAUSE at the server's own marks, as its clients rely on."""

    def paused_and_resumed(self, text: str, after: float) -> tuple[float, float]:
        """Speaks `text`, pauses it once `after` seconds of it have been
        heard, resumes it; returns the seconds of sound before the pause and
        after the resume."""
        self.client.events.clear()
        start = self.monitor.frame_count()
        self.client.speak(text)
        first = self.wait_heard(start)
        self.monitor.wait_frames(first + int(after * h.RATE), timeout=WAIT)
        self.client.ssip.pause()
        paused_at = self.client.wait("pause")
        before = self.heard(start, paused_at)
        resumed = self.monitor.frame_count()
        self.client.ssip.resume()
        self.client.wait("end")
        return sound_seconds(before), sound_seconds(self.heard(resumed))

    def assert_another_client_is_served(self):
        """The server goes on serving: a PAUSE left it waiting on nobody."""
        other = self.speechd.client()
        try:
            other.speak("Another client.")
            other.wait("end")
        finally:
            other.close()

    def test_pause_and_resume_at_the_servers_marks_say_nothing_twice(self):
        _, start = self.say(PARAGRAPH)
        whole = sound_seconds(self.heard(start))
        before, after = self.paused_and_resumed(PARAGRAPH, 1.0)
        print(f"\n  {whole:.2f} s of sound whole, {before:.2f} + {after:.2f} s paused")
        self.assertEqual(["begin", "pause", "resume", "end"], self.client.kinds())
        # Saying the sentence it stopped in again would add a second or more.
        self.assertLess(abs(before + after - whole), 0.3)
        self.assertGreater(before, 0.9)
        self.assert_another_client_is_served()

    def test_pause_at_any_moment_says_nothing_twice_and_skips_nothing(self):
        """PAUSE anywhere in plain text, RESUME a second after it: before
        the server's first mark, between two, after the last (where the
        server would resume from the last mark it was told of)."""
        _, start = self.say(PARAGRAPH)
        whole = sound_seconds(self.heard(start))
        rng = random.Random(24)
        wrong = []

        def paused_once(after: float) -> float:
            """The seconds of sound said with a PAUSE `after` seconds in."""
            self.client.events.clear()
            start = self.monitor.frame_count()
            self.client.speak(PARAGRAPH)
            first = self.wait_heard(start)
            self.monitor.wait_frames(first + int(after * h.RATE), timeout=WAIT)
            self.client.ssip.pause()
            paused = self.monitor.frame_count()
            self.monitor.wait_frames(paused + h.RATE, timeout=WAIT)
            self.client.ssip.resume()
            if "end" not in self.client.kinds():
                self.client.wait("end")
            # A message after it shows what the RESUME still brought.
            other = self.speechd.client()
            try:
                other.speak("Done.")
                other.wait("end")
                done = self.monitor.pos_at(other.wait("begin"))
            finally:
                other.close()
            return sound_seconds(self.monitor.snapshot(start, done))

        # One moment drawn in each of equal stretches of the message, so
        # that every part of it is tried; PAUSE_TRIALS=20 for a longer run.
        trials = int(os.environ.get("PAUSE_TRIALS", "8"))
        span = (whole + 0.5) / trials
        for stretch in range(trials):
            after = span * (stretch + rng.random())
            # Not under the loss rule: audio the server loses is some
            # milliseconds of silence, far below a sentence said twice.
            said = paused_once(after)
            print(f"\n  PAUSE at {after:.2f} s: {said:.2f} s of {whole:.2f} s said, "
                  f"{self.client.kinds()}")
            # A sentence said twice or skipped is a second or more.
            if abs(said - whole) > 0.3:
                wrong.append((round(after, 2), round(said, 2)))
        self.assertEqual([], wrong)
        self.assert_another_client_is_served()

    def test_pause_with_no_server_mark_left_plays_on_to_its_end(self):
        self.client.speak("One sentence alone, without a mark of the server anywhere in it")
        self.client.wait("begin")
        self.client.ssip.pause()
        self.client.wait("end")
        self.assertNotIn("pause", self.client.kinds())
        # All of it was heard: a RESUME says none of it again.
        resumed = self.monitor.frame_count()
        self.client.ssip.resume()
        other = self.speechd.client()
        try:
            other.speak("Another client.")
            other.wait("end")
            done = self.monitor.pos_at(other.wait("begin"))
        finally:
            other.close()
        self.assertIsNone(sounding(self.monitor.snapshot(resumed, done)))
        self.assertEqual(["begin", "end"], self.client.kinds())

    def test_the_server_does_not_play_the_modules_audio(self):
        # The module refused server audio; the server then sent the
        # settings for a module that plays its own.
        log = self.speechd.log("speech-dispatcher")
        self.assertIn("Module set parameters", log)
        self.assertNotIn("Initialized for server audio for " + sh.MODULE, log)


class CancelReplyTest(ModuleCase):
    def test_cancel_is_answered_at_once_and_the_next_message_follows_the_fade(self):
        """CANCEL while speaking, then the next message at once, as a
        screen reader does on each key: how long the CANCEL's reply takes,
        the silence between the two messages and the short message's first
        sound after its SPEAK, then the same short message from idle."""
        # Ten rounds catch a held reply or a lost message; the screen-reader
        # benchmark measures these over many more.
        rounds = 10
        replies, echoes, dead, idle = [], [], [], []
        for _ in range(rounds):
            self.client.events.clear()
            start = self.monitor.frame_count()
            self.client.speak(LONG)
            self.wait_heard(start)
            sent = time.monotonic()
            self.client.ssip.cancel()
            replies.append(time.monotonic() - sent)
            cut = self.monitor.frame_count()
            at = self.client.speak("Next.")
            self.client.wait("end")
            s = samples(self.heard(cut))
            run, fade_end = 0, None
            for i in range(0, len(s), 2):
                quiet = not (s[i] or s[i + 1])
                if fade_end is None:
                    run = run + 1 if quiet else 0
                    if run == SILENCE_RUN:
                        fade_end = i // 2 - (SILENCE_RUN - 1)
                elif not quiet:
                    dead.append((i // 2 - fade_end) / h.RATE)
                    echoes.append(self.monitor.arrival_time(cut + i // 2) - at)
                    break
            start = self.monitor.frame_count()
            at = self.client.speak("Next.")
            idle.append(self.monitor.arrival_time(self.wait_heard(start)) - at)
            self.client.wait("end", count=2)

        def ms(v):
            return f"p50 {1000 * percentile(v, 0.5):.1f} max {1000 * max(v):.1f} ms"
        print(f"\n  CANCEL reply {ms(replies)}\n  silence from the fade to the next message "
              f"{ms(dead)}\n  SPEAK -> first sound, after a cancel {ms(echoes)}, "
              f"from idle {ms(idle)}")
        # A hang or a reply held until the fade's end would show here.
        self.assertLess(max(replies), 0.5)
        self.assertEqual(rounds, len(dead))


class ServerLossTest(ModuleCase):
    def test_server_killed_while_speaking_then_back(self):
        start = self.monitor.frame_count()
        self.client.speak(LONG)
        self.client.wait("begin")
        self.wait_heard(start)  # killed while speaking
        self.server.kill()
        self.client.wait("cancel")  # reported, not hung
        self.assertIn("player", self.speechd.log(sh.MODULE))
        self.monitor.stop()
        self.server.restart()
        sh.start_recorder(type(self))
        self.client.events.clear()
        _, start = self.say("The sound server is back.")
        self.assertIsNotNone(sounding(self.heard(start)))


def descendants(pid: int) -> list[int]:
    """The processes below `pid`, nearest first."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop(0)
        children = []
        # Each thread lists the children it forked.
        for task in Path(f"/proc/{p}/task").glob("*"):
            try:
                children += (task / "children").read_text().split()
            except OSError:
                pass
        found += map(int, children)
        todo += map(int, children)
    return found


class PlayerLossTest(ModuleCase):
    def test_player_killed_mid_message_then_the_next_message_plays(self):
        start = self.monitor.frame_count()
        self.client.speak(LONG)
        self.wait_heard(start)
        players = [p for p in descendants(self.speechd.proc.pid)
                   if Path(f"/proc/{p}/comm").read_text().startswith("announcement")]
        self.assertEqual(1, len(players), "one player under the module")
        os.kill(players[0], signal.SIGKILL)
        self.client.wait("cancel")  # nothing heard past the kill is reported
        self.assertNotIn("end", self.client.kinds())
        self.client.events.clear()
        _, start = self.say("A new player says this.")
        self.assertEqual(["begin", "end"], self.client.kinds())
        self.assertIsNotNone(sounding(self.heard(start)))


def converse(lines: list[str]) -> list[str]:
    """The module's replies to `lines`, without a sound server."""
    out = subprocess.run([MODULE_BINARY], input="\n".join(lines) + "\n",
                         capture_output=True, text=True, timeout=WAIT,
                         env=dict(os.environ, PULSE_SERVER="unix:/nonexistent"))
    assert out.returncode == 0, out.stderr
    return [l for l in out.stdout.splitlines() if not l.startswith("299-")]


class ModuleCommandsTest(unittest.TestCase):
    def test_list_voices_filters_by_language_and_variant(self):
        replies = converse(["INIT", "LIST VOICES", "LIST VOICES de", "LIST VOICES DE none",
                            "LIST VOICES xx", "QUIT"])
        answers, lines = [], []
        for line in replies[1:]:  # after INIT's
            lines.append(line)
            if line[3] == " ":
                answers.append(lines)
                lines = []
        every, german, plain_german, none, quit = answers
        voices = [l[4:].split("\t") for l in every[:-1]]
        self.assertTrue(all(len(v) == 3 for v in voices), every)
        wanted = [l for l, v in zip(every, voices) if v[1].lower().split("-")[0] == "de"]
        self.assertTrue(wanted)
        self.assertEqual(wanted + ["200 OK VOICE LIST SENT"], german)
        self.assertEqual([l for l in wanted if l.endswith("\tnone")] +
                         ["200 OK VOICE LIST SENT"], plain_german)
        self.assertEqual(["304 CANT LIST VOICES"], none)

    def test_audio_debug_and_set_as_the_server_expects(self):
        with tempfile.TemporaryDirectory() as folder:
            replies = converse([
                "INIT", "AUDIO", "audio_output_method=server", ".",
                "AUDIO", "audio_output_method=pulse", "audio_pulse_device=default",
                "audio_pulse_min_length=10", ".",
                f"DEBUG ON {folder}/module.log ", "DEBUG OFF ", "DEBUG ON /nonexistent/x ",
                "SET", "voice=robot", ".", "SET", "loudness=3", ".", "SET", "spelling_mode=on", ".",
                "QUIT"])
        self.assertEqual(["299 OK LOADED SUCCESSFULLY", "207 OK RECEIVING AUDIO SETTINGS"],
                         replies[:2])
        self.assertTrue(replies[2].startswith("300-"), replies)
        self.assertEqual(["300 MODULE ERROR", "207 OK RECEIVING AUDIO SETTINGS",
                          "203 OK AUDIO INITIALIZED", "200 OK DEBUGGING ON",
                          "200 OK DEBUGGING OFF", "303 CANT OPEN CUSTOM DEBUG FILE",
                          "203 OK RECEIVING SETTINGS", "303 ERROR INVALID PARAMETER OR VALUE",
                          "203 OK RECEIVING SETTINGS", "303 ERROR INVALID PARAMETER OR VALUE",
                          "203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED",
                          "210 OK QUIT"], replies[3:])


class MalformedInputTest(unittest.TestCase):
    def test_each_bad_line_gets_its_reply_and_the_module_goes_on(self):
        lines = ["INIT", "HELLO", "SET", "rate", ".", "SET", "rate=1000", ".",
                 "CHAR", "a", "b", ".", "SPEAK", ".", "SET", "rate=10", ".", "QUIT"]
        out = subprocess.run([MODULE_BINARY], input="\n".join(lines) + "\n",
                             capture_output=True, text=True, timeout=WAIT,
                             env=dict(os.environ, PULSE_SERVER="unix:/nonexistent"))
        self.assertEqual(0, out.returncode)
        replies = [l for l in out.stdout.splitlines() if not l.startswith("299-")]
        self.assertEqual(["299 OK LOADED SUCCESSFULLY", "300 ERR UNKNOWN COMMAND",
                          "203 OK RECEIVING SETTINGS", "302 ERROR BAD SYNTAX",
                          "203 OK RECEIVING SETTINGS", "303 ERROR INVALID PARAMETER OR VALUE",
                          "202 OK RECEIVING MESSAGE", "305 DATA MORE THAN ONE LINE",
                          "202 OK RECEIVING MESSAGE", "301 ERROR CANT SPEAK",
                          "203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED",
                          "210 OK QUIT"], replies)


if __name__ == "__main__":
    unittest.main()
