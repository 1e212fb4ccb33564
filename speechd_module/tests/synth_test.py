"""The module's synthesis against espeak-ng's own one-call synthesis.

synth_dump runs a message through the module's synthesizer with the
module's settings; espeak_reference synthesizes the same text in one
espeak_Synth call, with the values speech-dispatcher's espeak-ng module
sets for the same settings. The module's audio must have no pause the
reference lacks, its length, every mark where the reference puts it (and
the marks espeak-ng drops after a full stop at the word after them), and
its loudness within 2 dB of that module's, with no sample clipped.
The reference is at that module's volume: 200 for the usual 100.

Run with /usr/bin/python3 (numpy) and, from ctest, with SYNTH_DUMP and
ESPEAK_REFERENCE (the built programs).
"""

from __future__ import annotations

import json
import os
import pathlib
import re
import subprocess
import tempfile
import unittest

import numpy as np

BUILD = pathlib.Path(__file__).resolve().parents[2] / "build/release/speechd_module"
SYNTH_DUMP = os.environ.get("SYNTH_DUMP", str(BUILD / "synth_dump"))
ESPEAK_REFERENCE = os.environ.get("ESPEAK_REFERENCE", str(BUILD / "espeak_reference"))
TIMEOUT = 60  # s, for one synthesis: catches a hang
PLAYER_RATE = 48000
MIN_PAUSE = 0.030  # s
# A message is played as it is synthesized: its first part ends this far
# into its first pause.
CUT_INTO_PAUSE = 0.005  # s
FULL_SCALE = 32767

PARAGRAPH = (
    "The quick brown fox jumps over the lazy dog, and the dog, who has seen it all before, "
    "does not even look up. Later that day the fox came back with three friends; they sat "
    "in a row on the fence and waited. Nothing happened. In the evening, when the farmer "
    "came home, he found the four of them asleep in the barn!"
)


def ssml(text: str) -> str:
    return f"<speak>{text}</speak>"


def marked(text: str, every: int = 1, sentence_marks: bool = False) -> str:
    """SSML with a mark before every `every`-th word, as a screen reader
    marks its text, and speech-dispatcher's own mark after each sentence."""
    out = []
    number = 0
    for i, word in enumerate(text.split(" ")):
        if i % every == 0:
            out.append(f'<mark name="w{i}"/>')
        out.append(word + " ")
        if sentence_marks and word.endswith((".", "!", "?")):
            out.append(f'<mark name="__spd_{number}"/>')
            number += 1
    return ssml("".join(out).rstrip())


# (what, SSML or text, the module's settings beyond the defaults)
CASES = [
    ("one word", ssml("Hello"), {}),
    ("commas", ssml("One, two, three, four, and five, said the man."), {}),
    ("a paragraph", ssml(PARAGRAPH), {}),
    ("marks every word", marked("Screen reader on. Next sentence here. Third one, with a comma."), {}),
    ("marks every third word, sentence marks", marked(PARAGRAPH, 3, True), {}),
    ("marks after letters of two and three bytes",
     marked("Café crème, déjà vu. Über alles — naïve. Straße €5. End."), {}),
    ("rate 100", marked(PARAGRAPH, 2, True), {"rate": "100"}),
    ("rate -50", ssml("Slowly, one word at a time. Then the next."), {"rate": "-50"}),
    ("punctuation all", marked("Hello, world! (A test) of e-mail: a@b.c; done. Next one."),
     {"punctuation_mode": "all"}),
    ("female2, pitch", ssml("A different voice, higher. Two sentences."), {"voice": "female2", "pitch": "40"}),
]

DEFAULTS = {"language": "en", "voice": "male1", "rate": "0", "pitch": "0",
            "pitch_range": "0", "volume": "100", "punctuation_mode": "none"}


def espeak_values(settings: dict) -> dict:
    """What speech-dispatcher 0.11.4's espeak-ng module, with Debian's
    configuration, asks of espeak-ng for these settings."""
    s = {**DEFAULTS, **settings}
    rate = int(s["rate"])
    wpm = 170 + int((170 - 80) * rate / 100) if rate < 0 else 170 + int((449 - 170) * rate / 100)

    def about_50(n: int) -> int:
        return int((n + 100) * 50 / 100) if n < 0 else int(n * 50 / 100 + 50)

    voice = s["voice"]
    gender = 1 if voice.startswith("male") or voice == "child_male" else 2 if "female" in voice else 0
    variant = {"2": 1, "3": 2}.get(voice[-1], 0) if voice[-1].isdigit() else 0
    return {"language": s["language"], "gender": gender, "variant": variant,
            "age": 10 if voice.startswith("child") else 0, "wpm": wpm,
            "pitch": about_50(int(s["pitch"])), "range": about_50(int(s["pitch_range"])),
            "volume": int(s["volume"]) + 100,
            "punctuation": 1 if s["punctuation_mode"] == "all" else 0}


