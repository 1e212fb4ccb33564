"""A host that stops reading its events for a while, as a busy host does,
while a long clip plays and it goes on sending Loads (answered "busy"). The
player must neither lose audio nor drop, repeat or reorder an event: the
sink gets every frame of the clip, and once the host reads again it gets
every answer once, in the order the frames were sent, with "completed" in
its place.

The player binary is $ANNOUNCEMENT_RESIDENT (default: the release build).
$RESIDENT_SERVER picks the sound server: "pulseaudio" (default) or
"pipewire" (which the player then reaches natively).
"""

from __future__ import annotations

import os
import select
import subprocess
import sys
import threading
import time
import unittest

import harness as h

PLAYER = os.environ.get(
    "ANNOUNCEMENT_RESIDENT", str(h.REPO / "build" / "release" / "announcement-resident"))
SERVER_KIND = os.environ.get("RESIDENT_SERVER", "pulseaudio")
WAIT = 10.0  # seconds for any one event, audio or exit
SECOND = h.RATE  # frames
CLIP = h.counter_clip(10 * SECOND, start=1000)
SMALL = h.counter_clip(4)  # what each refused Load carries


def note(text: str):
    print(f"[{SERVER_KIND}] {text}", file=sys.stderr, flush=True)


def line(event: str, id: int, frames: int = 0) -> str:
    return f'{{"event":"{event}","id":{id},"frames":{frames}}}'


class LoadFlood:
    """Sends Loads with ids 2, 3, ... to the player's stdin from a thread,
    each frame whole, as fast as the player takes them, until stop(); a
    frame begun is finished first. .sent counts the Loads sent in full."""

    def __init__(self, fd: int):
        self.sent = 0
        self._fd = fd
        self._stop = threading.Event()
        self._error: BaseException | None = None
        os.set_blocking(fd, False)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            while not self._stop.is_set():
                self._write_all(h.load(2 + self.sent, SMALL))
                self.sent += 1
        except BaseException as e:  # reported by stop()
            self._error = e

    def _write_all(self, data: bytes):
        view = memoryview(data)
        deadline = time.monotonic() + 60
        while view:
            if time.monotonic() > deadline:
                raise h.WaitTimeout("the player took no input for 60 s")
            select.select([], [self._fd], [], 0.1)
            try:
                view = view[os.write(self._fd, view):]
            except BlockingIOError:
                pass

    def stop(self):
        self._stop.set()

    def running(self) -> bool:
        return self._thread.is_alive()

    def join(self, timeout: float):
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise h.WaitTimeout("the Load flood never finished its last frame")
        if self._error:
            raise self._error


class StalledHostTest(unittest.TestCase):
    """One server and one warmed-up recorder of its sink for the class."""

    @classmethod
    def setUpClass(cls):
        cls.server = h.PrivateServer(SERVER_KIND).start()
        cls.recorder = h.MonitorRecorder(cls.server, latency_msec=5).start()
        try:
            cls.recorder.warm_up(timeout=20)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.recorder.stop()
        cls.server.close()

    def test_a_host_silent_for_a_while_loses_no_audio_and_no_event(self):
        # 5 s: "completed" comes after the host reads again; 10 s: it comes
        # while the host still reads nothing, behind the waiting answers.
        for stall in (5.0, 10.0):
            with self.subTest(stall=stall):
                # A 10 s clip on PulseAudio, fed by an ordinary thread:
                # the server drops a few milliseconds of it now and then on
                # a busy two-core machine, and logs it; more tries than a
                # short clip needs before that counts as the player's.
                played = h.until_intact(self.server, lambda: self.play_stalled(stall),
                                        attempts=5)
                note(f"host silent for {stall:.0f} s: {played.result} answers in order; "
                     f"clip at the sink: {played.report.summary()}")

    def play_stalled(self, stall: float) -> h.Played:
        proc = subprocess.Popen([PLAYER, "--resident"], env=self.server.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(h.close_process, proc, WAIT)
        out = proc.stdout.fileno()
        self.assertEqual(line("ready", 0), read_line(out))
        # The monitor misses the first moments of a new stream.
        self.recorder.wait_frames(self.recorder.frame_count() + 3 * 480, timeout=WAIT)

        start = self.recorder.frame_count()
        proc.stdin.write(h.load(1, CLIP) + h.play(1))
        proc.stdin.flush()
        flood = LoadFlood(proc.stdin.fileno())
        # The host reads nothing for `stall` seconds; the player must live on.
        with self.assertRaises(subprocess.TimeoutExpired):
            proc.wait(stall)
        flood.stop()

        lines = []
        pending = b""
        deadline = time.monotonic() + 10 + WAIT
        while line("completed", 1) not in lines or len(lines) < 2 + flood.sent \
                or flood.running():
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"events stopped after {len(lines)} lines; "
                                        f"{flood.sent} Loads sent")
            ready, _, _ = select.select([out], [], [], min(left, 0.1))
            if not ready:
                continue
            chunk = os.read(out, 1 << 16)
            self.assertTrue(chunk, f"stdout closed after {len(lines)} lines")
            *done, pending = (pending + chunk).split(b"\n")
            lines += [l.decode() for l in done]
        flood.join(WAIT)
        self.recorder.wait_frames(self.recorder.frame_count() + SECOND // 10, timeout=WAIT)
        report = self.recorder.clip_report(CLIP, start)

        proc.stdin.close()
        self.assertEqual(0, proc.wait(WAIT))
        self.assertEqual(b"", proc.stdout.read())
        self.assertEqual(b"", proc.stderr.read())

        # Every answer once, in order: "busy" while the clip played, then
        # "loaded" once it had completed.
        self.assertEqual(line("loaded", 1, 10 * SECOND), lines[0])
        done_at = lines.index(line("completed", 1))
        answers = lines[1:done_at] + lines[done_at + 1:]
        expected = [line("busy" if i < done_at - 1 else "loaded", 2 + i,
                         0 if i < done_at - 1 else 4) for i in range(flood.sent)]
        self.assertEqual(expected, answers)
        self.assertGreater(done_at, 1, "no Load was refused while the clip played")
        return h.Played(report, result=flood.sent)


def read_line(fd: int) -> str:
    """One line, read byte by byte so nothing after it is taken."""
    data = b""
    deadline = time.monotonic() + WAIT
    while not data.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        byte = os.read(fd, 1) if ready else b""
        if not byte:
            break
        data += byte
    return data.decode().rstrip("\n")


if __name__ == "__main__":
    unittest.main()
