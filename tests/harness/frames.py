"""The control frames a host writes to the player's standard input."""

from __future__ import annotations

import struct

MAGIC = b"KSTA"
LOAD, PLAY, STOP, QUIT = 1, 2, 3, 4
_HEADER = struct.Struct("<4sIII")


def frame(kind: int, id: int = 0, payload: bytes = b"", length: int | None = None) -> bytes:
    """A raw control frame; `length` overrides the header's length field."""
    return _HEADER.pack(MAGIC, kind, id, len(payload) if length is None else length) + payload


def load(id: int, pcm: bytes) -> bytes:
    return frame(LOAD, id, pcm)


def play(id: int) -> bytes:
    return frame(PLAY, id)


def stop(id: int) -> bytes:
    return frame(STOP, id)


def quit() -> bytes:  # noqa: A001 - mirrors the frame's name
    return frame(QUIT)