def run(args: list[str], text: str) -> dict:
    done = subprocess.run(args, input=text.encode(), capture_output=True, timeout=TIMEOUT)
    if done.returncode != 0:
        raise AssertionError(f"{args[0]} failed: {done.stderr.decode()}")
    return json.loads(done.stdout)


def module(text: str, settings: dict, folder: str) -> tuple[np.ndarray, dict]:
    """The module's audio (left channel, -1..1, 48 kHz) and its report."""
    out = os.path.join(folder, "module.pcm")
    s = {**DEFAULTS, **settings}
    info = run([SYNTH_DUMP, out, "speak"] + [f"{k}={v}" for k, v in s.items()], text)
    pcm = np.fromfile(out, dtype="<i2").reshape(-1, 2)
    info["rate"] = PLAYER_RATE
    info["raw"] = pcm
    return pcm[:, 0].astype(np.float64) / 32768, info


def reference(text: str, values: dict, folder: str, is_ssml: bool = True) -> tuple[np.ndarray, dict]:
    """espeak-ng's one-call synthesis (-1..1 at its rate) and its events."""
    out = os.path.join(folder, "reference.pcm")
    v = values
    info = run([ESPEAK_REFERENCE, out, v["language"], str(v["gender"]), str(v["variant"]),
                str(v["age"]), str(v["wpm"]), str(v["pitch"]), str(v["range"]), str(v["volume"]),
                str(v["punctuation"]), "1" if is_ssml else "0"], text)
    return np.fromfile(out, dtype="<i2").astype(np.float64) / 32768, info


def rms_db(x: np.ndarray) -> float:
    return 20 * np.log10(np.sqrt(np.mean(x * x)))


def pauses(x: np.ndarray, rate: int) -> list[tuple[float, float]]:
    """(start, length) in s of each run of near silence of at least
    MIN_PAUSE inside the audio (not at its start or end). Near silence is
    judged against the audio's own level, so that two levels compare."""
    quiet = np.abs(x) < 0.02 * np.sqrt(np.mean(x * x))
    edges = np.flatnonzero(np.diff(np.concatenate(([0], quiet.astype(np.int8), [0]))))
    runs = []
    for start, end in zip(edges[::2], edges[1::2]):
        if start == 0 or end == len(x):
            continue
        if end - start >= MIN_PAUSE * rate:
            runs.append((start / rate, (end - start) / rate))
    return runs


def word_after_marks(text: str) -> list[tuple[str, int]]:
    """Each mark's name and where the next word after it starts, as
    espeak-ng counts text positions: 1-based, in characters of the whole
    text, markup included."""
    out = []
    for m in re.finditer(r'<mark name="([^"]*)"/>', text):
        rest = re.match(r"(?:\s|<[^>]*>)*", text[m.end():])
        out.append((m.group(1), m.end() + rest.end() + 1))
    return out


def dropped_start(mine: np.ndarray, theirs: np.ndarray, rate: int) -> float:
    """Seconds of espeak-ng's start the module's audio lacks: how much later
    espeak-ng's first sound comes (the resampler's ringing aside)."""
    def first(x: np.ndarray, at: int) -> float:
        loud = np.flatnonzero(np.abs(x) > 0.001)
        return loud[0] / at if len(loud) else len(x) / at
    return first(theirs, rate) - first(mine, PLAYER_RATE)


# What the module counts as silence when it moves a mark to its word's
# first sound (mark_onset.h).
QUIET_LEVEL = 8


def heard_at(expected: list[float], x: np.ndarray, rate: int, lead: float) -> list[float]:
    """Each time in `expected` (seconds into the audio after its first
    zeros) moved over silence in `x` to the first sound after it, never
    past the next one's, last first; a time followed only by silence stays."""
    out = list(expected)
    limit = len(x)
    for i in range(len(out) - 1, -1, -1):
        at = max(0, int(round((out[i] + lead) * rate)))
        while at < min(limit, len(x)) and abs(x[at]) * 32768 <= QUIET_LEVEL:
            at += 1
        if at < len(x):
            out[i] = at / rate - lead
        limit = int(round((out[i] + lead) * rate))
    return out


class SynthesisTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="synth_test.")
        self.addCleanup(self.folder.cleanup)

    def pair(self, text: str, settings: dict) -> tuple:
        values = espeak_values(settings)
        mine, report = module(text, settings, self.folder.name)
        theirs, events = reference(text, values, self.folder.name)
        return mine, report, theirs, events

    def assert_cut_in_pauses(self, mine: np.ndarray, report: dict, text: str):
        """A message of one clause is one part; another is cut a few
        milliseconds into its first pause between clauses or sentences (a
        very long one again every five minutes after that), so the parts
        played one after the other are the message."""
        if report["parts"] == 1:
            long_pauses = [p for p in pauses(mine, PLAYER_RATE) if p[1] >= 0.100]
            self.assertEqual([], long_pauses, "a pause it was not cut at")
            return
        quiet = 0.02 * np.sqrt(np.mean(mine * mine))
        cut = report["part_frames"][0]
        around = mine[cut - int(CUT_INTO_PAUSE * PLAYER_RATE):cut + int(0.040 * PLAYER_RATE)]
        self.assertLess(np.max(np.abs(around)), quiet, f"a cut at {cut / PLAYER_RATE:.3f} s")
        self.assertGreater(np.max(np.abs(mine[cut:])), quiet, "a cut in the silence at the end")

    def test_one_call_audio_with_no_pause_or_length_of_its_own(self):
        for what, text, settings in CASES:
            with self.subTest(what):
                mine, report, theirs, events = self.pair(text, settings)
                rate = events["rate"]
                self.assertTrue(report["last"])
                self.assert_cut_in_pauses(mine, report, text)
                length, expected = len(mine) / PLAYER_RATE, len(theirs) / rate
                self.assertLessEqual(abs(length - expected), max(0.040, 0.03 * expected),
                                     f"{length:.3f} s against espeak-ng's {expected:.3f} s")
                # The module drops only some of the silence espeak-ng starts
                # with: its first sound comes no later, and at most 25 ms
                # sooner.
                lead = dropped_start(mine, theirs, rate)
                self.assertTrue(-0.001 <= lead <= 0.026, f"{lead * 1000:.1f} ms sooner")
                theirs_pauses = pauses(theirs, rate)
                for start, size in pauses(mine, PLAYER_RATE):
                    match = [s for s in theirs_pauses
                             if abs(s[0] - lead - start) <= 0.015 and size <= s[1] + 0.015]
                    self.assertTrue(match, f"a pause of {size * 1000:.0f} ms at {start:.3f} s "
                                           f"that espeak-ng has not: {theirs_pauses}")

    def test_every_mark_in_order_where_espeak_ng_puts_it(self):
        dropped = 0
        for what, text, settings in CASES:
            names = re.findall(r'<mark name="([^"]*)"/>', text)
            if not names:
                continue
            with self.subTest(what):
                mine, report, theirs, events = self.pair(text, settings)
                rate = events["rate"]
                lead = dropped_start(mine, theirs, rate)
                self.assertEqual([m["name"] for m in report["marks"]], names)
                times = [m["frame"] / PLAYER_RATE for m in report["marks"]]
                self.assertEqual(times, sorted(times))
                self.assertLessEqual(times[-1], len(mine) / PLAYER_RATE)
                reported = {m["name"]: m["sample"] / rate - lead for m in events["marks"]}
                words = [(w["position"], w["sample"] / rate - lead) for w in events["words"]]
                wanted = []
                for name, place in word_after_marks(text):
                    if name in reported:
                        expected = reported[name]
                    else:
                        # Dropped by espeak-ng after a full stop: where
                        # espeak-ng says the word after it starts.
                        dropped += 1
                        later = [t for p, t in words if p >= place]
                        expected = later[0] if later else len(mine) / PLAYER_RATE
                    # What espeak-ng puts in its first zeros is at the start.
                    wanted.append(max(expected, 0.0))
                # A mark is heard with its word's first sound, not at the
                # pause espeak-ng puts the word's event before: anywhere from
                # that event to the first sound in espeak-ng's own audio
                # (the module's, at its own level, may rise above silence a
                # little sooner).
                heard = heard_at(wanted, theirs, rate, lead)
                for (name, _), at, event, sound in zip(word_after_marks(text), times, wanted, heard):
                    self.assertTrue(event - 0.003 <= at <= sound + 0.003,
                                    f"mark {name} at {at:.4f} s, espeak-ng's event at {event:.4f} s "
                                    f"and its sound at {sound:.4f} s")
        self.assertGreater(dropped, 0, "no case had a mark espeak-ng drops")

    def test_a_message_over_five_minutes_is_cut_where_a_sentence_starts(self):
        text = marked(" ".join([PARAGRAPH] * 18), 5, True)
        mine, report, theirs, events = self.pair(text, {"rate": "0"})
        rate = events["rate"]
        self.assertGreater(len(theirs) / rate, 300)
        # Cut at its first pause, then after five minutes more.
        self.assertEqual(report["parts"], 3)
        self.assertTrue(report["last"])
        self.assert_cut_in_pauses(mine, report, text)
        first = sum(report["part_frames"][:2])
        self.assertGreaterEqual(report["part_frames"][1], 300 * PLAYER_RATE)
        # In the pause before a sentence, and the parts together are the
        # message: as long as espeak-ng's, no pause of their own.
        before_cut = mine[first - int(MIN_PAUSE * PLAYER_RATE):first]
        self.assertLess(np.max(np.abs(before_cut)), 0.02 * np.sqrt(np.mean(mine * mine)))
        expected = len(theirs) / rate
        self.assertLessEqual(abs(len(mine) / PLAYER_RATE - expected), 0.03 * expected)
        self.assertLessEqual(len(pauses(mine, PLAYER_RATE)), len(pauses(theirs, rate)))
        names = re.findall(r'<mark name="([^"]*)"/>', text)
        self.assertEqual([m["name"] for m in report["marks"]], names)

    def test_voices_are_espeak_ngs_each_plain_and_with_every_variant(self):
        listed = subprocess.run([SYNTH_DUMP, os.devnull, "voices"], capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=TIMEOUT, check=True)
        rows = [line.split("\t") for line in listed.stdout.decode().splitlines()]

        def espeak_ng(option: str) -> list[tuple[str, str]]:
            """(name, language) from the espeak-ng command's own list."""
            out = subprocess.run(["espeak-ng", option], capture_output=True,
                                 timeout=TIMEOUT, check=True).stdout.decode()
            return [(line.split()[3], line.split()[1].lower()) for line in out.splitlines()[1:]]

        voices = espeak_ng("--voices")
        variants = sorted(name for name, _ in espeak_ng("--voices=variant"))
        # The command writes spaces in names as underscores.
        plain = [(n.replace(" ", "_"), lang.lower()) for n, lang, v in rows if v == "none"]
        self.assertEqual(sorted(plain), sorted(voices))
        self.assertEqual(len(rows), len(voices) * (len(variants) + 1))
        british = [(n, v) for n, lang, v in rows if lang == "en-GB" and v != "none"]
        self.assertEqual(sorted(v.replace(" ", "_") for _, v in british), variants)
        self.assertTrue(all(n == f"English (Great Britain)+{v}" for n, v in british))
        # A variant chosen by its name is heard: "Auntie" is espeak-ng's
        # file "aunty".
        text = ssml("A voice with a variant.")
        plain_audio, _ = module(text, {}, self.folder.name)
        auntie, _ = module(text, {"synthesis_voice": "English (Great Britain)+Auntie"},
                           self.folder.name)
        male2, _ = module(text, {"voice": "male2"}, self.folder.name)
        by_name, _ = module(text, {"synthesis_voice": "English (Great Britain)"}, self.folder.name)
        self.assertFalse(np.array_equal(plain_audio[:len(auntie)], auntie[:len(plain_audio)]))
        self.assertFalse(np.array_equal(plain_audio[:len(male2)], male2[:len(plain_audio)]))
        self.assertTrue(np.array_equal(plain_audio, by_name), "male1 is not the plain voice")

    def test_loudness_of_speech_dispatchers_espeak_ng_module_without_clipping(self):
        mine_all, theirs_all = [], []
        for what, text, settings in CASES:
            with self.subTest(what):
                mine, report = module(text, settings, self.folder.name)
                theirs, _ = reference(text, espeak_values(settings), self.folder.name)
                raw = report["raw"]
                clipped = int(np.count_nonzero((raw >= FULL_SCALE) | (raw <= -FULL_SCALE)))
                self.assertEqual(clipped, 0, "clipped samples")
                mine_all.append(mine)
                theirs_all.append(theirs)
        mine_db = rms_db(np.concatenate(mine_all))
        theirs_db = rms_db(np.concatenate(theirs_all))
        print(f"\nloudness: module {mine_db:.2f} dBFS RMS, espeak-ng module's settings "
              f"{theirs_db:.2f} dBFS RMS")
        self.assertLessEqual(abs(mine_db - theirs_db), 2.0)


if __name__ == "__main__":
    unittest.main()
