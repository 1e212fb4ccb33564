#!/usr/bin/python3
"""Speaks a sentence through announcement-resident.

    PYTHONPATH=python python/examples/speak.py [--player PATH] ["A sentence"]

espeak-ng speaks the sentence, sox converts it to 48 kHz stereo and
soundfile reads it; the player plays it and says when it has been heard.
Ctrl-C stops it early, with the player's 5 ms fade instead of a click.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy
import numpy.typing
import soundfile  # type: ignore[import]

from announcement_resident import Event, EventType, Outcome, Player, PlayerError, SAMPLE_RATE


def synthesize(sentence: str) -> numpy.typing.NDArray[numpy.int16]:
    """The sentence as s16 samples, shape (frames, 2), at 48 kHz."""
    with tempfile.TemporaryDirectory() as folder:
        spoken, converted = Path(folder, "spoken.wav"), Path(folder, "48k.wav")
        subprocess.run(["espeak-ng", "-w", str(spoken), "--", sentence], check=True)
        # No dither: the same sentence always gives the same samples.
        subprocess.run(["sox", "-D", str(spoken), "-b", "16", "-e", "signed-integer",
                        "-c", "2", "-r", str(SAMPLE_RATE), str(converted)], check=True)
        pcm, rate = soundfile.read(converted, dtype="int16", always_2d=True)
    assert rate == SAMPLE_RATE and pcm.shape[1] == 2, (rate, pcm.shape)
    return pcm  # type: ignore[no-any-return]


def expect(outcome: Outcome, type: EventType) -> Event:
    if not isinstance(outcome, Event) or outcome.type != type:
        raise PlayerError(f"expected {type}, got {outcome.describe()}")
    return outcome


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--player", default="announcement-resident",
                        help="the player binary (default: announcement-resident in PATH)")
    parser.add_argument("sentence", nargs="?", default="This announcement is spoken by espeak-ng "
                        "and played by the resident player.")
    args = parser.parse_args()

    pcm = synthesize(args.sentence)
    seconds = len(pcm) / SAMPLE_RATE
    try:
        with Player(args.player) as player:
            def say(what: str) -> None:
                print(f"+{time.monotonic() - player.started_at:.3f}s  {what}", flush=True)

            expect(player.next(5), EventType.READY)
            player.load(1, pcm)
            say(expect(player.next(5), EventType.LOADED).describe())
            player.play(1)
            try:
                say(f"playing {seconds:.2f} s (Ctrl-C stops it)")
                done = player.next(seconds + 5)
            except KeyboardInterrupt:
                player.stop(1)
                say("stopping")
                done = player.next(5)
            say(expect(done, EventType.COMPLETED).describe())
            player.quit()
            say(player.close().describe())
    except PlayerError as error:
        print(f"speak.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
