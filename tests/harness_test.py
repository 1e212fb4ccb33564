"""The harness's own tests: the clip matcher and the loss rule against the
shared table of cases, the frames and clips, the process runner, the
monitor recorder, and each private sound server started, restarted and
stopped.

    cd tests && python3 -m unittest -v harness_test
"""

from __future__ import annotations

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path
from unittest import mock

import harness as h

CASES = json.loads((Path(__file__).resolve().parent / "harness" / "cases.json").read_text())
CLIP = h.counter_clip(CASES["clip"]["counter_frames"], CASES["clip"]["counter_start"])


def recording(pieces) -> bytes:
    """A recording made of pieces of CLIP, as cases.json describes them."""
    fb = h.FRAME_BYTES

    def frames(a, b):
        return CLIP[a * fb:b * fb]
    out = b""
    for kind, *args in pieces:
        if kind == "clip":
            out += frames(*args)
        elif kind == "silence":
            out += bytes(args[0] * fb)
        elif kind == "frame":
            out += struct.pack("<hh", *args)
        elif kind == "swapped":
            f = frames(args[0], args[0] + 1)
            out += f[2:] + f[:2]
        elif kind in ("left_only", "right_only"):
            for k in range(*args):
                f = frames(k, k + 1)
                out += f[:2] + b"\0\0" if kind == "left_only" else b"\0\0" + f[2:]
        else:
            raise ValueError(f"unknown piece {kind!r}")
    return out


