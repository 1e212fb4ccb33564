"""Replaying a screen reader's recorded SSIP session against speech-dispatcher,
and reading what reached the sink meanwhile.

A trace (see load_trace) is a list of requests, each with the milliseconds
the client waited after the previous one. Replayer connects one raw SSIP
client to speech-dispatcher's socket, sends each request at its time, reads
every reply and every event (700 INDEX MARK, 701 BEGIN, 702 END, 703 STOP,
704 PAUSE, 705 RESUME) with the time it arrived, and keeps what the requests
and the messages went through: Replay. The audio helpers work on the sink's
monitor recording with numpy (Debian's python3-numpy, like python3-speechd
only importable from /usr/bin/python3).

Used by replay_test.py and by the screen-reader phase of the benchmark.
"""

from __future__ import annotations

import os
import queue
import re
import socket
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from .server import REPO

# Orca's session; SSIP_TRACE names another trace of the same format.
TRACE = REPO / "speechd_module" / "tests" / "traces" / "screen-reader-ssip.txt"

EVENTS = {700: "mark", 701: "begin", 702: "end", 703: "stop", 704: "pause", 705: "resume"}
FINAL = ("end", "stop")
TAG_RE = re.compile(r"<[^>]*>")


@dataclass
class Request:
    index: int
    delay_ms: int  # after the previous request was sent
    line: str
    data: str | None = None  # a SPEAK's text

    @property
    def kind(self) -> str:
        words = self.line.split()
        if words[0] in ("SET", "GET") and len(words) > 1:
            # "SET self RATE 2" -> "SET RATE", "GET RATE" -> "GET RATE"
            return f"{words[0]} {words[2] if words[0] == 'SET' and len(words) > 2 else words[1]}"
        return words[0]


def trace_path() -> Path:
    return Path(os.environ.get("SSIP_TRACE") or TRACE)


def load_trace(path: Path | None = None) -> list[Request]:
    """`+MS REQUEST` lines after a `#` header; a SPEAK is followed by its
    text's lines and a line holding a single `.`."""
    lines = (path or trace_path()).read_text().split("\n")
    out: list[Request] = []
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if not line or line.startswith("#"):
            continue
        delay, _, request = line.partition(" ")
        if not delay.startswith("+"):
            raise ValueError(f"trace line {i}: {line!r}")
        req = Request(len(out), int(delay[1:]), request)
        if request == "SPEAK":
            text = []
            while lines[i] != ".":
                text.append(lines[i])
                i += 1
            i += 1
            req.data = "\n".join(text)
        out.append(req)
    return out


@dataclass
class Event:
    at: float
    kind: str  # mark, begin, end, stop, pause, resume
    msg_id: int
    mark: str | None = None


@dataclass
class Sent:
    request: Request
    sent_at: float
    reply_at: float | None = None
    code: int | None = None
    reply: list[str] = field(default_factory=list)
    msg_id: int | None = None  # a SPEAK's message

    @property
    def reply_ms(self) -> float | None:
        return None if self.reply_at is None else 1000 * (self.reply_at - self.sent_at)


@dataclass
class Message:
    """A SPEAK and the events speech-dispatcher sent for it."""
    sent: Sent
    events: list[Event]

    @property
    def msg_id(self) -> int:
        return self.sent.msg_id

    def first(self, kind: str) -> Event | None:
        return next((e for e in self.events if e.kind == kind), None)

    @property
    def final(self) -> Event | None:
        return next((e for e in self.events if e.kind in FINAL), None)

    def marks(self) -> list[Event]:
        return [e for e in self.events if e.kind == "mark"]


@dataclass
class Replay:
    sent: list[Sent]
    events: list[Event]
    started_at: float
    ended_at: float

    def messages(self) -> list[Message]:
        by_id: dict[int, list[Event]] = {}
        for e in self.events:
            by_id.setdefault(e.msg_id, []).append(e)
        return [Message(s, by_id.get(s.msg_id, [])) for s in self.sent if s.msg_id is not None]

    def cancels(self) -> list[Sent]:
        return [s for s in self.sent if s.request.line.split()[0] == "CANCEL"]


class ReplyTimeout(AssertionError):
    pass


