"""Self-test of the private-server harness: python3 -m unittest tests/pulse_harness_selftest.py"""

import os
import subprocess
import sys
import textwrap
import time
import unittest
from pathlib import Path
from unittest import mock

sys.path.insert(0, str(Path(__file__).resolve().parent))

import pulse_harness as ph  # noqa: E402


def processes_mentioning(text: str) -> list[int]:
    """Live (non-zombie) processes whose command line contains text."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{entry}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if text.encode() in cmdline and state not in (b"Z", b"X"):
            found.append(int(entry))
    return found


class ClipTest(unittest.TestCase):
    def test_counter_clip_frames_are_distinct_and_never_silent(self):
        for start, frames in [(1, ph.RATE * 5), (65530, 20), (0, 3)]:
            with self.subTest(start=start):
                values = ph.decode_counter(ph.counter_clip(frames, start))
                self.assertEqual(values, list(range(start, start + frames)))

    def test_counter_clip_refuses_a_range_with_a_silent_frame(self):
        with self.assertRaises(ValueError):
            ph.counter_clip(10, start=ph._SILENT_N - 5)

    def test_control_frames(self):
        self.assertEqual(ph.load(7, b"\x01\x02\x03\x04"),
                         b"KSTA" + bytes([1, 0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4]))
        self.assertEqual(ph.play(0x01020304), b"KSTA\x02\x00\x00\x00\x04\x03\x02\x01\x00\x00\x00\x00")
        self.assertEqual(ph.stop(9), b"KSTA\x03\x00\x00\x00\x09\x00\x00\x00\x00\x00\x00\x00")
        self.assertEqual(ph.quit(), b"KSTA\x04" + bytes(11))
        self.assertEqual(ph.constant_clip(2, -2, 3), b"\xfe\xff\x03\x00" * 2)


class AnalyzeTest(unittest.TestCase):
    CLIP = ph.counter_clip(100, start=1000)
    SIL = bytes(ph.FRAME_BYTES)

    def f(self, a, b=None):
        """Clip frames a..b-1 (or just frame a)."""
        b = a + 1 if b is None else b
        return self.CLIP[a * 4:b * 4]

    def test_cases(self):
        other = ph.counter_clip(1, start=5)
        swapped_channels = self.f(50)[2:] + self.f(50)[:2]
        cases = [
            # name, recording, found, head, tail, drops, gaps, errors
            ("exact", self.f(0, 100), 100, 0, 0, [], [], 0),
            ("silence around", self.SIL * 7 + self.f(0, 100) + self.SIL * 3, 100, 0, 0, [], [], 0),
            ("head and tail lost", self.SIL + self.f(12, 90) + self.SIL, 78, 12, 10, [], [], 0),
            ("drop mid", self.f(0, 40) + self.f(45, 100), 95, 0, 0, [(40, 5)], [], 0),
            ("silent gap", self.f(0, 40) + self.SIL * 6 + self.f(40, 100), 100, 0, 0, [], [(40, 6)], 0),
            ("gap with drop", self.f(0, 40) + self.SIL * 2 + self.f(43, 100), 97, 0, 0, [(40, 3)], [(40, 2)], 0),
            ("foreign frame", self.f(0, 50) + other + self.f(50, 100), 100, 0, 0, [], [], 1),
            ("channels swapped", self.f(0, 50) + swapped_channels + self.f(51, 100), 99, 0, 0, [(50, 1)], [], 1),
            ("repeat", self.f(0, 60) + self.f(55, 100), 100, 0, 0, [], [], 5),
            ("reordered", self.f(0, 10) + self.f(11) + self.f(10) + self.f(12, 100), 99, 0, 0, [(10, 1)], [], 1),
        ]
        for name, rec, found, head, tail, drops, gaps, errors in cases:
            with self.subTest(name):
                r = ph.analyze(rec, self.CLIP)
                self.assertEqual((r.found, r.head_missing, r.tail_missing, r.drops, r.gaps, len(r.errors)),
                                 (found, head, tail, drops, gaps, errors), r.summary())
                self.assertEqual(r.ok, errors == 0)
                self.assertEqual(r.complete, name in ("exact", "silence around"))

    def test_absent_clip_and_window(self):
        rec = self.SIL * 10 + self.f(0, 100) + self.SIL * 10 + self.f(0, 100)
        self.assertFalse(ph.analyze(self.SIL * 50, self.CLIP).ok)
        # The whole recording holds the clip twice: that is a repeat ...
        self.assertFalse(ph.analyze(rec, self.CLIP).ok)
        # ... but each half on its own is complete, at the right position.
        first = ph.analyze(rec, self.CLIP, end=110)
        second = ph.analyze(rec, self.CLIP, start=110)
        self.assertTrue(first.complete and second.complete)
        self.assertEqual((first.first_pos, second.first_pos, second.last_pos), (10, 120, 219))

    def test_clip_with_repeated_frames_is_refused(self):
        with self.assertRaises(ValueError):
            ph.analyze(b"", ph.constant_clip(4, 100))


# A stand-in for the player: answers each control frame with an event.
FAKE_PLAYER = textwrap.dedent("""
    import json, struct, sys
    inp = sys.stdin.buffer
    print(json.dumps({"event": "ready"}), flush=True)
    print("not json", flush=True)
    while True:
        head = inp.read(16)
        if len(head) < 16:
            sys.exit(3)
        magic, kind, id, length = struct.unpack("<4sIII", head)
        inp.read(length)
        name = {1: "loaded", 2: "started", 3: "stopped", 4: "bye"}[kind]
        print(json.dumps({"event": name, "id": id, "bytes": length}), flush=True)
        if kind == 4:
            sys.stderr.write("quitting\\n")
            sys.exit(0)
