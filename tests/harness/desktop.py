"""A private desktop for a screen reader: Xvfb, a session bus, the AT-SPI
bus, a small GTK editor and Orca, each started here in a temporary folder
and stopped by its pid (with whatever it started, found by parent pid).

Orca reaches speech-dispatcher through python3-speechd, which connects to
$SPEECHD_ADDRESS: PrivateSpeechd's socket. Its settings
($XDG_DATA_HOME/orca/user-settings.conf) choose speech-dispatcher and, by
name, the output module under test; HOME and the XDG folders are the
temporary folder's, so nothing of the user's (or root's) own desktop is
read or written.

Every wait is bounded; a process that does not come up fails the start
with its output.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import harness as h
from harness import speechd as sh

PROGRAMS = ("Xvfb", "dbus-daemon", "xdotool", "mousepad", "orca", "/usr/libexec/at-spi-bus-launcher")
START = 60.0  # for a program to come up on a busy machine


def missing_programs() -> list[str]:
    return [p for p in PROGRAMS if not shutil.which(p)]


def parents() -> dict[int, int]:
    """Every process's parent, from /proc."""
    out: dict[int, int] = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            out[int(entry.name)] = int(stat[stat.rindex(")") + 2:].split()[1])
    return out


def descendants(pid: int) -> list[int]:
    """The processes descended from pid, deepest first."""
    parent = parents()
    order, level = [], [pid]
    while level:
        level = [p for p, pp in parent.items() if pp in level]
        order = level + order
    return order


def stop_tree(proc: subprocess.Popen, timeout: float = 5.0):
    """SIGTERM to the process's descendants, deepest first, each waited for
    so that its parent reaps it, then to the process itself; SIGKILL to
    whatever is left."""
    if proc.poll() is not None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in descendants(proc.pid):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                continue
            h.waits.pid_gone(pid, timeout)
        if proc.poll() is None:
            proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            continue
        if all(h.waits.pid_gone(p) for p in descendants(proc.pid)):
            return
    proc.wait(timeout)


def orca_settings(module: str) -> dict:
    """Orca's settings file: speech through speech-dispatcher's `module`,
    key echo for printable keys, the desktop layout."""
    profile = {
        "profile": ["Default", "default"],
        "speechServerFactory": "speechdispatcherfactory",
        "speechServerInfo": [module, module],
        "enableSpeech": True,
        "enableKeyEcho": True,
        "enablePrintableKeys": True,
        "keyboardLayout": 1,
        "pronunciations": {},
        "keybindings": {},
    }
    return {"general": {"startingProfile": ["Default", "default"],
                        "activeProfile": ["Default", "default"], **{
                            k: v for k, v in profile.items() if k not in ("pronunciations",
                                                                          "keybindings")}},
            "profiles": {"default": profile}, "pronunciations": {}, "keybindings": {}}


