#!/usr/bin/env python3
"""Writes the seed corpus: short, valid frame sequences that reach every
command and the edges of the protocol. Seeds are named seed-*; inputs that
once broke the program are kept beside them under other names, so running
this again replaces the seeds and leaves those alone.

    fuzz/make_seeds.py
"""

import struct
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus"
LOAD, PLAY, STOP, QUIT = 1, 2, 3, 4


def frame(kind, id=0, payload=b"", length=None, magic=b"KSTA"):
    size = len(payload) if length is None else length
    return magic + struct.pack("<III", kind, id, size) + payload


def clip(frames, first=1):
    """Distinct, non-silent frames: left counts up, right is its negation."""
    out = bytearray()
    for k in range(frames):
        v = (first + k) % 32767 + 1
        out += struct.pack("<hh", v, -v)
    return bytes(out)


def loud(frames):
    """Full-scale samples, where the fade's truncation shows."""
    return struct.pack("<hh", -32768, 32767) * frames


def load(id, pcm):
    return frame(LOAD, id, pcm)


def play(id):
    return frame(PLAY, id)


def stop(id):
    return frame(STOP, id)


def quit(length=0):
    return frame(QUIT, 0, length=length)


READER = {
    "load-play": [load(7, clip(3)), play(7)],
    "reload-then-play-old-and-new": [load(5, clip(2)), load(6, clip(4)), play(5), play(6)],
    "play-without-load": [play(3)],
    "busy-invalid-stop": [load(1, clip(5)), play(1), load(2, clip(1)), play(1), stop(9), stop(1)],
    "clip-under-id-0": [load(0, clip(2)), play(0), stop(0)],
    "stop-0-while-idle": [stop(0), load(4, clip(1)), play(4)],
    "largest-id": [load(0xFFFFFFFF, clip(1)), play(0xFFFFFFFF)],
    "quit-then-bytes": [load(1, clip(1)), quit(8), play(1), b"trailing"],
    "wrong-magic": [frame(PLAY, 1, magic=b"KSTB")],
    "type-5": [frame(5, 1)],
    "load-length-6": [frame(LOAD, 1, b"\0" * 6)],
    "play-with-payload": [frame(PLAY, 1, b"\0" * 4)],
    "cut-header": [load(1, clip(1)), frame(PLAY, 1)[:7]],
    "cut-payload": [frame(LOAD, 1, clip(4)[:9], length=16)],
    "long-load-cut": [frame(LOAD, 1, clip(2), length=200 << 10)],
}


# The playback target's input: four bytes for the fake stream, then records.
# A frame record is a schedule byte and the frame: it reaches the reader after
# that many of the loop's waits, at a wait or (AT_WRITE) at the next write.
# Control records change the stream where the frame before them arrived.
AT_WRITE = 0x10
(FAIL_WRITE, FAIL_WAIT, FAIL_TIMING, STALL, STEP, PAUSE, RESUME, LAG, MARGIN, STOP_READING,
 READ_AGAIN) = range(0xF0, 0xFB)


