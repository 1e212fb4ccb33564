"""Faults injected into the built player's surroundings: memory that runs
out, a sound server that dies or restarts, standard input that ends inside a
frame, a host that stops reading the events. Whatever happens the player
must end cleanly with the status and message that fit, quickly, or carry on
without losing an event; it must never crash or hang.

The player binary is $ANNOUNCEMENT_RESIDENT (default: the release build).
Each test starts its own private PulseAudio server. To stop the player at an
exact point (its reader thread about to start, a timing update about to be
asked for),
a small preloaded library ($KST_PAUSE_HOOK, built from pause_hook.c) holds it
there until the test lets it go; the server and the player are the real ones.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
from pathlib import Path

import harness as h

PLAYER = os.environ.get(
    "ANNOUNCEMENT_RESIDENT", str(h.REPO / "build" / "release" / "announcement-resident"))
WAIT = 10.0  # seconds for any one event or exit
SECOND = h.RATE
MAX_LOAD = 64 << 20
TERMINATED = "Connection terminated"  # pa_strerror(PA_ERR_CONNECTIONTERMINATED)

# The library that holds the player at chosen points until the test lets
# it go (pause_hook.c), built with the player.
PAUSE_HOOK = os.environ.get(
    "KST_PAUSE_HOOK", str(h.REPO / "build" / "release" / "tests" / "libkst_pause_hook.so"))
FIFO_DIR: Path | None = None


def setUpModule():
    global FIFO_DIR
    if not Path(PAUSE_HOOK).is_file():
        raise FileNotFoundError(f"{PAUSE_HOOK}: build the target kst_pause_hook")
    FIFO_DIR = Path(tempfile.mkdtemp(prefix="kst-hook-"))


def tearDownModule():
    shutil.rmtree(FIFO_DIR, ignore_errors=True)


def note(text: str):
    """Figures worth seeing in the test log even when the test passes."""
    print(f"[fault] {text}", file=sys.stderr, flush=True)


def with_options(env: dict, **options) -> dict:
    """env with sanitizer options added to whatever the test run set."""
    env = dict(env)
    extra = ":".join(f"{k}={v}" for k, v in options.items())
    for var in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
        env[var] = f"{env[var]}:{extra}" if env.get(var) else extra
    return env


def socket_count(pid: int) -> int:
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


def wait_until(ready, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            raise h.WaitTimeout(f"timed out after {timeout:.1f}s waiting for {what}")
        time.sleep(0.005)


def vm_size(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


class PlayerCase(unittest.TestCase):
    """A private server per test and helpers to run the player against it."""

    def setUp(self):
        self.server = h.PrivateServer().start()
        self.addCleanup(lambda: self.server.close())

    def fresh_server(self):
        """Replaces the test's server (which a fault may have killed)."""
        self.server.close()
        self.server = h.PrivateServer().start()

    def start_player(self, env=None) -> h.Player:
        player = h.Player([PLAYER, "--resident"], env=env or self.server.env)
        self.addCleanup(player.close)
        player.wait_event("ready", id=0, timeout=WAIT)
        return player

    def paused_player(self, at: str, **extra_env: str) -> h.Player:
        """A player that stops at the hook's points named by `at` ("thread",
        "timing") until self.go(); not yet waited for."""
        fifos = Path(tempfile.mkdtemp(dir=FIFO_DIR))
        os.mkfifo(fifos / "notify")
        os.mkfifo(fifos / "go")
        # Both opened read-write here: neither open nor read ever sees EOF.
        self.notify = os.open(fifos / "notify", os.O_RDWR)
        self.go_fd = os.open(fifos / "go", os.O_RDWR)
        self.addCleanup(os.close, self.notify)
        self.addCleanup(os.close, self.go_fd)
        env = dict(self.server.env, LD_PRELOAD=PAUSE_HOOK,
                   KST_PAUSE_DIR=str(fifos), KST_PAUSE_AT=at, **extra_env)
        player = h.Player([PLAYER, "--resident"], env=with_options(env, verify_asan_link_order=0))
        self.addCleanup(player.close)
        return player

    def paused_at(self, step: str):
        ready, _, _ = select.select([self.notify], [], [], WAIT)
        if not ready:
            raise h.WaitTimeout(f"player never reached the pause point {step!r}")
        self.assertEqual(f"{step}\n", os.read(self.notify, 64).decode())

    def go(self):
        os.write(self.go_fd, b"g")

    def start_clip(self, player: h.Player, id: int, frames: int):
        """Loads and plays a clip; returns once the clip is active, shown by
        a second Play of it being refused."""
        player.send(h.load(id, h.counter_clip(frames)) + h.play(id) + h.play(id))
        player.wait_event("loaded", id=id, timeout=WAIT)
        player.wait_event("invalid", id=id, timeout=WAIT)

    def assert_ends(self, player: h.Player, status: int, stderr: str, since: float):
        """The player exits with this status and stderr; notes how fast."""
        code = player.wait_exit(WAIT)
        took = time.monotonic() - since
        self.assertEqual((status, stderr), (code, player.stderr_text()))
        self.assertEqual([], player.bad_lines())
        return took


