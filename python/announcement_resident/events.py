"""The player's answers and what a host's next() can find.

Every answer is one JSON object per line on the player's standard output,
{"event":NAME,"id":N,"frames":N}. A line that is anything else is handed to
the caller as Malformed with the reason, never guessed at.
"""

from __future__ import annotations

import enum
import json
import signal
from dataclasses import dataclass, field
from typing import Any, Union

MAX_LINE_BYTES = 64 * 1024
MAX_STDERR_BYTES = 64 * 1024
_MAX_FRAMES = 2**64 - 1  # the player's size type


class EventType(enum.StrEnum):
    READY = "ready"
    LOADED = "loaded"
    BUSY = "busy"
    INVALID = "invalid"
    COMPLETED = "completed"


@dataclass(frozen=True)
class Event:
    type: EventType
    id: int
    frames: int
    at: float = 0.0  # time.monotonic() when the line was read

    def describe(self) -> str:
        return f"event {self.type} id={self.id} frames={self.frames}"


@dataclass(frozen=True)
class Timeout:
    """Nothing arrived in time."""

    def describe(self) -> str:
        return "no event in time"


@dataclass(frozen=True)
class Malformed:
    """A line on the player's output that is not an event; reading goes on."""

    line: bytes
    why: str

    def describe(self) -> str:
        text = self.line.split(b"\n", 1)[0].decode(errors="replace")
        if len(text) > 80:
            text = text[:80] + "..."
        return f"malformed line ({self.why}): {text}"


@dataclass(frozen=True)
class PlayerExit:
    """How the player ended."""

    returncode: int  # negative: the signal that ended it
    stderr_text: str = ""  # everything it wrote there (the last 64 KiB)

    @property
    def stderr_line(self) -> str:
        """The last non-empty line of stderr_text, e.g. "TTS output open: ..."."""
        lines = self.stderr_text.rstrip("\r\n").rsplit("\n", 1)
        return lines[-1]

    def describe(self) -> str:
        """E.g. "exit status 1: TTS output open: Connection refused"."""
        if self.returncode < 0:
            number = -self.returncode
            try:
                name = signal.Signals(number).name
            except ValueError:
                name = "?"
            status = f"killed by signal {number} ({name})"
        else:
            status = f"exit status {self.returncode}"
        line = self.stderr_line
        return f"{status}: {line}" if line else status


@dataclass(frozen=True)
class Ended:
    """The player has ended and every line has been handed out; repeated on
    every later next()."""

    exit: PlayerExit

    def describe(self) -> str:
        return f"player ended with {self.exit.describe()}"


Outcome = Union[Event, Timeout, Malformed, Ended]


class _Refused(ValueError):
    pass


def _no_constants(name: str) -> Any:
    raise _Refused(f"{name} is not JSON")


def _unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise _Refused("a key appears twice")
    return dict(pairs)


def _is_uint(value: object, largest: int) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= largest


def parse_event_line(line: bytes, at: float = 0.0) -> Event | Malformed:
    """Parses one line (without its newline). The line must be a JSON object
    with exactly the keys "event" (one of the five names), "id" (an unsigned
    32-bit integer) and "frames" (an unsigned integer)."""
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError:
        return Malformed(line, "not UTF-8")
    try:
        j = json.loads(text, object_pairs_hook=_unique_keys, parse_constant=_no_constants)
    except _Refused as refused:
        return Malformed(line, str(refused))
    except (ValueError, RecursionError):
        return Malformed(line, "not JSON")
    if not isinstance(j, dict):
        return Malformed(line, "not a JSON object")
    if set(j) != {"event", "id", "frames"}:
        return Malformed(line, "keys other than exactly event, id and frames")
    name, id, frames = j["event"], j["id"], j["frames"]
    if not isinstance(name, str):
        return Malformed(line, "event is not a string")
    if not _is_uint(id, 0xFFFFFFFF):
        return Malformed(line, "id is not an unsigned 32-bit integer")
    if not _is_uint(frames, _MAX_FRAMES):
        return Malformed(line, "frames is not an unsigned integer")
    try:
        type = EventType(name)
    except ValueError:
        return Malformed(line, f'unknown event "{name}"')
    return Event(type, id, frames, at)


@dataclass
class LineReader:
    """Turns the player's standard output, as it arrives in chunks, into
    outcomes in order: a line too long to be an event becomes Malformed
    without waiting for its end, and so does an unfinished last line."""

    pending: bytearray = field(default_factory=bytearray)

    def feed(self, data: bytes, at: float) -> list[Event | Malformed]:
        self.pending += data
        *lines, rest = self.pending.split(b"\n")
        out = [parse_event_line(bytes(line), at) for line in lines]
        self.pending = rest
        if len(rest) > MAX_LINE_BYTES:
            out.append(Malformed(bytes(rest[:200]), f"longer than {MAX_LINE_BYTES} bytes"))
            self.pending = bytearray()
        return out

    def end(self) -> list[Event | Malformed]:
        if not self.pending:
            return []
        last = Malformed(bytes(self.pending), "no newline at the end of output")
        self.pending = bytearray()
        return [last]


@dataclass
class StderrTail:
    """The last 64 KiB the player wrote on standard error."""

    data: bytearray = field(default_factory=bytearray)

    def feed(self, chunk: bytes) -> None:
        self.data += chunk
        del self.data[:-MAX_STDERR_BYTES]

    def text(self) -> str:
        return self.data.decode(errors="replace")
