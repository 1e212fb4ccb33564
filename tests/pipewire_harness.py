"""A private PipeWire server (pipewire-pulse) for the end-to-end tests and benchmarks.

PrivatePipeWireServer has PrivateServer's interface (pulse_harness), so a
test picks its server with one parameter; everything else in pulse_harness
(MonitorRecorder, Player, analyze, the frame builders) works unchanged
against it, because clients reach it through the same PulseAudio protocol.

server_class(name) maps "pulseaudio" / "pipewire" to the class.
"""

from __future__ import annotations

import contextlib
import re
import threading
from pathlib import Path

import pulse_harness as ph

PIPEWIRE_SERVER_SCRIPT = ph.REPO / "scripts" / "pipewire-server"

# Moments where the graph missed a cycle or a stream ran dry, as the four
# processes log them at info level, e.g.
#   pw.node ... (Kestrune TTS-0) client missed 1 wakeups
#   pw.node ... (kestrune_announcement-30) client too slow! rate:256/48000 ...
#   mod.protocol-pulse ... [Kestrune TTS]: UNDERFLOW channel:0 offset:8060928
#   default ... ratelimit_test()] 5 events suppressed
# pipewire-pulse logs one UNDERFLOW line in about two seconds and counts the
# rest, reporting the count with the next line it lets through: a stretch
# lost now may show in the log only later, so the lines are a hint, not a
# tally.
UNDERRUN_RE = re.compile(
    r"client missed \d+ wakeups|client too slow!|\bUNDERFLOW\b|XRun!|\d+ events suppressed")

# The graph's cycle in frames while the player's stream runs: pipewire-pulse
# never goes below 256/48000, and the player's 20 ms target asks for no more.
# Audio the graph loses comes in stretches of whole cycles.
QUANTUM = 256

_script_lock = threading.Lock()


@contextlib.contextmanager
def _script(path: Path):
    """Points PrivateServer's start/stop at another server script meanwhile."""
    with _script_lock:
        saved = ph.PULSE_SERVER_SCRIPT
        ph.PULSE_SERVER_SCRIPT = path
        try:
            yield
        finally:
            ph.PULSE_SERVER_SCRIPT = saved


class PrivatePipeWireServer(ph.PrivateServer):
    """A private pipewire + wireplumber + pipewire-pulse in a fresh temp dir.

    Same constructor and methods as PrivateServer. sink=False starts it
    without the "kestrune_announcement" sink; pipewire-pulse then offers its
    fallback sink "auto_null" as the default. norewinds is accepted and has
    no effect. .pid is pipewire-pulse's, so kill() takes the server away
    from its clients as it would on PulseAudio.
    """

    name = "pipewire"
    # What differs from PrivateServer, should it come to read these itself.
    script = PIPEWIRE_SERVER_SCRIPT
    log_name = "server.log"
    underrun_re = UNDERRUN_RE
    # pipewire-pulse rate-limits its underflow lines: one that follows
    # another within about two seconds is only counted, and the count shows
    # up with a later line, often after the test has looked.
    logs_every_underrun = False

    def start(self) -> "PrivatePipeWireServer":
        with _script(self.script):
            return super().start()

    def stop(self, timeout: float = 10.0):
        with _script(self.script):
            super().stop(timeout)

    def server_pids(self) -> dict[str, int]:
        """The pid of each process of this server that runs now, by name
        (dbus, pipewire, wireplumber, pipewire-pulse): its CPU is their sum."""
        pids = {}
        for name in ("dbus", "pipewire", "wireplumber", "pipewire-pulse"):
            try:
                pid = int((self.dir / f"{name}.pid").read_text())
            except (FileNotFoundError, TypeError, ValueError):
                continue
            if not ph._wait_pid_gone(pid, 0):
                pids[name] = pid
        return pids

    def log_text(self) -> str:
        """The log of all four processes, in the order they wrote it."""
        try:
            return (self.dir / self.log_name).read_text(errors="replace")
        except (FileNotFoundError, TypeError):
            return ""

    def underrun_lines(self, since: int = 0) -> list[str]:
        return [l for l in self.log_text()[since:].splitlines() if self.underrun_re.search(l)]


SERVERS = {"pulseaudio": ph.PrivateServer, "pipewire": PrivatePipeWireServer}


def server_class(name: str):
    """The server class for "pulseaudio" or "pipewire"."""
    try:
        return SERVERS[name]
    except KeyError:
        raise ValueError(f"unknown sound server {name!r}; one of {', '.join(SERVERS)}") from None


# --------------------------------------------------------------------------
# Reading a recording made through PipeWire's graph


def mend_channel_dropouts(recording: bytes, clip: bytes, start: int = 0,
                          end: int | None = None) -> tuple[bytes, int]:
    """Silences frames where the graph dropped one channel of a clip frame.

    The graph links each channel on its own, so a late cycle can zero one
    channel of a stretch while the other plays: (0, R) or (L, 0) with L or R
    a value the clip has in that channel. Such frames become (0, 0), so
    analyze() counts the stretch as silence instead of wrong frames.
    Only frames [start, end) are looked at. Returns the mended recording and
    how many frames were mended.
    """
    fb = ph.FRAME_BYTES
    n = len(clip) // fb
    frames = {clip[k * fb:(k + 1) * fb] for k in range(n)}
    lefts = {clip[k * fb:k * fb + 2] for k in range(n)}
    rights = {clip[k * fb + 2:(k + 1) * fb] for k in range(n)}
    zero = b"\0\0"
    out = bytearray(recording[:len(recording) - len(recording) % fb])
    last = len(out) // fb if end is None else min(end, len(out) // fb)
    mended = 0
    for p in range(start * fb, last * fb, fb):
        f = bytes(out[p:p + fb])
        left, right = f[:2], f[2:]
        if f in frames or (left == zero) == (right == zero):
            continue
        if (left == zero and right in rights) or (right == zero and left in lefts):
            out[p:p + fb] = bytes(fb)
            mended += 1
    return bytes(out), mended


def analyze(recording: bytes, clip: bytes, start: int = 0, end: int | None = None) -> ph.ClipReport:
    """pulse_harness.analyze after mend_channel_dropouts: what PipeWire lost,
    in whole channels or whole frames, shows as drops and gaps; any other
    stray frame is still an error."""
    mended, _ = mend_channel_dropouts(recording, clip, start, end)
    return ph.analyze(mended, clip, start, end)


def played_by(recorder: ph.MonitorRecorder, pos: int, window: float = 1.0) -> float | None:
    """The latest time.monotonic() at which the sink can have played frame `pos`.

    The monitor hands audio to parec in bursts, late by up to about 30 ms on
    a busy machine through pipewire-pulse, so the arrival of a frame says
    little about when it played. Every later chunk bounds it instead: a chunk
    that arrived at t holding frames up to n-1 means frame pos had played by
    t - (n-1-pos)/RATE (a frame lost in capture only makes it earlier).
    Takes the tightest bound over chunks up to `window` seconds after pos
    arrived; None while pos has not arrived.
    """
    arrived = recorder.arrival_time(pos)
    if arrived is None:
        return None
    with recorder._cond:
        chunks = [(t, n) for t, n in recorder._arrivals if n - 1 >= pos and t <= arrived + window]
    return min(t - (n - 1 - pos) / ph.RATE for t, n in chunks)
