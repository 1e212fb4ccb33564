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


def steps(*pairs):
    return b"".join(bytes([wait]) + f for wait, f in pairs)


# Latency byte n: n * 8 ms (+ n % 7 us); 255 fails the query.
PLAYBACK = {
    "multi-block-clip": bytes([3]) + steps((0, load(1, clip(1000))), (0, play(1))),
    "stop-mid-clip": bytes([3]) + steps((0, load(2, loud(1500))), (0, play(2)), (1, stop(2))),
    "stop-before-first-fill": bytes([1]) + steps((0, load(3, loud(600))), (0, play(3)), (0, stop(3))),
    "stop-with-100-left": bytes([2]) + steps((0, load(4, loud(580))), (0, play(4)), (0, stop(4))),
    "one-frame-and-480": bytes([0]) + steps((0, load(5, clip(1))), (0, play(5)), (6, load(6, clip(480))),
                                            (0, play(6))),
    "busy-and-invalid-while-draining": bytes([5]) + steps((0, load(7, clip(481))), (0, play(7)),
                                                          (2, load(8, clip(2))), (0, play(7)),
                                                          (1, play(8)), (3, stop(7))),
    "quit-while-playing": bytes([3]) + steps((0, load(9, clip(2000))), (0, play(9)), (1, quit())),
    "quit-while-draining": bytes([10]) + steps((0, load(10, clip(10))), (0, play(10)), (2, quit())),
    "end-of-input-while-draining": bytes([10]) + steps((0, load(11, clip(10))), (0, play(11)),
                                                        (2, frame(PLAY, 1)[:5])),
    "latency-query-fails": bytes([255]) + steps((0, load(12, clip(3))), (0, play(12))),
    "latency-above-2s": bytes([250]) + steps((0, load(13, clip(3))), (0, play(13))),
    "longest-drain": bytes([249]) + steps((0, load(14, clip(3))), (0, play(14))),
    "write-fails-mid-clip": bytes([3]) + steps((0, load(15, clip(1500))), (0, play(15))) + bytes([255]),
    "clip-under-id-0": bytes([3]) + steps((0, load(0, clip(5))), (0, play(0)), (2, load(16, clip(5))),
                                          (0, play(16))),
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