""")


class PlayerTest(unittest.TestCase):
    def test_events_are_handed_out_once_and_in_order(self):
        clip = ph.counter_clip(48000 * 3)  # larger than a pipe buffer
        with ph.Player([sys.executable, "-c", FAKE_PLAYER]) as p:
            p.wait_event("ready")
            p.send(ph.load(1, clip) + ph.play(1) + ph.play(2) + ph.stop(1))
            self.assertEqual(p.wait_event("started", id=2)["id"], 2)
            first = p.wait_event("started")
            self.assertEqual(first["id"], 1)
            self.assertEqual(p.wait_event("loaded", id=1)["bytes"], len(clip))
            self.assertLessEqual(first.t, time.monotonic())
            with self.assertRaises(ph.WaitTimeout):
                p.wait_event("started", timeout=0.3)
            p.send(ph.quit())
            p.wait_event("bye")
            self.assertEqual(p.wait_exit(5), 0)
            self.assertEqual(p.stderr_text(), "quitting\n")
            self.assertEqual(p.bad_lines(), ["not json"])
            self.assertEqual([e["event"] for e in p.unclaimed()], ["stopped"])

    def test_exit_fails_a_wait_at_once(self):
        with ph.Player([sys.executable, "-c", FAKE_PLAYER]) as p:
            p.close_stdin()
            t0 = time.monotonic()
            with self.assertRaisesRegex(AssertionError, "closed stdout"):
                p.wait_event("started", timeout=30)
            self.assertLess(time.monotonic() - t0, 10)
            self.assertEqual(p.wait_exit(5), 3)

    def test_cleanup_kills_a_hung_process(self):
        with ph.Player([sys.executable, "-c", "import time; time.sleep(60)"]) as p:
            with self.assertRaises(ph.WaitTimeout):
                p.wait_exit(0.2)
        self.assertIsNotNone(p.proc.poll())


class ServerTest(unittest.TestCase):
    def pacat(self, srv, pcm, timeout=10):
        return subprocess.run(
            ["pacat", f"--device={ph.SINK}", "--format=s16le", f"--rate={ph.RATE}",
             f"--channels={ph.CHANNELS}", "--raw", "--stream-name=selftest"],
            input=pcm, env=srv.env, capture_output=True, timeout=timeout)

    def test_clip_reaches_the_monitor_in_order(self):
        clip = ph.counter_clip(ph.RATE // 2, start=70000)
        t0 = time.monotonic()
        with ph.PrivateServer() as srv, ph.MonitorRecorder(srv) as rec:
            t_server = time.monotonic() - t0
            warm = rec.warm_up(timeout=10)
            mark, log_mark = rec.mark(), srv.log_mark()
            out = self.pacat(srv, clip)
            self.assertEqual(out.returncode, 0, out.stderr)
            end = rec.wait_for(clip[-40:], timeout=5, start=mark) + 10
            r = ph.analyze(rec.snapshot(), clip, start=mark)
            underruns = srv.underrun_lines(log_mark)
            print(f"\n  server up in {t_server:.2f}s, monitor warm after {warm:.2f}s; {r.summary()}; "
                  f"underrun lines: {underruns}", file=sys.stderr)
            self.assertTrue(r.ok, r.summary())
            self.assertEqual(r.last_pos, end - 1)
            self.assertEqual(r.tail_missing, 0)
            # A newly connected stream loses its first few ms on the monitor
            # (and more after an underrun): count it, but it must stay small.
            self.assertGreaterEqual(r.found, len(clip) // 4 * 9 // 10, r.summary())

    def test_stop_leaves_nothing_behind(self):
        srv = ph.PrivateServer()
        with srv:
            pid, folder = srv.pid, str(srv.dir)
            self.assertTrue(srv.alive())
            self.assertEqual(srv.pulse_server, f"unix:{folder}/pulse/native")
            self.assertIn(f"Server String: {srv.pulse_server}", srv.pactl("info"))
            self.assertIn(ph.SINK, srv.pactl("list", "short", "sinks"))
        self.assertFalse(srv.alive())
        self.assertEqual(processes_mentioning(folder), [])
        self.assertFalse(os.path.exists(folder))
        self.assertNotIn(pid, processes_mentioning("pulseaudio"))

    def test_caller_environment_does_not_leak(self):
        bogus = {"PULSE_SERVER": "unix:/nonexistent/native", "PULSE_SINK": "nowhere",
                 "PULSE_RUNTIME_PATH": "/nonexistent"}
        with mock.patch.dict(os.environ, bogus), ph.PrivateServer() as srv:
            self.assertNotIn("PULSE_SINK", srv.env)
            self.assertIn(ph.SINK, srv.pactl("list", "short", "sinks"))

    def test_without_sink(self):
        with ph.PrivateServer(sink=False) as srv:
            self.assertNotIn(ph.SINK, srv.pactl("list", "short", "sinks"))
            out = self.pacat(srv, ph.constant_clip(480, 1))
            self.assertNotEqual(out.returncode, 0)

    def test_kill_then_close(self):
        with ph.PrivateServer(norewinds=True) as srv:
            self.assertIn("norewinds=1", srv.pactl("list", "short", "modules"))
            srv.kill()
            self.assertFalse(srv.alive())
            self.assertNotEqual(subprocess.run(["pactl", "info"], env=srv.env, capture_output=True,
                                               timeout=5).returncode, 0)

    def test_script_refuses_a_second_server_in_the_same_folder(self):
        with ph.PrivateServer() as srv:
            out = subprocess.run([str(ph.PULSE_SERVER_SCRIPT), "start", str(srv.dir)],
                                 capture_output=True, text=True, timeout=15)
            self.assertNotEqual(out.returncode, 0)
            self.assertIn("already runs", out.stderr)
            self.assertTrue(srv.alive())


if __name__ == "__main__":
    unittest.main()
