"""A private sound server in a fresh temporary folder: PulseAudio, or
PipeWire reached through pipewire-pulse, as two configurations of one type.

Clients reach either through the same PulseAudio protocol, so a test picks
its server with one word and everything else stays the same. What differs
is in ServerKind: the script that starts and stops the server, its log and
how that log shows lost audio, and how the server loses it.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from .waits import WaitTimeout, pid_gone

REPO = Path(__file__).resolve().parents[2]

SINK = "kestrune_announcement"
MONITOR = SINK + ".monitor"


@dataclass(frozen=True)
class ServerKind:
    """What one sound server does its own way."""

    name: str
    # Starts a server in a folder and prints its PULSE_SERVER; stops it again.
    script: Path
    # The log of all the server's processes, in its folder.
    log_name: str
    # A log line that says the server lost audio.
    underrun_re: re.Pattern
    # Whether every loss has its line in the log by the time a test looks.
    logs_every_underrun: bool
    # Whether a late cycle can silence one channel of a frame while the
    # other plays: the clip matcher then takes such frames for silence.
    half_frames_lost: bool
    # Each process of the server and its pid file in the folder; the first
    # is the one clients talk to.
    pid_files: tuple[tuple[str, str], ...]


# Stream underruns as PulseAudio logs them at debug level, e.g.
#   D: [null-sink] protocol-native.c: Implicit underrun of 'clip'
# ("Actual underrun" is the forced variant.) The end of a stream's data
# shows up as "Implicit drain of ..." instead and is not counted. Each
# underrun leaves a silent gap in the monitor recording, usually followed by
# a dropped stretch where the stream resumes.
#
# Harmless lines a test should not trip over: the warning about running as
# root, cookie and D-Bus warnings, and "E: ... pstream.c: Cannot send block
# reference with non-registered memfd ID" (the server falls back to copying
# when it forwards a client's block to the monitor recorder).
PULSEAUDIO = ServerKind(
    name="pulseaudio",
    script=REPO / "scripts" / "pulse-server",
    log_name="pulse.log",
    underrun_re=re.compile(r"\b(?:Implicit|Actual) underrun of '"),
    logs_every_underrun=True,
    half_frames_lost=False,
    pid_files=(("pulseaudio", "pid"),),
)

# Moments where the graph missed a cycle or a stream ran dry, as the four
# processes log them at info level, e.g.
#   pw.node ... (Kestrune TTS-0) client missed 1 wakeups
#   pw.node ... (kestrune_announcement-30) client too slow! rate:256/48000 ...
#   mod.protocol-pulse ... [Kestrune TTS]: UNDERFLOW channel:0 offset:8060928
#   default ... ratelimit_test()] 5 events suppressed
# pipewire-pulse logs one UNDERFLOW line in about two seconds and counts the
# rest, reporting the count with the next line it lets through: a stretch
# lost now may show in the log only later, so the lines are a hint, not a
# tally. The graph links each channel on its own, so a late cycle can zero
# one channel of a stretch while the other plays.
PIPEWIRE = ServerKind(
    name="pipewire",
    script=REPO / "scripts" / "pipewire-server",
    log_name="server.log",
    underrun_re=re.compile(
        r"client missed \d+ wakeups|client too slow!|\bUNDERFLOW\b|XRun!|\d+ events suppressed"),
    logs_every_underrun=False,
    half_frames_lost=True,
    pid_files=(("pipewire-pulse", "pipewire-pulse.pid"), ("wireplumber", "wireplumber.pid"),
               ("pipewire", "pipewire.pid"), ("dbus", "dbus.pid")),
)

# The graph's cycle in frames while the player's stream runs: pipewire-pulse
# never goes below 256/48000, and the player's 20 ms target asks for no more.
# Audio the graph loses comes in stretches of whole cycles.
PIPEWIRE_QUANTUM = 256

KINDS = {kind.name: kind for kind in (PULSEAUDIO, PIPEWIRE)}


def server_kind(name: str) -> ServerKind:
    """The configuration called "pulseaudio" or "pipewire"."""
    try:
        return KINDS[name]
    except KeyError:
        raise ValueError(f"unknown sound server {name!r}; one of {', '.join(KINDS)}") from None


# Client-side variables that would point a client somewhere else or change
# how it behaves; they never reach processes started against a private server.
_SCRUBBED_ENV = (
    "PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "PULSE_COOKIE",
    "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH",
    "PULSE_LATENCY_MSEC", "PULSE_PROP", "PULSE_PROP_OVERRIDE", "PULSE_SYSTEM",
    "PULSE_CONFIG_PATH", "PULSE_DBUS_SERVER",
)


class PrivateServer:
    """A private sound server in a fresh temporary folder, stopped on exit.

    kind is "pulseaudio" (default) or "pipewire". sink=False starts it
    without the sink "kestrune_announcement" (PipeWire then offers its
    fallback sink "auto_null" as the default); norewinds=True loads the
    sink with norewinds=1 (PulseAudio only: PipeWire never rewinds);
    configs are files the server reads at start as well (see the scripts'
    --config). .env is the environment for every client of this server,
    and .pid the process clients talk to.

    restart() stops the server and starts it again in the same folder: the
    socket, .env and the log (which goes on, so log marks stay valid) are
    the same, only the processes are new.
    """

    def __init__(self, kind: str | ServerKind = "pulseaudio", *, sink: bool = True,
                 norewinds: bool = False, configs=(), start_timeout: float = 10.0,
                 keep_dir: bool = False):
        self.kind = server_kind(kind) if isinstance(kind, str) else kind
        self.sink = sink
        self.norewinds = norewinds
        self.configs = [str(c) for c in configs]
        self.start_timeout = start_timeout
        self.keep_dir = keep_dir or bool(os.environ.get("KST_KEEP_PULSE_DIR"))
        self.dir: Path | None = None
        self.pulse_server: str | None = None
        self.pid: int | None = None
        self.env: dict[str, str] = {}

    @property
    def logs_every_underrun(self) -> bool:
        return self.kind.logs_every_underrun

    # --- life

    def start(self) -> "PrivateServer":
        """Starts the server, in a fresh folder the first time and in the
        same one after a stop."""
        fresh = self.dir is None
        if fresh:
            self.dir = Path(tempfile.mkdtemp(prefix=f"kst-{self.kind.name}-"))
        args = [str(self.kind.script), "start", f"--timeout={int(self.start_timeout)}"]
        if not self.sink:
            args.append("--no-sink")
        if self.norewinds:
            args.append("--norewinds")
        for config in self.configs:
            args += ["--config", config]
        args.append(str(self.dir))
        try:
            out = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=self.start_timeout + 10)
        except subprocess.TimeoutExpired:
            self._forget_failed_start(fresh)
            raise WaitTimeout(f"{self.kind.script.name} start did not return") from None
        lines = out.stdout.splitlines()
        if out.returncode != 0 or len(lines) != 1 or not lines[0].startswith("unix:"):
            self._forget_failed_start(fresh)
            raise RuntimeError(f"{self.kind.script.name} start failed ({out.returncode}): "
                               f"{out.stdout!r}\n{out.stderr}")
        self.pulse_server = lines[0]
        self.pid = int((self.dir / self.kind.pid_files[0][1]).read_text())

        env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED_ENV}
        env.update(
            PULSE_SERVER=self.pulse_server,
            PULSE_CLIENTCONFIG=str(self.dir / "client.conf"),
            HOME=str(self.dir / "home"),
            XDG_RUNTIME_DIR=str(self.dir),
            XDG_CONFIG_HOME=str(self.dir / "home" / ".config"),
        )
        self.env = env
        return self

    def _forget_failed_start(self, fresh: bool):
        if fresh and not self.keep_dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def pids(self) -> dict[str, int]:
        """The pid of each process of this server that runs now, by name:
        the server's CPU is theirs together."""
        pids = {}
        for name, pid_file in self.kind.pid_files:
            try:
                pid = int((self.dir / pid_file).read_text())
            except (FileNotFoundError, TypeError, ValueError):
                continue
            if not pid_gone(pid):
                pids[name] = pid
        return pids

    def alive(self) -> bool:
        return self.pid is not None and not pid_gone(self.pid)

    def kill(self, timeout: float = 5.0):
        """SIGKILLs the process clients talk to (a crash, for fault tests) and
        waits until it is gone. stop() or restart() clean up the rest."""
        if self.pid is None:
            return
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if not pid_gone(self.pid, timeout):
            raise WaitTimeout(f"server pid {self.pid} survived SIGKILL")

    def stop(self, timeout: float = 10.0):
        """Stops every process of the server (SIGTERM, as a desktop session
        ends it); the folder stays for a start() or close()."""
        if self.dir is None or not self.dir.exists():
            return
        running = self.pids()
        try:
            out = subprocess.run([str(self.kind.script), "stop", str(self.dir)],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=timeout)
            if out.returncode != 0:
                raise RuntimeError(f"{self.kind.script.name} stop failed: {out.stderr}")
        finally:
            for pid in running.values():
                if not pid_gone(pid, 2.0):
                    # Never leave one behind, whatever the script did.
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass

    def restart(self) -> "PrivateServer":
        """Stops the server and starts it again on the same socket."""
        self.stop()
        return self.start()

    def close(self):
        try:
            self.stop()
        finally:
            if self.dir is not None and not self.keep_dir:
                shutil.rmtree(self.dir, ignore_errors=True)
            elif self.dir is not None:
                print(f"server folder kept: {self.dir}", file=sys.stderr)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # --- log

    def log_text(self) -> str:
        try:
            return (self.dir / self.kind.log_name).read_text(errors="replace")
        except (FileNotFoundError, TypeError):
            return ""

    def log_mark(self) -> int:
        """An offset into the log, for counting only what comes after it."""
        return len(self.log_text())

    def underrun_lines(self, since: int = 0) -> list[str]:
        """Lines of the log from offset `since` on that say the server lost audio."""
        return [l for l in self.log_text()[since:].splitlines() if self.kind.underrun_re.search(l)]

    def underrun_count(self, since: int = 0) -> int:
        return len(self.underrun_lines(since))

    def wait_log(self, pattern: str | re.Pattern, timeout: float = 5.0, since: int = 0) -> str:
        """Waits until a log line after `since` matches pattern; returns that line."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for line in self.log_text()[since:].splitlines():
                if rx.search(line):
                    return line
            if time.monotonic() >= deadline:
                raise WaitTimeout(f"no log line matching {rx.pattern!r} within {timeout:.1f}s")
            time.sleep(0.02)

    def wait_underrun(self, timeout: float = 5.0, since: int = 0) -> str:
        """Waits until the log says the server lost audio after `since`."""
        return self.wait_log(self.kind.underrun_re, timeout, since)

    # --- clients

    def pactl(self, *args: str, timeout: float = 5.0, check: bool = True) -> str:
        out = subprocess.run(["pactl", *args], env=self.env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=timeout)
        if check and out.returncode != 0:
            raise RuntimeError(f"pactl {' '.join(args)} failed: {out.stderr.strip()}")
        return out.stdout

    def set_default_sink(self, name: str, timeout: float = 10.0):
        """Makes sink `name` the default output. pipewire-pulse answers "Not
        supported" until the session manager has published its defaults, so
        that answer is retried until `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            out = subprocess.run(["pactl", "set-default-sink", name], env=self.env,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=5.0)
            if out.returncode == 0:
                return
            if "Not supported" not in out.stderr or time.monotonic() >= deadline:
                raise RuntimeError(f"pactl set-default-sink {name} failed: {out.stderr.strip()}")
            time.sleep(0.05)

    def sink_inputs(self) -> list[str]:
        """One `pactl list short sink-inputs` line per playback stream."""
        return [l for l in self.pactl("list", "short", "sink-inputs").splitlines() if l.strip()]


# --- a desktop as a user has it

# The package's own drop-ins, as it installs them (packaging/CMakeLists.txt).
DROP_INS = {
    "pulseaudio": REPO / "packaging" / "kestrune-announcement.pa",
    "pipewire": REPO / "packaging" / "kestrune-announcement.conf",
}
# The desktop's default output, where the drop-in forwards the announcements.
DESK_OUTPUT = "desk_output"
# The far end of an output with latency: a null sink on a second server.
FAR_SINK = "far_output"


@dataclass(frozen=True)
class FarEnd:
    """Where a desktop's audio is recorded: the environment that reaches the
    server holding the far sink, and the kind of server the audio passed
    through on its way, which decides how it can be lost (what
    MonitorRecorder needs of a server)."""

    env: dict
    kind: ServerKind


class DesktopServer:
    """A private server set up as a user's desktop: started with the
    package's drop-in, which makes "kestrune_announcement" a loopback
    (PipeWire) or a remap sink (PulseAudio) forwarding to the default output
    "desk_output", a sink of its own.

    latency_ms 0: desk_output is a null sink on the same server, and its
    monitor is the far end. latency_ms D > 0: desk_output reports D ms, as a
    headset does: a tunnel sink (PipeWire's pulse-tunnel with pulse.latency
    = D, PulseAudio's module-tunnel-sink with latency_msec = D) into the
    null sink "far_output" of a second private PulseAudio, whose monitor is
    the far end. A tunnel holds the audio for somewhat less than it
    reports; a player can only go by the report. rate is the far sink's
    rate: 44100 makes the server resample the clips.

    .server is the server the player talks to; .far_end, .far_monitor and
    .recorder() are where its audio is heard. log_mark(), underrun_count()
    and logs_every_underrun cover both servers, for the loss rule.
    """

    def __init__(self, kind: str = "pulseaudio", *, latency_ms: int = 0, rate: int = 48000,
                 start_timeout: float = 10.0):
        self.kind = server_kind(kind)
        self.latency_ms = latency_ms
        self.rate = rate
        self.start_timeout = start_timeout
        self.dir = Path(tempfile.mkdtemp(prefix="kst-desktop-"))
        self.far: PrivateServer | None = None
        self.server: PrivateServer | None = None

    # --- life

    def start(self) -> "DesktopServer":
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def _start(self):
        sink_args = (f"rate={self.rate} format=s16le channels=2 "
                     "channel_map=front-left,front-right")
        if self.latency_ms:
            far_pa = self._write("far.pa", f"load-module module-null-sink sink_name={FAR_SINK} "
                                           f"{sink_args}\nset-default-sink {FAR_SINK}\n")
            self.far = PrivateServer("pulseaudio", sink=False, configs=[far_pa],
                                     start_timeout=self.start_timeout).start()
        if self.kind is PULSEAUDIO:
            self._start_pulseaudio(sink_args)
        else:
            self._start_pipewire(sink_args)
        self.wait_forwarded(DESK_OUTPUT)
        # Chosen, so that it stays when the default output changes: PulseAudio
        # otherwise moves every recording of the old default's monitor to
        # the new one's.
        self.server.pactl("set-default-source", DESK_OUTPUT + ".monitor")

    def _start_pulseaudio(self, sink_args: str):
        if self.latency_ms:
            # The tunnel sink appears only once it has connected, after the
            # start-up script has run; the drop-in's commands wait for it.
            output = (f"load-module module-tunnel-sink sink_name={DESK_OUTPUT} "
                      f"server={self.far.pulse_server} sink={FAR_SINK} "
                      f"latency_msec={self.latency_ms} format=s16le rate=48000 channels=2")
            prelude = self._write("output.pa", output + "\n")
            self.server = PrivateServer("pulseaudio", sink=False, configs=[prelude],
                                        start_timeout=self.start_timeout).start()
            self.wait_sink(DESK_OUTPUT)
            self.server.set_default_sink(DESK_OUTPUT)
            self._run_pa_script(DROP_INS["pulseaudio"])
        else:
            # A sink that exists when the server starts, as a sound card's
            # does: the drop-in is read as installed.
            prelude = self._write("output.pa", f"load-module module-null-sink "
                                               f"sink_name={DESK_OUTPUT} {sink_args}\n"
                                               f"set-default-sink {DESK_OUTPUT}\n")
            self.server = PrivateServer("pulseaudio", sink=False,
                                        configs=[prelude, DROP_INS["pulseaudio"]],
                                        start_timeout=self.start_timeout).start()
        self.wait_sink(SINK)

    def _start_pipewire(self, sink_args: str):
        configs = [DROP_INS["pipewire"]]
        if self.latency_ms:
            configs.append(self._write("tunnel.conf", f"""\
context.modules = [
    {{  name = libpipewire-module-pulse-tunnel
        args = {{
            tunnel.mode = sink
            pulse.server.address = "{self.far.pulse_server}"
            pulse.latency = {self.latency_ms}
            target.object = "{FAR_SINK}"
            audio.rate = 48000
            audio.channels = 2
            audio.position = [ FL FR ]
            stream.props = {{
                node.name = "{DESK_OUTPUT}"
                node.description = "Desktop output (tunnel)"
            }}
        }}
    }}
]
"""))
        self.server = PrivateServer("pipewire", sink=False, configs=configs,
                                    start_timeout=self.start_timeout).start()
        if not self.latency_ms:
            self.add_sink(DESK_OUTPUT, self.rate)
        self.wait_sink(DESK_OUTPUT)
        self.wait_sink(SINK)
        self.server.set_default_sink(DESK_OUTPUT)

    def _write(self, name: str, text: str) -> Path:
        path = self.dir / name
        path.write_text(text)
        return path

    def _run_pa_script(self, script: Path):
        """Runs a start-up script's load-module lines on the running server."""
        for line in script.read_text().splitlines():
            words = line.split(None, 1)
            if words and words[0] == "load-module":
                self.server.pactl("load-module", *words[1].split())
            elif words and not words[0].startswith("#"):
                raise ValueError(f"{script.name}: command not handled here: {line!r}")

    def close(self):
        try:
            if self.server is not None:
                self.server.close()
        finally:
            try:
                if self.far is not None:
                    self.far.close()
            finally:
                shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # --- where the audio goes

    @property
    def env(self) -> dict[str, str]:
        """The environment of the player and its host."""
        return self.server.env

    @property
    def far_end(self) -> FarEnd:
        return FarEnd((self.far or self.server).env, self.kind)

    @property
    def far_monitor(self) -> str:
        return (FAR_SINK if self.far else DESK_OUTPUT) + ".monitor"

    def recorder(self, **kwargs):
        """A MonitorRecorder (not started) of the far sink. Behind a tunnel
        the far sink is on a PulseAudio server, which only parec can reach."""
        from .recorder import MonitorRecorder
        if self.far:
            kwargs.setdefault("native", False)
        return MonitorRecorder(self.far_end, device=self.far_monitor, **kwargs)

    def reported_latency(self) -> float:
        """Seconds the default output says it holds audio before it is heard.

        A null sink's monitor carries what it plays, so it adds nothing. The
        PipeWire tunnel reports pulse.latency on its ports; PulseAudio's
        tunnel sink reports what it measures of the far server, asked here
        (best while the sink runs)."""
        if not self.latency_ms:
            return 0.0
        if self.kind is PIPEWIRE:
            return self.latency_ms / 1000
        sinks = self.server.pactl("list", "sinks")
        block = sinks[sinks.index(f"Name: {DESK_OUTPUT}"):]
        return int(re.search(r"Latency: (\d+) usec", block).group(1)) / 1e6

    def add_sink(self, name: str, rate: int = 48000) -> int:
        """Loads another null sink on the player's server; returns its module."""
        return int(self.server.pactl(
            "load-module", "module-null-sink", f"sink_name={name}", f"rate={rate}",
            "format=s16le", "channels=2", "channel_map=front-left,front-right").strip())

    def remove_far_sink(self):
        """Unloads the sink the audio ends up in, as when a headset goes away."""
        server, name = (self.far, FAR_SINK) if self.far else (self.server, DESK_OUTPUT)
        for line in server.pactl("list", "short", "modules").splitlines():
            fields = line.split("\t")
            if len(fields) >= 3 and f"sink_name={name}" in fields[2].split():
                server.pactl("unload-module", fields[0])
                return
        raise RuntimeError(f"no module loads the sink {name}")

    def sink_index(self, name: str) -> str | None:
        for line in self.server.pactl("list", "short", "sinks").splitlines():
            fields = line.split("\t")
            if len(fields) >= 2 and fields[1] == name:
                return fields[0]
        return None

    def wait_sink(self, name: str, timeout: float = 10.0) -> str:
        """Waits until the player's server lists sink `name`; its index."""
        deadline = time.monotonic() + timeout
        while (index := self.sink_index(name)) is None:
            if time.monotonic() >= deadline:
                raise WaitTimeout(f"no sink {name} within {timeout:.1f}s")
            time.sleep(0.02)
        return index

    def streams_on(self, name: str) -> list[str]:
        """The sink inputs that play into sink `name` now."""
        index = self.sink_index(name)
        return [l for l in self.server.sink_inputs() if l.split("\t")[1:2] == [index]]

    def wait_forwarded(self, name: str, timeout: float = 10.0):
        """Waits until something plays into sink `name`: the drop-in has
        linked up with it."""
        deadline = time.monotonic() + timeout
        while not self.streams_on(name):
            if time.monotonic() >= deadline:
                raise WaitTimeout(f"nothing forwarded to {name} within {timeout:.1f}s; "
                                  f"sink inputs: {self.server.sink_inputs()}")
            time.sleep(0.02)

    # --- the loss rule over both servers

    @property
    def logs_every_underrun(self) -> bool:
        return self.kind.logs_every_underrun

    def _servers(self):
        return [s for s in (self.server, self.far) if s is not None]

    def log_mark(self) -> tuple[int, ...]:
        return tuple(s.log_mark() for s in self._servers())

    def underrun_count(self, since: tuple[int, ...] = ()) -> int:
        marks = list(since) + [0] * (len(self._servers()) - len(since))
        return sum(s.underrun_count(m) for s, m in zip(self._servers(), marks))
