"""A private speech-dispatcher for tests and benchmarks of the output module.

PrivateSpeechd writes its own configuration (speechd.conf, the module's
configuration file) into a temp dir, runs `speech-dispatcher -s` with its
socket and pid file there, against a private PulseAudio server, and stops
it by its pid. Client() connects a Python `speechd` client that records
every event with its time; spd_say() runs `spd-say` against it.

Needs Debian's python3-speechd, which only /usr/bin/python3 can import.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import speechd

import harness as h

MODULE = "announcement-resident"
# Every wait in these tests is bounded by this, so a hang fails the test.
WAIT = 20.0

# The module and player under test: the release build's unless the test run
# names others.
MODULE_BINARY = os.environ.get("SD_MODULE", str(h.REPO / "build/release/sd_announcement-resident"))
PLAYER = os.environ.get("ANNOUNCEMENT_RESIDENT", str(h.REPO / "build/release/announcement-resident"))
MODULE_CONFIG = f'PlayerBinary "{PLAYER}"\nDefaultVoice "en"\n'
# The C++ recorder where it is built: its stamps hold on a busy machine.
RECORDER = Path(os.environ.get("MONITOR_RECORDER", h.REPO / "build/release/bench/monitor_recorder"))


def start_module_stack(cls, recorder: Path | None = RECORDER, kind: str = "pulseaudio") -> None:
    """Gives a test class a private sound server of `kind` (cls.server),
    its sink recorded (cls.monitor, by `recorder` where it exists, else the
    harness's own) and speech-dispatcher with the module (cls.speechd),
    each closed by a class cleanup."""
    cls.server = h.PrivateServer(kind).start()
    cls.addClassCleanup(cls.server.close)
    cls.recorder_program = recorder if recorder is not None and recorder.exists() else None
    start_recorder(cls)
    # Whichever recorder runs at the end: a test may have started another.
    cls.addClassCleanup(lambda: cls.monitor.stop())
    cls.speechd = PrivateSpeechd(cls.server, {MODULE: (MODULE_BINARY, MODULE_CONFIG)}).start()
    cls.addClassCleanup(cls.speechd.close)


def start_recorder(cls) -> None:
    """(Re)starts cls.monitor on cls.server and waits until audio flows."""
    cls.monitor = h.MonitorRecorder(cls.server, latency_msec=5, program=cls.recorder_program).start()
    cls.monitor.warm_up()


def silent(frame: bytes, level: int = 0) -> bool:
    return all(abs(v) <= level for v in memoryview(frame).cast("h"))


class PrivateSpeechd:
    """speech-dispatcher with `modules` (name -> (binary, config text)) and
    `default` as its default module, its audio through `server`; `audio`
    are extra speechd.conf lines (AudioOutputMethod ...)."""

    def __init__(self, server: h.PrivateServer, modules: dict[str, tuple[str, str]],
                 default: str = MODULE, audio: tuple[str, ...] = ()):
        self.server = server
        self.modules = modules
        self.default = default
        self.audio = audio
        self.dir: Path | None = None
        self.proc: subprocess.Popen | None = None
        self.env: dict[str, str] = {}

    @property
    def address(self) -> str:
        return f"unix_socket:{self.dir / 'run' / 'speech-dispatcher' / 'speechd.sock'}"

    def start(self) -> "PrivateSpeechd":
        self.dir = Path(tempfile.mkdtemp(prefix="kst-speechd-"))
        conf = self.dir / "conf"
        (conf / "modules").mkdir(parents=True)
        (self.dir / "run").mkdir()
        (self.dir / "logs").mkdir()
        # DefaultVolume as Debian's speechd.conf has it.
        lines = ["LogLevel 4", "DefaultVolume 100", f"DefaultModule {self.default}",
                 *self.audio]
        for name, (binary, config) in self.modules.items():
            path = conf / "modules" / f"{name}.conf"
            path.write_text(config)
            lines.append(f'AddModule "{name}" "{binary}" "{path}"')
        (conf / "speechd.conf").write_text("\n".join(lines) + "\n")
        # speech-dispatcher's runtime folder is its own, but the module and
        # its player find the sound server's PipeWire socket, as on a
        # desktop, where they share the user's runtime folder.
        self.env = dict(self.server.env, XDG_RUNTIME_DIR=str(self.dir / "run"),
                        PIPEWIRE_RUNTIME_DIR=self.server.env["XDG_RUNTIME_DIR"],
                        SPEECHD_ADDRESS=self.address)
        self.proc = subprocess.Popen(
            ["speech-dispatcher", "-s", "-t", "0", "-C", str(conf), "-c", "unix_socket",
             "-L", str(self.dir / "logs")],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        socket = self.dir / "run" / "speech-dispatcher" / "speechd.sock"
        deadline = time.monotonic() + WAIT
        while not socket.exists():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                log = self.log("speech-dispatcher")
                self.close()
                raise RuntimeError(f"speech-dispatcher did not start:\n{log}")
            time.sleep(0.02)
        return self

    def log(self, name: str) -> str:
        try:
            return (self.dir / "logs" / f"{name}.log").read_text(errors="replace")
        except (FileNotFoundError, TypeError):
            return ""

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def spd_say(self, *args: str, timeout: float = WAIT) -> subprocess.CompletedProcess:
        return subprocess.run(["spd-say", *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def client(self, module: str = MODULE) -> "Client":
        return Client(self.address, module)


class Client:
    """A speechd client that keeps every event: (monotonic time, type, mark)."""

    def __init__(self, address: str, module: str):
        self.ssip = speechd.SSIPClient("kst-test", address=address)
        self.ssip.set_output_module(module)
        self.events: list[tuple[float, str, str | None]] = []
        self._cond = threading.Condition()

    def _callback(self, event_type, index_mark=None):
        with self._cond:
            self.events.append((time.monotonic(), str(event_type), index_mark))
            self._cond.notify_all()

    def speak(self, text: str, ssml: bool = False) -> float:
        """Sends the message; returns when it was sent."""
        self.ssip.set_data_mode(speechd.DataMode.SSML if ssml else speechd.DataMode.TEXT)
        at = time.monotonic()
        self.ssip.speak(text, callback=self._callback,
                        event_types=(speechd.CallbackType.BEGIN, speechd.CallbackType.END,
                                     speechd.CallbackType.CANCEL, speechd.CallbackType.PAUSE,
                                     speechd.CallbackType.RESUME,
                                     speechd.CallbackType.INDEX_MARK))
        return at

    def wait(self, kind: str, count: int = 1, timeout: float = WAIT) -> float:
        """Waits for the count-th event of `kind` ("begin", "end", "cancel",
        "pause", "resume", "index_marks"); returns its time."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                times = [t for t, k, _ in self.events if k == kind]
                if len(times) >= count:
                    return times[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise h.WaitTimeout(f"event {kind} #{count}; have {self.kinds()}")
                self._cond.wait(left)

    def kinds(self) -> list[str]:
        return [k for _, k, _ in self.events]

    def marks(self) -> list[tuple[float, str]]:
        return [(t, m) for t, k, m in self.events if k == "index_marks"]

    def close(self):
        self.ssip.close()
