"""Clips to play, and finding a clip in a recording of the sink.

The audio is s16le stereo at 48 kHz throughout. analyze() is the clip
matcher; client/testing/clip_match.cpp follows the same rule, and both
pass the cases in cases.json.
"""

from __future__ import annotations

import array
import struct
import sys
from dataclasses import dataclass, field

from announcement_resident.frames import CHANNELS, FRAME_BYTES, SAMPLE_RATE  # noqa: F401 - re-exported

# s16le stereo at 48 kHz, as the Python client states it
RATE = SAMPLE_RATE
SILENT_FRAME = bytes(FRAME_BYTES)

# A counter clip encodes n = start + k in frame k: left is the low 16 bits,
# right the high 16 bits xor _HIGH_XOR, both as int16. n never repeats within a
# clip, and the only n that maps to a silent (0, 0) frame is SILENT_N.
_HIGH_XOR = 0x5555
SILENT_N = _HIGH_XOR << 16


def counter_clip(frames: int, start: int = 1) -> bytes:
    """s16le stereo PCM whose every frame is distinct and never silent."""
    end = start + frames
    if start < 0 or end > 1 << 32:
        raise ValueError("counter range must stay within 32 bits")
    if start <= SILENT_N < end:
        raise ValueError("counter range would contain a silent frame")
    a = array.array("H", bytes(frames * FRAME_BYTES))
    for k in range(frames):
        n = start + k
        a[2 * k] = n & 0xFFFF
        a[2 * k + 1] = (n >> 16) ^ _HIGH_XOR
    if sys.byteorder == "big":
        a.byteswap()
    return a.tobytes()


def decode_counter(pcm: bytes) -> list[int | None]:
    """Counter value of every frame; None for silent (0, 0) frames."""
    a = array.array("H", pcm[:len(pcm) - len(pcm) % FRAME_BYTES])
    if sys.byteorder == "big":
        a.byteswap()
    it = iter(a)
    return [None if (lo | hi) == 0 else lo | ((hi ^ _HIGH_XOR) << 16) for lo, hi in zip(it, it)]


def constant_clip(frames: int, level, right=None) -> bytes:
    """s16le stereo PCM holding `level` on the left and `right` (default: level)
    on the right channel in every frame."""
    return struct.pack("<hh", level, level if right is None else right) * frames


def clip_frames(pcm: bytes) -> int:
    return len(pcm) // FRAME_BYTES


# --------------------------------------------------------------------------
# The clip matcher

# A clip is recognised by windows of this many frames: every window that
# occurs once in the clip and is not all silence marks a place in it.
WINDOW = 8


@dataclass
class ClipReport:
    """What became of a clip: where it was found and what of it went missing."""

    clip_frames: int
    found: int = 0                 # clip frames that arrived, in order
    first_pos: int | None = None   # recording frame of the first one found
    last_pos: int | None = None    # recording frame of the last one found
    head_missing: int = 0          # clip frames missing before the first found
    tail_missing: int = 0          # clip frames missing after the last found
    drops: list[tuple[int, int]] = field(default_factory=list)  # (clip frame, length) skipped mid-clip
    gaps: list[tuple[int, int]] = field(default_factory=list)   # (recording frame, length) of silence mid-clip
    wrong: int = 0                 # frames that are not the clip's: always a failure

    @property
    def ok(self) -> bool:
        """Something arrived, and all of it was the right frames in order."""
        return self.found > 0 and not self.wrong

    @property
    def dropped(self) -> int:
        return sum(n for _, n in self.drops)

    @property
    def silent(self) -> int:
        """Frames of silence the server put into the clip."""
        return sum(n for _, n in self.gaps)

    @property
    def complete(self) -> bool:
        """Every clip frame arrived, in order, with nothing in between."""
        return self.found == self.clip_frames and not self.gaps and not self.wrong

    def summary(self) -> str:
        return (f"found {self.found}/{self.clip_frames} frames, head missing {self.head_missing}, "
                f"tail missing {self.tail_missing}, {len(self.drops)} dropped stretches "
                f"({self.dropped} frames) {self.drops[:8]}, {len(self.gaps)} silent gaps "
                f"{self.gaps[:8]}, {self.wrong} wrong frames")


