"""Figures for the module's synthesis: loudness against speech-dispatcher's
espeak-ng module's settings, synthesis time, and the marks espeak-ng drops.

    /usr/bin/python3 speechd_module/tests/synth_bench.py

Uses the release build's synth_dump and espeak_reference (or SYNTH_DUMP and
ESPEAK_REFERENCE). Prints; checks nothing (synth_test does).
"""

from __future__ import annotations

import json
import re
import statistics
import subprocess
import tempfile

import numpy as np

import synth_test as st

SENTENCE = st.ssml("The quick brown fox jumps over the lazy dog, while the farmer walks slowly home.")


def timing(text: str, runs: int = 15) -> tuple[float, float, float]:
    """Seconds of audio, the first synthesis (with the voice's loading) and
    the median of the rest, in ms."""
    args = [st.SYNTH_DUMP, "/dev/null", "speak", f"--repeat={runs}"]
    args += [f"{k}={v}" for k, v in st.DEFAULTS.items()]
    out = json.loads(subprocess.run(args, input=text.encode(), capture_output=True,
                                    timeout=st.TIMEOUT, check=True).stdout)
    ms = out["synthesis_ms"]
    return out["frames"] / st.PLAYER_RATE, ms[0], statistics.median(ms[1:])


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="synth_bench.") as folder:
        figures(folder)


def figures(folder: str) -> None:
    print("loudness, dBFS RMS (peak, clipped samples): module | espeak-ng at that module's volume")
    mine_all, theirs_all = [], []
    for what, text, settings in st.CASES:
        mine, report = st.module(text, settings, folder)
        theirs, _ = st.reference(text, st.espeak_values(settings), folder)
        raw = report["raw"]
        clipped = int(np.count_nonzero(np.abs(raw.astype(int)) >= 32767))
        full = int(np.count_nonzero(np.abs(np.round(theirs * 32768)) >= 32767))
        print(f"  {what:44s} {st.rms_db(mine):6.2f} ({np.max(np.abs(mine)):.3f}, {clipped})"
              f" | {st.rms_db(theirs):6.2f} ({np.max(np.abs(theirs)):.3f}, {full})")
        mine_all.append(mine)
        theirs_all.append(theirs)
    print(f"  {'all':44s} {st.rms_db(np.concatenate(mine_all)):6.2f}"
          f"        | {st.rms_db(np.concatenate(theirs_all)):6.2f}")

    print("synthesis, whole message to the player's format: first / median ms")
    for what, text in [("one word", st.ssml("Hello")), ("a sentence", SENTENCE),
                       ("a paragraph", st.ssml(st.PARAGRAPH))]:
        seconds, first, median = timing(text)
        print(f"  {what:12s} {seconds:6.2f} s of audio: {first:6.1f} / {median:6.2f} ms")

    print("marks espeak-ng drops, placed at the word after them (error against its word event)")
    for what, text, settings in st.CASES:
        names = re.findall(r'<mark name="([^"]*)"/>', text)
        if not names:
            continue
        mine, report = st.module(text, settings, folder)
        theirs, events = st.reference(text, st.espeak_values(settings), folder)
        rate = events["rate"]
        shift = st.dropped_start(mine, theirs, rate)
        reported = {m["name"] for m in events["marks"]}
        errors = []
        for (name, place), m in zip(st.word_after_marks(text), report["marks"]):
            if name in reported:
                continue
            later = [w["sample"] / rate - shift for w in events["words"] if w["position"] >= place]
            if later:
                errors.append(abs(m["frame"] / st.PLAYER_RATE - max(later[0], 0.0)) * 1000)
        print(f"  {what:44s} {len(names):3d} marks, {len(names) - len(reported):2d} dropped"
              + (f", largest error {max(errors):.2f} ms" if errors else ""))


if __name__ == "__main__":
    main()
