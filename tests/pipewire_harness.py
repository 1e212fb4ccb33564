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

# Moments where the graph played silence in place of stream data, as the
# four processes log them at info level:
#   pipewire-pulse:  "[W] ... (kestrune_announcement-59) client missed 1 wakeups"
#                    "[I] ... [Resident announcements]: UNDERFLOW channel:0 offset:..."
#   pipewire:        "... XRun! rate:..." (the driver overran its cycle)
UNDERRUN_RE = re.compile(r"client missed \d+ wakeups|\bUNDERFLOW\b|XRun!")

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

    def start(self) -> "PrivatePipeWireServer":
        with _script(PIPEWIRE_SERVER_SCRIPT):
            return super().start()

    def stop(self, timeout: float = 10.0):
        with _script(PIPEWIRE_SERVER_SCRIPT):
            super().stop(timeout)

    def log_text(self) -> str:
        """The log of all four processes, in the order they wrote it."""
        try:
            return (self.dir / "server.log").read_text(errors="replace")
        except (FileNotFoundError, TypeError):
            return ""

    def underrun_lines(self, since: int = 0) -> list[str]:
        return [l for l in self.log_text()[since:].splitlines() if UNDERRUN_RE.search(l)]


SERVERS = {"pulseaudio": ph.PrivateServer, "pipewire": PrivatePipeWireServer}


def server_class(name: str):
    """The server class for "pulseaudio" or "pipewire"."""
    try:
        return SERVERS[name]
    except KeyError:
        raise ValueError(f"unknown sound server {name!r}; one of {', '.join(SERVERS)}") from None