class Replayer:
    """One SSIP connection to speech-dispatcher at `address` (its
    SPEECHD_ADDRESS, `unix_socket:PATH`)."""

    def __init__(self, address: str, timeout: float = 20.0):
        kind, _, path = address.partition(":")
        if kind != "unix_socket":
            raise ValueError(f"not a unix socket address: {address}")
        self.timeout = timeout
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.replies: queue.Queue[tuple[float, int, list[str]]] = queue.Queue()
        self.events: list[Event] = []
        self._cond = threading.Condition()
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        pending: list[str] = []
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            now = time.monotonic()
            if not chunk:
                with self._cond:
                    self._closed = True
                    self._cond.notify_all()
                self.replies.put((now, 0, ["connection closed"]))
                return
            buf += chunk
            while b"\r\n" in buf:
                raw, buf = buf.split(b"\r\n", 1)
                line = raw.decode(errors="replace")
                pending.append(line)
                if len(line) >= 4 and line[3] == "-":
                    continue
                code = int(line[:3]) if line[:3].isdigit() else 0
                block, pending = pending, []
                if code in EVENTS:
                    # 7NN-msg_id, 7NN-client_id, [700-mark,] 7NN TEXT
                    mark = block[2][4:] if code == 700 else None
                    with self._cond:
                        self.events.append(Event(now, EVENTS[code], int(block[0][4:]), mark))
                        self._cond.notify_all()
                else:
                    self.replies.put((now, code, [b[4:] for b in block]))

    def _reply(self, what: str) -> tuple[float, int, list[str]]:
        try:
            return self.replies.get(timeout=self.timeout)
        except queue.Empty:
            raise ReplyTimeout(f"no reply within {self.timeout:.0f} s to {what!r}") from None

    def send(self, req: Request) -> Sent:
        sent = Sent(req, time.monotonic())
        self.sock.sendall(req.line.encode() + b"\r\n")
        at, code, lines = self._reply(req.line)
        if req.data is not None and code == 230:
            # The text as one SSIP line, bare LFs and all (as Orca sends
            # it); a leading dot doubled, as SSIP escapes a line's.
            text = ".." + req.data[1:] if req.data.startswith(".") else req.data
            self.sock.sendall(text.encode() + b"\r\n.\r\n")
            at, code, lines = self._reply("the SPEAK's data")
            if code == 225 and lines and lines[0].isdigit():
                sent.msg_id = int(lines[0])
        sent.reply_at, sent.code, sent.reply = at, code, lines
        return sent

    def replay(self, requests: list[Request], pace=None) -> Replay:
        """Sends each request `delay_ms` after the previous one was sent (or
        at once, if the previous reply took longer). `pace(replayer,
        request, sent_so_far)`, when given, is asked before each request and
        may wait for something else instead (it returns True when it did)."""
        sent: list[Sent] = []
        started = time.monotonic()
        due = started
        for req in requests:
            if pace is not None and pace(self, req, sent):
                due = time.monotonic()
            else:
                due += req.delay_ms / 1000
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                else:
                    due = time.monotonic()
            sent.append(self.send(req))
        return Replay(sent, self.events, started, time.monotonic())

    def idle_pace(self, longer_than_ms: int = 1000, rest: float = 0.5):
        """A `pace` for replay() that shortens the client's idle stretches:
        a request due more than `longer_than_ms` after the one before is sent
        `rest` seconds after every message so far has ended, if that is
        sooner. Nothing is in flight then, so only the waiting is cut."""
        def pace(replayer, req: Request, sent: list[Sent]) -> bool:
            if not sent or req.delay_ms <= longer_than_ms:
                return False
            due = sent[-1].sent_at + req.delay_ms / 1000
            ids = {s.msg_id for s in sent if s.msg_id is not None}
            if replayer.wait_final(ids, max(0.0, due - time.monotonic())):
                due = min(due, time.monotonic() + rest)
            time.sleep(max(0.0, due - time.monotonic()))
            return True
        return pace

    def wait_final(self, msg_ids: set[int], timeout: float) -> bool:
        """Waits until every message of `msg_ids` has had its END or STOP."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                done = {e.msg_id for e in self.events if e.kind in FINAL}
                if msg_ids <= done:
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    return False
                self._cond.wait(left)

    def wait_event(self, msg_id: int, kinds: tuple[str, ...], timeout: float) -> Event | None:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for e in self.events:
                    if e.msg_id == msg_id and e.kind in kinds:
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    return None
                self._cond.wait(left)

    def close(self):
        try:
            self.sock.sendall(b"QUIT\r\n")
        except OSError:
            pass
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._reader.join(5)


# --- the audio at the sink

RATE = 48000
FULL_SCALE = 32768


def mono(pcm: bytes) -> np.ndarray:
    """The louder channel of each s16le stereo frame, as int32."""
    a = np.frombuffer(pcm, dtype="<i2").reshape(-1, 2).astype(np.int32)
    return np.where(np.abs(a[:, 0]) >= np.abs(a[:, 1]), a[:, 0], a[:, 1])


def sound_spans(samples: np.ndarray, min_gap: int, level: int = 0) -> list[tuple[int, int]]:
    """[first, last] frame of each stretch of sound (|sample| > level) whose
    silences inside are shorter than min_gap frames."""
    loud = np.flatnonzero(np.abs(samples) > level)
    if loud.size == 0:
        return []
    breaks = np.flatnonzero(np.diff(loud) > min_gap)
    starts = np.concatenate(([loud[0]], loud[breaks + 1]))
    ends = np.concatenate((loud[breaks], [loud[-1]]))
    return list(zip(starts.tolist(), ends.tolist()))


def dbfs(rms: float) -> float:
    return float("-inf") if rms <= 0 else 20 * float(np.log10(rms / FULL_SCALE))


def percentile(values, q: float) -> float | None:
    return float(np.percentile(values, q)) if len(values) else None
