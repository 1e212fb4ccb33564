"""The control frames a host writes to the player's standard input."""

from __future__ import annotations

# The wire constants are the Python client's (python/ is on the test path):
# one copy, so a test and a host cannot disagree on them.
from announcement_resident.frames import HEADER, LOAD, MAGIC, PLAY, QUIT, STOP

__all__ = ["LOAD", "MAGIC", "PLAY", "QUIT", "STOP", "frame", "load", "play", "quit", "stop"]


def frame(kind: int, id: int = 0, payload: bytes = b"", length: int | None = None) -> bytes:
    """A raw control frame; `length` overrides the header's length field."""
    return HEADER.pack(MAGIC, kind, id, len(payload) if length is None else length) + payload


def load(id: int, pcm: bytes) -> bytes:
    return frame(LOAD, id, pcm)


def play(id: int) -> bytes:
    return frame(PLAY, id)


def stop(id: int) -> bytes:
    return frame(STOP, id)


def quit() -> bytes:  # noqa: A001 - mirrors the frame's name
    return frame(QUIT)