class Desktop:
    """Xvfb, a session bus and the AT-SPI bus for programs that speak
    through `speechd`; start_orca() and open_editor() add Orca and mousepad."""

    def __init__(self, speechd: sh.PrivateSpeechd, module: str = sh.MODULE):
        self.speechd = speechd
        self.module = module
        self.dir: Path | None = None
        self.procs: list[tuple[str, subprocess.Popen]] = []
        self.env: dict[str, str] = {}

    def _spawn(self, name: str, argv: list[str], **kw) -> subprocess.Popen:
        log = open(self.dir / f"{name}.log", "wb")
        kw.setdefault("stdout", log)
        proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stderr=log,
                                start_new_session=True, **kw)
        log.close()
        self.procs.append((name, proc))
        return proc

    def log(self, name: str) -> str:
        try:
            return (self.dir / f"{name}.log").read_text(errors="replace")[-4000:]
        except (OSError, TypeError):
            return ""

    def _fail(self, what: str, name: str):
        raise RuntimeError(f"{what}:\n{self.log(name)}")

    def _read_line(self, name: str, fd: int, proc: subprocess.Popen) -> str:
        """The first line a program writes to `fd` (its -displayfd or
        --print-address pipe)."""
        os.set_blocking(fd, False)
        data = b""
        deadline = time.monotonic() + START
        while b"\n" not in data:
            try:
                chunk = os.read(fd, 4096)
                if not chunk:
                    self._fail(f"{name} closed its pipe", name)
                data += chunk
                continue
            except BlockingIOError:
                pass
            if proc.poll() is not None or time.monotonic() > deadline:
                self._fail(f"{name} did not start", name)
            time.sleep(0.02)
        os.close(fd)
        return data.decode().strip()

    def start(self) -> "Desktop":
        self.dir = Path(tempfile.mkdtemp(prefix="kst-desktop-"))
        for sub in ("home", "config", "data", "cache", "run"):
            (self.dir / sub).mkdir(mode=0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": str(self.dir / "home"),
            "XDG_CONFIG_HOME": str(self.dir / "config"),
            "XDG_DATA_HOME": str(self.dir / "data"),
            "XDG_CACHE_HOME": str(self.dir / "cache"),
            "XDG_RUNTIME_DIR": str(self.dir / "run"),
            # speech-dispatcher's client library connects here.
            "SPEECHD_ADDRESS": self.speechd.address,
            # Orca's own sounds, if any, go to the private server too.
            "PULSE_SERVER": self.speechd.env.get("PULSE_SERVER", ""),
            "PULSE_CLIENTCONFIG": self.speechd.env.get("PULSE_CLIENTCONFIG", ""),
            # No dconf, no GVfs: settings in memory, files by path.
            "GSETTINGS_BACKEND": "memory",
            "GIO_USE_VFS": "local",
            "NO_AT_BRIDGE": "0",
            "GTK_MODULES": "gail:atk-bridge",
            "QT_ACCESSIBILITY": "1",
        }
        try:
            self._start_x()
            self._start_buses()
        except BaseException:
            self.close()
            raise
        return self

    def _start_x(self):
        r, w = os.pipe()
        proc = self._spawn("Xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24",
                                    "-nolisten", "tcp", "-noreset"], pass_fds=(w,))
        os.close(w)
        self.env["DISPLAY"] = ":" + self._read_line("Xvfb", r, proc)

    def _start_buses(self):
        r, w = os.pipe()
        proc = self._spawn("dbus-daemon", [
            "dbus-daemon", "--session", "--nofork", "--nopidfile",
            f"--address=unix:path={self.dir / 'run' / 'bus'}", f"--print-address={w}"],
            pass_fds=(w,))
        os.close(w)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self._read_line("dbus-daemon", r, proc)
        # The AT-SPI bus: its launcher owns org.a11y.Bus on the session bus
        # and starts the accessibility bus and its registry.
        launcher = self._spawn("at-spi", ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        deadline = time.monotonic() + START
        while True:
            res = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                                  "/org/a11y/bus", "org.a11y.Bus.GetAddress"], env=self.env,
                                 capture_output=True, text=True, timeout=START)
            if res.returncode == 0 and "unix:" in res.stdout:
                break
            if launcher.poll() is not None or time.monotonic() > deadline:
                self._fail("the AT-SPI bus did not start", "at-spi")
            time.sleep(0.1)
        # Accessibility on, as a desktop with a screen reader has it.
        for prop in ("IsEnabled", "ScreenReaderEnabled"):
            subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                            "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                            "string:org.a11y.Status", f"string:{prop}", "variant:boolean:true"],
                           env=self.env, capture_output=True, timeout=START)

    def start_orca(self, debug: bool = False) -> subprocess.Popen:
        conf = self.dir / "data" / "orca"
        conf.mkdir(parents=True)
        (conf / "user-settings.conf").write_text(json.dumps(orca_settings(self.module), indent=1))
        argv = ["orca", "--replace"]
        if debug:
            argv.append(f"--debug-file={self.dir / 'orca-debug.txt'}")
        return self._spawn("orca", argv)

    def open_editor(self, path: Path, title: str) -> str:
        """mousepad with `path`; waits for its window, focuses it and
        returns its X id."""
        proc = self._spawn("mousepad", ["mousepad", "--disable-server", str(path)])
        deadline = time.monotonic() + START
        while True:
            res = self.xdotool("search", "--onlyvisible", "--name", title, check=False)
            if res.returncode == 0 and res.stdout.split():
                window = res.stdout.split()[0]
                break
            if proc.poll() is not None or time.monotonic() > deadline:
                self._fail("mousepad did not show its window", "mousepad")
            time.sleep(0.1)
        self.xdotool("windowfocus", "--sync", window)
        return window

    def xdotool(self, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        res = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                             timeout=START)
        if check and res.returncode != 0:
            raise RuntimeError(f"xdotool {' '.join(args)}: {res.stderr}")
        return res

    def key(self, *keys: str) -> float:
        """Presses and releases `keys` in turn; returns when the first went."""
        at = time.monotonic()
        self.xdotool("key", "--clearmodifiers", *keys)
        return at

    def alive(self) -> list[str]:
        return [name for name, p in self.procs if p.poll() is None]

    def strays(self) -> list[int]:
        """Processes of this desktop that left their parent (a service the
        bus started, detached): those with its XDG_RUNTIME_DIR."""
        mine = f"XDG_RUNTIME_DIR={self.dir / 'run'}".encode()
        out = []
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit() and int(entry.name) != os.getpid():
                try:
                    if mine in (entry / "environ").read_bytes().split(b"\0"):
                        out.append(int(entry.name))
                except OSError:
                    pass
        return out

    def close(self):
        for _, proc in reversed(self.procs):
            stop_tree(proc)
        self.procs.clear()
        if self.dir is not None:
            for pid in self.strays():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self.dir is not None and not os.environ.get("KST_KEEP_DESKTOP"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


# --- the sink

def wait_quiet(rec: h.MonitorRecorder, quiet: float, timeout: float) -> float:
    """Waits until the sink has played `quiet` seconds of silence; returns
    when that silence began."""
    frames = int(quiet * h.RATE)
    deadline = time.monotonic() + timeout
    while True:
        n = rec.frame_count()
        if n > frames:
            tail = rec.snapshot(n - frames, n)
            if not tail.strip(b"\0"):
                return rec.arrival_time(n - frames)
        if time.monotonic() > deadline:
            raise h.WaitTimeout(f"{quiet:.1f} s of silence at the sink")
        time.sleep(0.05)


def wait_sound(rec: h.MonitorRecorder, after: float, timeout: float) -> float:
    """Waits for sound at the sink that arrived after `after`; returns its
    arrival."""
    return rec.arrival_time(rec.first_sound(after, timeout))