# A sanitizer's runtime reports running out of memory and aborts where the
# C++ library would throw std::bad_alloc or std::system_error, so memory
# faults can only be seen in a plain build.
@unittest.skipIf(h.sanitizer(PLAYER), "sanitizer runtimes abort where the library would throw")
class MemoryFaultTest(PlayerCase):
    def test_a_payload_that_cannot_be_allocated_ends_the_channel_cleanly(self):
        # The address-space limit is lowered on the running player, once its
        # stream is open and a first clip has played: whatever libpulse and
        # the allocator hold by then stays, and 16 MiB of room is left for
        # their small allocations but not for a 64 MiB payload.
        player = self.start_player()
        player.send(h.load(1, h.counter_clip(SECOND // 10)) + h.play(1))
        player.wait_event("loaded", id=1, timeout=WAIT)
        player.wait_event("completed", id=1, timeout=WAIT)
        limit = vm_size(player.pid) + (16 << 20)
        resource.prlimit(player.pid, resource.RLIMIT_AS, (limit, limit))
        note(f"address space limited to {limit >> 20} MiB")

        # Standard input stays open: only the failed allocation can end the
        # channel, and the player must then leave with status 0.
        sent = time.monotonic()
        player.send(h.frame(h.LOAD, 2, length=MAX_LOAD))
        took = self.assert_ends(player, 0, "", sent)
        self.assertEqual([], player.unclaimed())
        note(f"max-size Load without memory: exit 0 after {took * 1000:.0f} ms")


    def test_a_reader_thread_that_cannot_start_ends_the_run_with_the_reason(self):
        # Once the stream is open, as the reader thread is about to start,
        # the address space is limited to what the player holds plus 1 MiB:
        # too little for a thread's stack. The C library would otherwise
        # hand the reader the cached stack of a thread the PipeWire probe
        # started and ended, and need no new memory for it.
        player = self.paused_player(
            at="thread", GLIBC_TUNABLES="glibc.pthread.stack_cache_size=0")
        self.paused_at("thread")
        limit = vm_size(player.pid) + (1 << 20)
        resource.prlimit(player.pid, resource.RLIMIT_AS, (limit, limit))
        since = time.monotonic()
        self.go()
        took = self.assert_ends(
            player, 1, "announcement-resident: Resource temporarily unavailable\n", since)
        self.assertEqual([], player.events())  # not even "ready"
        note(f"reader thread without memory for its stack: exit 1 after {took * 1000:.0f} ms")


class ServerFaultTest(PlayerCase):
    """The server dies (SIGKILL) or restarts (SIGTERM, then a new server on
    the same socket) with the player idle, playing, or playing a clip out; or
    it stops answering for a while (SIGSTOP) and comes back."""

    def kill_server(self, player: h.Player) -> float:
        """SIGKILLs the server; returns when the player's client library has
        seen its connection go."""
        self.assertEqual(1, socket_count(player.pid))
        when = time.monotonic()
        self.server.kill()
        wait_until(lambda: socket_count(player.pid) == 0, WAIT, "the player to lose the server")
        return when

    @contextlib.contextmanager
    def restarted_server(self):
        """Stops the server (SIGTERM) and, while the body runs, starts it
        again on the same socket; yields when the stop began. The new server
        is up before the block is left."""
        socket = self.server.pulse_server
        when = time.monotonic()
        self.server.stop()
        restart = threading.Thread(target=self.server.start)
        restart.start()
        try:
            yield when
        finally:
            restart.join()
        self.assertTrue(self.server.alive())
        self.assertEqual(socket, self.server.pulse_server)

    def test_server_gone_while_idle_or_playing(self):
        # Standard input stays open and silent throughout: the exit must not
        # wait for the reader's read of it to return.
        for fault in ("kill", "restart"):
            for phase in ("idle", "playing"):
                with self.subTest(fault=fault, phase=phase):
                    self.fresh_server()
                    player = self.start_player()
                    if phase == "playing":
                        self.start_clip(player, 5, 5 * SECOND)
                    message = f"TTS output write: {TERMINATED}\n"
                    if fault == "kill":
                        took = self.assert_ends(player, 1, message, self.kill_server(player))
                    else:
                        with self.restarted_server() as since:
                            took = self.assert_ends(player, 1, message, since)
                    self.assertEqual([], player.unclaimed())  # no "completed"
                    note(f"server {fault} while {phase}: exit 1 after {took * 1000:.0f} ms")

    def test_server_frozen_then_resumed(self):
        # SIGSTOP holds the server: the loop waits for it, the reader
        # does not, and once the server runs again the clip plays on.
        player = self.start_player()
        self.start_clip(player, 5, SECOND)
        os.kill(self.server.pid, signal.SIGSTOP)
        try:
            player.send(h.load(9, h.counter_clip(10)) + h.play(5))
            player.wait_event("busy", id=9, timeout=WAIT)
            player.wait_event("invalid", id=5, timeout=WAIT)
        finally:
            os.kill(self.server.pid, signal.SIGCONT)
        player.wait_event("completed", id=5, timeout=WAIT)
        player.close_stdin()
        self.assert_ends(player, 0, "", time.monotonic())
        self.assertEqual([], player.unclaimed())
        note("server frozen while playing: answers went on, the clip completed once resumed")

    def test_server_killed_while_a_clip_plays_out(self):
        # A 20 ms clip goes into the stream whole; the timing update that
        # would show it played out finds the server gone.
        player = self.paused_player(at="timing")
        player.wait_event("ready", id=0, timeout=WAIT)
        player.send(h.load(3, h.counter_clip(SECOND // 50)) + h.play(3))
        self.paused_at("timing")  # where the server put the clip
        self.go()
        self.paused_at("timing")  # whether it has been played
        since = time.monotonic()
        self.server.kill()
        self.go()
        took = self.assert_ends(player, 1, f"TTS output write: {TERMINATED}\n", since)
        self.assertEqual(["loaded"], [e["event"] for e in player.unclaimed()])
        note(f"server killed while a clip played out: exit 1 after {took * 1000:.0f} ms")


class TimerFaultTest(PlayerCase):
    def test_a_timer_that_cannot_be_set_ends_the_run_with_the_reason(self):
        # The clip's end is waited for with a libpulse timer; when none can
        # be had the player must say so and end, not wait for ever.
        env = dict(self.server.env, LD_PRELOAD=PAUSE_HOOK, KST_PAUSE_AT="no-timer")
        player = h.Player([PLAYER, "--resident"], env=with_options(env, verify_asan_link_order=0))
        self.addCleanup(player.close)
        player.wait_event("ready", id=0, timeout=WAIT)
        since = time.monotonic()
        player.send(h.load(1, h.counter_clip(SECOND // 2)) + h.play(1))
        player.wait_event("loaded", id=1, timeout=WAIT)
        took = self.assert_ends(
            player, 1, "TTS output latency unavailable: Internal error\n", since)
        self.assertEqual([], player.unclaimed())  # no "completed"
        note(f"no timer for the clip's end: exit 1 after {took * 1000:.0f} ms")


class InputCutTest(PlayerCase):
    """Standard input ends inside a frame: the channel ends as at any end of
    input, the cut frame does nothing, and a clip playing is cut short."""

    def test_input_closed_inside_a_frame(self):
        cases = (
            ("inside a header", False, h.play(9)[:7]),
            ("inside a 64 MiB payload", False, h.frame(h.LOAD, 9, length=MAX_LOAD) + bytes(48 << 20)),
            ("inside a payload while a clip plays", True,
             h.frame(h.LOAD, 9, length=MAX_LOAD) + bytes(1 << 20)),
        )
        for name, playing, cut in cases:
            with self.subTest(name):
                player = self.start_player()
                if playing:
                    self.start_clip(player, 8, 10 * SECOND)
                player.send(cut, timeout=WAIT)
                player.close_stdin()
                took = self.assert_ends(player, 0, "", time.monotonic())
                self.assertEqual([], player.unclaimed())  # no loaded, busy or completed
                note(f"stdin closed {name}: exit 0 after {took * 1000:.0f} ms")


class StalledHostTest(PlayerCase):
    def test_host_that_stops_reading_events_loses_no_audio_and_no_event(self):
        # The host sends a clip and then a flood of refused Plays without
        # reading: the answers fill the stdout pipe and the player's queue,
        # the player stops taking input, and the clip plays on untouched.
        # Everything owed arrives once the host reads. A player that waits
        # on the host loses audio every time; the server's own rare
        # underruns, which it logs, are played again.
        recorder = h.MonitorRecorder(self.server, latency_msec=5).start()
        self.addCleanup(recorder.stop)
        recorder.warm_up(timeout=20)
        h.until_intact(self.server, lambda: self.play_to_a_stalled_host(recorder))

    def play_to_a_stalled_host(self, recorder) -> h.Played:
        proc = subprocess.Popen([PLAYER, "--resident"], env=self.server.env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(h.close_process, proc, WAIT)
        out = proc.stdout.fileno()
        capacity = fcntl.fcntl(out, 1032)  # F_GETPIPE_SZ
        line = len(b'{"event":"invalid","id":999,"frames":0}\n')
        refused = 8 * capacity // line
        clip = h.counter_clip(2 * SECOND, start=1000)
        frames = h.load(1, clip) + h.play(1) + h.play(999) * refused

        self.assertEqual(b'{"event":"ready","id":0,"frames":0}\n', self.read_line(out))
        recorder.wait_frames(recorder.frame_count() + 3 * 480, timeout=WAIT)
        start = recorder.frame_count()
        writer = StdinWriter(proc, frames)
        # Full: each of the pipe's 16 pages holds whole lines only.
        wait_until(lambda: self.pending(out) > capacity - 16 * line, WAIT,
                   "the stdout pipe to fill")
        # The clip plays to its end while the host still reads nothing.
        recorder.wait_frames(start + 2 * SECOND + SECOND // 5, timeout=WAIT)
        self.assertIsNone(proc.poll())
        self.assertFalse(writer.wait(0), "the player took all input from a host that reads nothing")
        report = recorder.clip_report(clip, start)
        note(f"stdout pipe of {capacity} bytes full with {writer.sent} of {len(frames)} "
             f"input bytes taken; clip at the sink: {report.summary()}")

        lines = []
        buffered = b""
        while len(lines) < 2 + refused:
            ready, _, _ = select.select([out], [], [], WAIT)
            self.assertTrue(ready, f"events stopped after {len(lines)} lines")
            chunk = os.read(out, 1 << 16)
            self.assertTrue(chunk, f"stdout closed after {len(lines)} lines")
            buffered += chunk
            *done, buffered = buffered.split(b"\n")
            lines += [line.decode() for line in done]
        self.assertTrue(writer.wait(WAIT), "the player stopped taking input")

        self.assertEqual('{"event":"loaded","id":1,"frames":96000}', lines[0])
        rest = lines[1:]
        self.assertEqual(['{"event":"completed","id":1,"frames":0}'],
                         [l for l in rest if "completed" in l])
        self.assertEqual(['{"event":"invalid","id":999,"frames":0}'] * refused,
                         [l for l in rest if "completed" not in l])
        note(f"{refused} answers and completed all arrived")

        # And the player goes on: a new clip plays to its end.
        os.write(proc.stdin.fileno(), h.load(2, h.counter_clip(480)) + h.play(2))
        proc.stdin.close()
        tail = self.read_all(proc, out)
        self.assertEqual(['{"event":"loaded","id":2,"frames":480}'], tail[:1])
        self.assertEqual(0, proc.wait(WAIT))
        self.assertEqual(b"", proc.stderr.read())
        return h.Played(report)

    @staticmethod
    def read_line(fd: int) -> bytes:
        """Reads one line byte by byte, so nothing after it is taken."""
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([fd], [], [], WAIT)
            if not ready:
                break
            byte = os.read(fd, 1)
            if not byte:
                break
            line += byte
        return line

    @staticmethod
    def pending(fd: int) -> int:
        return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), sys.byteorder)

    @staticmethod
    def read_all(proc, fd):
        data = b""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(fd, 1 << 16) if ready else b""
            if not chunk:
                break
            data += chunk
        return data.decode().splitlines()



class StdinWriter:
    """Writes bytes to a process's stdin from a thread, as far as it takes
    them; .sent counts what it took."""

    def __init__(self, proc, data: bytes):
        self.sent = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(proc.stdin.fileno(), data),
                                        daemon=True)
        self._thread.start()

    def _run(self, fd, data):
        view = memoryview(data)
        try:
            while self.sent < len(view):
                self.sent += os.write(fd, view[self.sent:self.sent + 4096])
        except OSError:
            pass
        self._done.set()

    def wait(self, timeout: float) -> bool:
        return self._done.wait(timeout)


if __name__ == "__main__":
    unittest.main()