class ClipMatchTest(unittest.TestCase):
    def test_shared_cases(self):
        for case in CASES["matches"]:
            with self.subTest(case["name"]):
                r = h.analyze(recording(case["recording"]), CLIP,
                              half_frames_lost=case.get("half_frames_lost", False))
                got = {"found": r.found, "head_missing": r.head_missing,
                       "tail_missing": r.tail_missing, "drops": [list(d) for d in r.drops],
                       "gaps": [list(g) for g in r.gaps], "wrong": r.wrong,
                       "complete": r.complete}
                want = {"head_missing": 0, "tail_missing": 0, "drops": [], "gaps": [], "wrong": 0,
                        "complete": False}
                want.update({k: v for k, v in case.items() if k in got})
                self.assertEqual(want, got, r.summary())
                for key in ("first_pos", "last_pos"):
                    if key in case:
                        self.assertEqual(case[key], getattr(r, key), key)

    def test_window_of_the_recording(self):
        # The same clip twice: each half on its own holds it once, whole,
        # with positions counted from the recording's start.
        sil = bytes(10 * h.FRAME_BYTES)
        rec = sil + CLIP + sil + CLIP
        first, second = h.analyze(rec, CLIP, end=110), h.analyze(rec, CLIP, start=110)
        self.assertTrue(first.complete and second.complete)
        self.assertEqual((10, 120, 219), (first.first_pos, second.first_pos, second.last_pos))

    def test_clip_of_repeated_frames_is_found_by_its_windows(self):
        # Speech and noise repeat single frames; windows of them are unique.
        clip = b"".join(h.constant_clip(3, v) for v in range(1, 200))
        rec = bytes(400) + clip[:300 * 4] + clip[320 * 4:] + bytes(400)
        r = h.analyze(rec, clip)
        self.assertEqual((len(clip) // 4 - 20, [(300, 20)], 0), (r.found, r.drops, r.wrong),
                         r.summary())


class FakeLog:
    """A server log that reports the given underrun counts, one per attempt."""

    def __init__(self, underruns, logs_every_underrun):
        self.counts = list(underruns)
        self.logs_every_underrun = logs_every_underrun
        self.marks = 0

    def log_mark(self) -> int:
        self.marks += 1
        return self.marks

    def underrun_count(self, since: int) -> int:
        return self.counts[since - 1]


class LossRuleTest(unittest.TestCase):
    def test_shared_cases(self):
        for case in CASES["losses"]:
            with self.subTest(case["name"]):
                attempts = case["attempts"]
                log = FakeLog([a.get("underruns", 0) for a in attempts], case["logs_every_underrun"])
                played = []

                def play_once():
                    a = attempts[len(played)]
                    report = h.analyze(recording(a["recording"]), CLIP) if "recording" in a else None
                    played.append(h.Played(report, a.get("problem", ""), a.get("checked", True),
                                           result=len(played) + 1))
                    return played[-1]
                if case["outcome"] == "intact":
                    self.assertEqual(case["played"], h.until_intact(log, play_once).result)
                else:
                    with self.assertRaises(AssertionError):
                        h.until_intact(log, play_once)
                self.assertEqual(case["played"], len(played))

    def test_reasons_name_what_was_lost(self):
        drop = h.analyze(recording([["clip", 0, 40], ["clip", 45, 100]]), CLIP)
        self.assertEqual(h.Verdict(h.FAILED, f"{drop.summary()}; the server logged no loss"),
                         h.judge(h.Played(drop), underruns=0, logs_every_underrun=True))
        self.assertEqual(h.Verdict(h.AGAIN, "completed early; the server logged 2 underruns"),
                         h.judge(h.Played(h.analyze(CLIP, CLIP), "completed early"), 2, True))


class FramesAndClipsTest(unittest.TestCase):
    def test_counter_clip_frames_are_distinct_and_never_silent(self):
        for start, frames in [(1, h.RATE * 5), (65530, 20), (0, 3)]:
            with self.subTest(start=start):
                values = h.decode_counter(h.counter_clip(frames, start))
                self.assertEqual(values, list(range(start, start + frames)))
        with self.assertRaises(ValueError):
            h.counter_clip(10, start=h.SILENT_N - 5)

    def test_control_frames(self):
        self.assertEqual(h.load(7, b"\x01\x02\x03\x04"),
                         b"KSTA" + bytes([1, 0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4]))
        self.assertEqual(h.play(0x01020304), b"KSTA\x02\x00\x00\x00\x04\x03\x02\x01\x00\x00\x00\x00")
        self.assertEqual(h.stop(9), b"KSTA\x03\x00\x00\x00\x09\x00\x00\x00\x00\x00\x00\x00")
        self.assertEqual(h.quit(), b"KSTA\x04" + bytes(11))
        self.assertEqual(h.constant_clip(2, -2, 3), b"\xfe\xff\x03\x00" * 2)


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
        clip = h.counter_clip(48000 * 3)  # larger than a pipe buffer
        with h.Player([sys.executable, "-c", FAKE_PLAYER]) as p:
            p.wait_event("ready")
            p.send(h.load(1, clip) + h.play(1) + h.play(2) + h.stop(1))
            self.assertEqual(p.wait_event("started", id=2)["id"], 2)
            first = p.wait_event("started")
            self.assertEqual(first["id"], 1)
            self.assertEqual(p.wait_event("loaded", id=1)["bytes"], len(clip))
            self.assertLessEqual(first.t, time.monotonic())
            with self.assertRaises(h.WaitTimeout):
                p.wait_event("started", timeout=0.3)
            p.send(h.quit())
            p.wait_event("bye")
            self.assertEqual(p.wait_exit(5), 0)
            self.assertEqual(p.stderr_text(), "quitting\n")
            self.assertEqual(p.bad_lines(), ["not json"])
            self.assertEqual([e["event"] for e in p.unclaimed()], ["stopped"])

    def test_exit_fails_a_wait_at_once(self):
        with h.Player([sys.executable, "-c", FAKE_PLAYER]) as p:
            p.close_stdin()
            t0 = time.monotonic()
            with self.assertRaisesRegex(AssertionError, "closed stdout"):
                p.wait_event("started", timeout=30)
            self.assertLess(time.monotonic() - t0, 10)
            self.assertEqual(p.wait_exit(5), 3)

    def test_cleanup_kills_a_hung_process(self):
        with h.Player([sys.executable, "-c", "import time; time.sleep(60)"]) as p:
            with self.assertRaises(h.WaitTimeout):
                p.wait_exit(0.2)
        self.assertIsNotNone(p.proc.poll())


class StampedRecordsTest(unittest.TestCase):
    def test_records_split_across_reads_are_joined(self):
        # A stand-in for bench/monitor_recorder: two records, the second a
        # hole, written a few bytes at a time.
        folder = Path(tempfile.mkdtemp(prefix="kst-recorder-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        records = (struct.pack("<QII", 1_000_000_000, 8, 0) + h.counter_clip(2) +
                   struct.pack("<QII", 1_500_000_000, 12, 1) + bytes(12))
        program = folder / "recorder"
        program.write_text(f"#!{sys.executable}\nimport os, sys, time\n"
                           f"data = {records!r}\n"
                           "for i in range(0, len(data), 5):\n"
                           "    os.write(1, data[i:i + 5]); time.sleep(0.001)\n")
        program.chmod(0o755)
        server = mock.Mock(env=dict(os.environ))
        with h.MonitorRecorder(server, program=program) as rec:
            rec.wait_frames(5, timeout=10)
            self.assertEqual(h.counter_clip(2) + bytes(12), rec.snapshot())
            self.assertEqual((1.0, 1.0, 1.5, 1.5), tuple(rec.arrival_time(p) for p in (0, 1, 2, 4)))
            self.assertEqual((0, 2, 5), (rec.pos_at(0.5), rec.pos_at(1.2), rec.pos_at(2.0)))
            self.assertEqual(1, rec.holes)
            # Frame 0 came with frame 1 at 1.0 s, so it played a frame
            # earlier; the chunk at 1.5 s bounds it no better.
            self.assertEqual(1.0 - 1 / h.RATE, rec.played_by(0, window=0.5))
            # The stand-in has ended: a wait for more fails at once.
            with self.assertRaisesRegex(RuntimeError, "ended early"):
                rec.wait_frames(6, timeout=10)


def processes_mentioning(text: str) -> list[int]:
    """Live (non-zombie) processes whose command line or environment holds text."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                seen = f.read()
            with open(f"/proc/{entry}/environ", "rb") as f:
                seen += f.read()
            with open(f"/proc/{entry}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if text.encode() in seen and state not in (b"Z", b"X"):
            found.append(int(entry))
    return found


class ServerCases:
    """The cases every server passes; a subclass names the server."""

    kind: str

    def server(self, **options) -> h.PrivateServer:
        server = h.PrivateServer(self.kind, **options)
        self.addCleanup(server.close)
        return server.start()

    def pacat(self, server, pcm, timeout=10):
        return subprocess.run(
            ["pacat", f"--device={h.SINK}", "--format=s16le", f"--rate={h.RATE}",
             f"--channels={h.CHANNELS}", "--raw", "--stream-name=selftest"],
            input=pcm, env=server.env, capture_output=True, timeout=timeout)

    def test_clip_reaches_the_monitor_in_order(self):
        clip = h.counter_clip(h.RATE // 2, start=70000)
        t0 = time.monotonic()
        server = self.server()
        with h.MonitorRecorder(server) as rec:
            t_server = time.monotonic() - t0
            warm = rec.warm_up(timeout=20)
            mark, log_mark = rec.mark(), server.log_mark()
            out = self.pacat(server, clip)
            self.assertEqual(out.returncode, 0, out.stderr)
            end = rec.wait_for(clip[-40:], timeout=5, start=mark) + 10
            r = rec.clip_report(clip, start=mark)
            print(f"\n  {self.kind} up in {t_server:.2f}s, monitor warm after {warm:.2f}s; "
                  f"{r.summary()}; underrun lines: {server.underrun_lines(log_mark)}",
                  file=sys.stderr)
            self.assertTrue(r.ok, r.summary())
            self.assertEqual(r.last_pos, end - 1)
            self.assertEqual(r.tail_missing, 0)
            # A newly connected stream loses its first few ms on the monitor
            # (and more after an underrun): count it, but it must stay small.
            self.assertGreaterEqual(r.found, len(clip) // 4 * 9 // 10, r.summary())

    def test_stop_leaves_nothing_behind(self):
        server = self.server()
        folder = str(server.dir)
        self.assertTrue(server.alive())
        self.assertEqual(f"unix:{folder}/pulse/native", server.pulse_server)
        self.assertIn(f"Server String: {server.pulse_server}", server.pactl("info"))
        self.assertIn(h.SINK, server.pactl("list", "short", "sinks"))
        pids = server.pids()
        self.assertIn(server.pid, pids.values())
        server.close()
        self.assertFalse(server.alive())
        self.assertEqual([], processes_mentioning(folder))
        self.assertFalse(os.path.exists(folder))

    def test_restart_after_a_crash_keeps_socket_environment_and_log(self):
        server = self.server()
        env, old_pid, old_log = dict(server.env), server.pid, server.log_text()
        server.kill()
        self.assertFalse(server.alive())
        self.assertNotEqual(0, subprocess.run(["pactl", "info"], env=env, capture_output=True,
                                              timeout=5).returncode)
        server.restart()
        self.assertNotEqual(old_pid, server.pid)
        self.assertEqual(env, server.env)
        self.assertIn(h.SINK, server.pactl("list", "short", "sinks"))
        # The log goes on, so marks taken before the restart still hold.
        self.assertTrue(server.log_text().startswith(old_log))
        self.assertGreater(server.log_mark(), len(old_log))
        # And a stop in between, as a session ends it.
        server.stop()
        self.assertEqual({}, server.pids())
        server.start()
        self.assertIn(h.SINK, server.pactl("list", "short", "sinks"))

    def test_without_sink(self):
        server = self.server(sink=False)
        self.assertNotIn(h.SINK, server.pactl("list", "short", "sinks"))

    def test_script_refuses_a_second_server_in_the_same_folder(self):
        server = self.server()
        out = subprocess.run([str(server.kind.script), "start", str(server.dir)],
                             capture_output=True, text=True, timeout=15)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("already runs", out.stderr)
        self.assertTrue(server.alive())


class PulseAudioServerTest(ServerCases, unittest.TestCase):
    kind = "pulseaudio"

    def test_without_sink_a_stream_for_it_fails(self):
        server = self.server(sink=False)
        self.assertNotEqual(0, self.pacat(server, h.constant_clip(480, 1)).returncode)

    def test_norewinds(self):
        server = self.server(norewinds=True)
        self.assertIn("norewinds=1", server.pactl("list", "short", "modules"))

    def test_caller_environment_does_not_leak(self):
        bogus = {"PULSE_SERVER": "unix:/nonexistent/native", "PULSE_SINK": "nowhere",
                 "PULSE_RUNTIME_PATH": "/nonexistent"}
        with mock.patch.dict(os.environ, bogus):
            server = self.server()
        self.assertNotIn("PULSE_SINK", server.env)
        self.assertIn(h.SINK, server.pactl("list", "short", "sinks"))


@unittest.skipUnless(shutil.which("pipewire-pulse"), "PipeWire is not installed")
class PipeWireServerTest(ServerCases, unittest.TestCase):
    kind = "pipewire"

    def test_every_process_is_counted(self):
        server = self.server()
        self.assertEqual({"dbus", "pipewire", "wireplumber", "pipewire-pulse"}, set(server.pids()))
        self.assertEqual(server.pid, server.pids()["pipewire-pulse"])


if __name__ == "__main__":
    unittest.main()
