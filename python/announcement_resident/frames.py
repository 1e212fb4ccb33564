"""Control frames as the player reads them.

A frame is a 16-byte header of four unsigned 32-bit little-endian fields
(magic "KSTA", type, clip id, payload length); a Load is followed by its clip:
s16le stereo PCM at 48 kHz, left sample first.
"""

from __future__ import annotations

import struct
import sys
from typing import TYPE_CHECKING, Any, Protocol, Union, cast

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer


class ArrayBuffer(Protocol):
    """An array that exports its memory as a buffer, as numpy's arrays do (the
    buffer types of Python 3.11's type checkers do not name them)."""

    @property
    def __array_interface__(self) -> dict[str, Any]: ...


# What a clip can be handed in as.
Pcm = Union["ReadableBuffer", ArrayBuffer]

PROTOCOL_ID = "kestrune-resident-pcm-v1"

MAGIC = b"KSTA"
LOAD, PLAY, STOP, QUIT = 1, 2, 3, 4
SAMPLE_RATE = 48000
CHANNELS = 2
FRAME_BYTES = 4
MAX_LOAD_BYTES = 64 * 1024 * 1024
MAX_CLIP_FRAMES = MAX_LOAD_BYTES // FRAME_BYTES  # 349.5 s
MAX_ID = 0xFFFFFFFF

# magic, type, clip id, payload length
HEADER = struct.Struct("<4sIII")

# Buffer formats (struct syntax) that hold bytes as they are, and ones that
# hold 16-bit signed samples, with their byte order.
_BYTE_FORMATS = {"B", "b", "c", "@B", "@b", "@c", "=B", "=b"}
_NATIVE_SAMPLE_FORMATS = {"h", "@h", "=h"}
_SAMPLE_FORMATS = {
    **{f: sys.byteorder == "big" for f in _NATIVE_SAMPLE_FORMATS},
    "<h": False,
    ">h": True,
    "!h": True,
}


def check_id(id: int) -> None:
    """Refuses an id that does not fit the header's unsigned 32 bits."""
    if isinstance(id, bool) or not isinstance(id, int):
        raise TypeError(f"a clip id is an int, not {type(id).__name__}")
    if not 0 <= id <= MAX_ID:
        raise ValueError(f"clip id {id} is outside 0..{MAX_ID}")


def header(type: int, id: int, length: int) -> bytes:
    """The 16 header bytes, little-endian whatever this machine's byte order."""
    check_id(id)
    return HEADER.pack(MAGIC, type, id, length)


def load_size_problem(nbytes: int) -> str | None:
    """Why a Load of `nbytes` would be refused (the player ends the control
    channel on such a frame), or None when it is fine."""
    if nbytes == 0:
        return "an empty clip"
    if nbytes % FRAME_BYTES:
        return f"a clip of {nbytes} bytes is not whole frames of {FRAME_BYTES} bytes"
    if nbytes > MAX_LOAD_BYTES:
        return (f"a clip of {nbytes // FRAME_BYTES} frames is longer than the player "
                f"takes ({MAX_CLIP_FRAMES} frames, 349.5 s)")
    return None


def pcm_bytes(pcm: Pcm) -> memoryview:
    """The clip as s16le bytes, ready to send.

    `pcm` is s16le bytes (bytes, bytearray, a byte memoryview) or 16-bit
    signed samples in any buffer (array('h'), a numpy int16 array of shape
    (frames,) interleaved or (frames, 2)), in this machine's byte order unless
    the buffer says otherwise. Raises TypeError for other sample types and
    ValueError for a clip the player would refuse. No copy unless the samples
    are big-endian or not contiguous.
    """
    view = memoryview(cast("ReadableBuffer", pcm))
    swap = False
    if view.format in _SAMPLE_FORMATS:
        swap = _SAMPLE_FORMATS[view.format]
        if view.ndim == 2 and view.shape is not None and view.shape[1] != CHANNELS:
            raise ValueError(f"samples in {view.shape[1]} columns; a clip has "
                             f"{CHANNELS} (left, right)")
    elif view.format not in _BYTE_FORMATS or view.itemsize != 1:
        raise TypeError(f"PCM must be s16le bytes or 16-bit signed samples, not "
                        f"buffer format {view.format!r}")
    if view.ndim > 2 or (view.ndim == 2 and view.format not in _SAMPLE_FORMATS):
        raise ValueError(f"a clip is one row of bytes or samples, not {view.ndim} dimensions")
    if problem := load_size_problem(view.nbytes):
        raise ValueError(problem)
    if swap:
        data = bytearray(view.tobytes())
        data[0::2], data[1::2] = data[1::2], data[0::2]
        return memoryview(data)
    if not view.c_contiguous:
        return memoryview(view.tobytes())
    return view.cast("B")


def load(id: int, pcm: Pcm) -> tuple[bytes, memoryview]:
    """A Load frame: its header and its payload."""
    payload = pcm_bytes(pcm)
    return header(LOAD, id, payload.nbytes), payload


def command(type: int, id: int) -> bytes:
    """A Play, Stop or Quit frame."""
    return header(type, id, 0)