def mend_half_frames(recording: bytes, clip: bytes) -> bytes:
    """The recording with every frame that holds one channel of a clip frame
    and silence in the other turned into silence: (0, R) or (L, 0) with R
    or L a value the clip has in that channel."""
    fb = FRAME_BYTES
    n = len(clip) // fb
    frames = {clip[k * fb:(k + 1) * fb] for k in range(n)}
    lefts = {clip[k * fb:k * fb + 2] for k in range(n)}
    rights = {clip[k * fb + 2:(k + 1) * fb] for k in range(n)}
    zero = b"\0\0"
    out = bytearray(recording[:len(recording) - len(recording) % fb])
    for p in range(0, len(out), fb):
        f = bytes(out[p:p + fb])
        left, right = f[:2], f[2:]
        if f in frames or (left == zero) == (right == zero):
            continue
        if (left == zero and right in rights) or (right == zero and left in lefts):
            out[p:p + fb] = SILENT_FRAME
    return bytes(out)


def analyze(recording: bytes, clip: bytes, start: int = 0, end: int | None = None,
            half_frames_lost: bool = False) -> ClipReport:
    """Finds `clip` in recording frames [start, end) and reports what became
    of it; positions count from the recording's frame 0.

    The clip begins at the first of its windows found (WINDOW frames that
    occur once in it), reaching back over frames before it that match too.
    From there every frame must be the clip's next one. Where the recording
    falls out of step, the clip picks up again at its next window found at
    or after the frame expected: clip frames passed over are a drop, silent
    frames in between a gap, any other frame in between is wrong. With no
    such window further on the clip's tail is missing. After the clip's end,
    each frame that begins one of its windows again is wrong too (the clip,
    or part of it, played twice).

    half_frames_lost: the server may lose one channel of a frame (PipeWire):
    frames holding one channel of a clip frame and silence in the other are
    taken for silence first.
    """
    fb = FRAME_BYTES
    n = len(clip) // fb
    total = len(recording) // fb
    end = total if end is None else min(end, total)
    rec = recording[start * fb:end * fb]
    if half_frames_lost:
        rec = mend_half_frames(rec, clip)
    total = len(rec) // fb
    report = ClipReport(clip_frames=n)

    anchors: dict[bytes, int | None] = {}  # window -> its clip frame; None: not unique
    silent_window = bytes(WINDOW * fb)
    for k in range(n - WINDOW + 1):
        w = clip[k * fb:(k + WINDOW) * fb]
        if w != silent_window:
            anchors[w] = None if w in anchors else k

    def anchor(p: int) -> int | None:
        if p + WINDOW > total:
            return None
        return anchors.get(rec[p * fb:(p + WINDOW) * fb])

    p = next((q for q in range(total - WINDOW + 1) if anchor(q) is not None), None)
    if p is None:
        report.head_missing = n
        return report
    i = anchor(p)
    while p > 0 and i > 0 and rec[(p - 1) * fb:p * fb] == clip[(i - 1) * fb:i * fb]:
        p, i = p - 1, i - 1
    report.first_pos = start + p
    report.head_missing = i

    while p < total and i < n:
        same = _common_frames(rec, p, clip, i, min(total - p, n - i))
        if same:
            report.found += same
            p, i = p + same, i + same
            report.last_pos = start + p - 1
            continue
        # Out of step: the clip picks up again at its next window from frame i on.
        q = p
        while q < total and ((j := anchor(q)) is None or j < i):
            q += 1
        if q >= total:
            break
        silent = sum(1 for r in range(p, q) if rec[r * fb:(r + 1) * fb] == SILENT_FRAME)
        if silent:
            report.gaps.append((start + p, silent))
        report.wrong += q - p - silent
        if j > i:
            report.drops.append((i, j - i))
        p, i = q, j
    report.tail_missing = n - i
    report.wrong += sum(1 for q in range(p, total) if anchor(q) is not None)
    return report


def _common_frames(a: bytes, p: int, b: bytes, i: int, limit: int) -> int:
    """How many frames a[p...] and b[i...] have in common from the start,
    up to limit (compared in halving chunks, not frame by frame)."""
    fb = FRAME_BYTES
    same = 0
    chunk = limit
    while chunk:
        chunk = min(chunk, limit - same)
        if a[(p + same) * fb:(p + same + chunk) * fb] == b[(i + same) * fb:(i + same + chunk) * fb]:
            same += chunk
            if same == limit:
                break
        else:
            chunk //= 2
    return same