def stream(delay=0, margin=48, lag=0, step=480):
    """Delay from read to played and splice margin in frames, timing answers
    `lag` half-milliseconds late, the clock's step per wait in frames."""
    return bytes([delay // 400, margin // 8, lag, step_byte(step)])


def step_byte(frames):
    """The byte whose step (16 + n * 465 / 255 frames) comes nearest."""
    return min(range(256), key=lambda n: abs(16 + n * 465 // 255 - frames))


def steps(*records):
    """(waits, frame) pairs, with AT_WRITE or'ed into waits for a write;
    bytes objects pass as they are (control records)."""
    out = b""
    for r in records:
        out += r if isinstance(r, bytes) else bytes([r[0]]) + r[1]
    return out


def control(kind, argument=None):
    return bytes([kind] if argument is None else [kind, argument])


NOTHING = stop(99)  # a frame that changes nothing, for a control to follow

PLAYBACK = {
    "multi-block-clip": stream(delay=1600) + steps((0, load(1, clip(1000))), (0, play(1))),
    "stop-mid-clip": stream(delay=800, step=100) + steps((0, load(2, loud(1800))), (0, play(2)),
                                                         (4, stop(2))),
    "stop-before-first-fill": stream() + steps((0, load(3, loud(600))), (0, play(3)), (0, stop(3))),
    "stop-with-100-left": stream(step=100) + steps((0, load(4, loud(1000))), (0, play(4)), (6, stop(4))),
    "stop-into-the-queued-tail": stream(delay=800, step=100) + steps((0, load(5, loud(700))), (0, play(5)),
                                                                     (3, stop(5))),
    "stop-while-its-timing-lags": stream(step=200, lag=40) + steps((0, load(6, loud(1800))), (0, play(6)),
                                                                   (2, stop(6))),
    "stop-margin-past-written": stream(margin=2040, step=100) + steps((0, load(7, loud(1800))),
                                                                      (0, play(7)), (2, stop(7))),
    "stop-after-last-frame-read": stream(delay=2000) + steps((0, load(8, clip(600))), (0, play(8)),
                                                             (6, stop(8))),
    "play-and-stop-amid-writes": stream(step=400) + steps((0, load(9, loud(1800))), (AT_WRITE | 1, play(9)),
                                                          (AT_WRITE | 1, stop(9))),
    "one-frame-and-480": stream() + steps((0, load(10, clip(1))), (0, play(10)), (6, load(11, clip(480))),
                                          (0, play(11))),
    "busy-and-invalid-while-ending": stream(delay=2000) + steps((0, load(12, clip(481))), (0, play(12)),
                                                                (2, load(13, clip(2))), (0, play(12)),
                                                                (1, play(13)), (3, stop(12))),
    "quit-while-playing": stream() + steps((0, load(14, clip(1800))), (0, play(14)), (1, quit())),
    "quit-while-ending": stream(delay=4000) + steps((0, load(15, clip(10))), (0, play(15)), (2, quit())),
    "end-of-input-while-ending": stream(delay=4000) + steps((0, load(16, clip(10))), (0, play(16)),
                                                            (2, frame(PLAY, 1)[:5])),
    "stop-and-quit-while-ending": stream(delay=4000) + steps((0, load(17, clip(10))), (0, play(17)),
                                                             (2, stop(17)), (0, quit())),
    "timing-fails": stream() + control(FAIL_TIMING) + steps((0, load(18, clip(3))), (0, play(18))),
    "delay-above-2s": stream(delay=96400) + steps((0, load(19, clip(3))), (0, play(19))),
    "delay-of-2s": stream(delay=96000) + steps((0, load(20, clip(3))), (0, play(20))),
    "write-fails-mid-clip": stream(step=200) + steps((0, load(21, clip(1800))), (0, play(21)),
                                                     (3, NOTHING)) + control(FAIL_WRITE),
    "wait-fails-mid-clip": stream(step=200) + steps((0, load(22, clip(1800))), (0, play(22)),
                                                    (3, NOTHING)) + control(FAIL_WAIT),
    "stall-mid-clip": stream(step=200) + steps((0, load(23, clip(1800))), (0, play(23)),
                                               (2, NOTHING)) + control(STALL, 100),
    "stream-stops-playing": stream(step=480) + steps((0, load(24, clip(500))), (0, play(24)),
                                                     (0, NOTHING)) + control(PAUSE),
    "stream-pauses-and-resumes": stream(step=300) + steps((0, load(25, clip(1800))), (0, play(25)),
                                                          (1, NOTHING)) + control(PAUSE)
                                 + steps((15, NOTHING)) + control(RESUME),
    "clip-under-id-0": stream() + steps((0, load(0, clip(5))), (0, play(0)), (2, load(26, clip(5))),
                                        (0, play(26))),
    "sink-suspended-while-ending": stream(delay=800) + steps((0, load(27, clip(500))), (0, play(27)),
                                                             (1, NOTHING)) + control(STOP_READING),
    "sink-suspended-and-resumed": stream(step=300) + steps((0, load(28, clip(1800))), (0, play(28)),
                                                           (1, NOTHING)) + control(STOP_READING)
                                  + steps((15, NOTHING)) + control(READ_AGAIN),
    "sink-suspended-while-idle": stream() + steps((0, NOTHING)) + control(STOP_READING)
                                 + steps((AT_WRITE | 2, load(29, clip(5))), (AT_WRITE, play(29))),
}


def write(folder, name, data):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"seed-{name}").write_bytes(data)


def main():
    for name, frames in READER.items():
        write(CORPUS / "reader", name, b"".join(frames))
    for name, data in PLAYBACK.items():
        write(CORPUS / "playback", name, data)


if __name__ == "__main__":
    main()
