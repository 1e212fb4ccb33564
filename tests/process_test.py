"""The built player driven as a host drives it, against a private sound server.

Frames go in on stdin, event lines come back on stdout, and what reaches the
sink is recorded from its monitor, so the audio itself is checked. Every wait
is for an event or for audio, with a deadline.

The player binary is $ANNOUNCEMENT_RESIDENT (default: the release build).
$RESIDENT_SERVER picks the sound server: "pulseaudio" (default) or "pipewire".
"""

from __future__ import annotations

import array
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import harness as h
from harness.waits import pid_gone

PLAYER = os.environ.get(
    "ANNOUNCEMENT_RESIDENT", str(h.REPO / "build" / "release" / "announcement-resident"))
SERVER_KIND = os.environ.get("RESIDENT_SERVER", "pulseaudio")
WAIT = 10.0  # seconds for any one event, audio or exit
SECOND = h.RATE  # frames


PIPEWIRE = SERVER_KIND == "pipewire"


def make_server(**kwargs) -> h.PrivateServer:
    return h.PrivateServer(SERVER_KIND, **kwargs)


def note(text: str):
    """Figures worth seeing in the test log even when the test passes."""
    print(f"[{SERVER_KIND}] {text}", file=sys.stderr, flush=True)


def frame_bytes(left: int, right: int) -> bytes:
    return h.constant_clip(1, left, right)


def completed_late(done: h.Event, recorder: h.MonitorRecorder, last_pos: int,
                   inserted: float = 0.0) -> str:
    """"" when "completed" came after frame last_pos was played, less
    `inserted` seconds of silence the server put in before it; else how
    early it came, a problem for the loss rule.

    A machine held up for tens of milliseconds also holds up the playback
    clock, after the player has counted its drain, so "completed" early
    while the server lost audio says nothing about the player."""
    lag = done.t - recorder.played_by(last_pos)
    note(f"completed {lag * 1000:.1f} ms after the clip's last frame was played"
         f" ({inserted * 1000:.1f} ms of silence inserted)")
    if lag + inserted >= 0:
        return ""
    return f"completed {-lag * 1000:.1f} ms before the last frame was heard"


def clip_played(done: h.Event, recorder: h.MonitorRecorder, report: h.ClipReport) -> h.Played:
    """A clip's attempt for the loss rule: the clip at the sink, and whether
    "completed" came after its last frame was played (timed only when that
    frame arrived)."""
    if not report.ok or report.tail_missing:
        return h.Played(report)
    # Silence the server put in before the clip's end delays its last frame.
    inserted = (report.silent - report.dropped) / h.RATE
    return h.Played(report, completed_late(done, recorder, report.last_pos, inserted))


def faded(level: int, i: int) -> int:
    """Sample `level` at frame i of a fade block, truncated toward zero."""
    return int(level * (239 - i) / 239) if i < 240 else 0


class CommandLineTest(unittest.TestCase):
    """What the program does before it ever plays a sound."""

    def run_player(self, args, env=None):
        # stdin stays an open pipe nobody writes to: a program that read it
        # would hang and hit the timeout.
        proc = subprocess.Popen([PLAYER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        try:
            proc.wait(timeout=WAIT)
            out, err = proc.stdout.read(), proc.stderr.read()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdin.close()
            proc.stdout.close()
            proc.stderr.close()
        return proc.returncode, out.decode(), err.decode()

    def unreachable_env(self):
        folder = tempfile.mkdtemp(prefix="kst-noserver-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("PULSE_")}
        conf = Path(folder) / "client.conf"
        conf.write_text("autospawn = no\n")
        env.update(PULSE_SERVER=f"unix:{folder}/no-such-socket", PULSE_CLIENTCONFIG=str(conf),
                   HOME=folder, XDG_RUNTIME_DIR=folder)
        return env

    def test_other_command_lines_exit_2_and_print_nothing(self):
        for args in ([], ["--resident", "--resident"], ["--resident", "x"],
                     ["--resident-protocol", "--resident"], ["--Resident"],
                     ["--RESIDENT-PROTOCOL"], ["--residentx"], ["--resident-protocol="],
                     ["--resident=1"], ["-resident"], ["resident"], ["--res"], [""],
                     ["--help"]):
            with self.subTest(args=args):
                self.assertEqual((2, "", ""), self.run_player(args, self.unreachable_env()))

    def test_protocol_identifier_needs_no_server_and_no_input(self):
        self.assertEqual((0, "kestrune-resident-pcm-v1\n", ""),
                         self.run_player(["--resident-protocol"], self.unreachable_env()))

    def test_open_fails_without_a_server(self):
        self.assertEqual((1, "", "TTS output open: Connection refused\n"),
                         self.run_player(["--resident"], self.unreachable_env()))

    @unittest.skipIf(PIPEWIRE, "PipeWire plays on the default sink instead: PipeWireOnlyTest")
    def test_open_fails_when_the_sink_is_missing(self):
        with make_server(sink=False) as server:
            self.assertEqual((1, "", "TTS output open: No such entity\n"),
                             self.run_player(["--resident"], server.env))


def pw_dump(server) -> list[dict]:
    """The PipeWire graph's objects as pw-dump lists them."""
    out = subprocess.run(["pw-dump"], env=server.env, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=WAIT, check=True)
    return json.loads(out.stdout)


def realtime_threads(pid: int) -> list[int]:
    """The threads of process `pid` that run SCHED_FIFO or SCHED_RR."""
    tids = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        policy = os.sched_getscheduler(int(tid)) & ~os.SCHED_RESET_ON_FORK
        if policy in (os.SCHED_FIFO, os.SCHED_RR):
            tids.append(int(tid))
    return tids


@unittest.skipUnless(PIPEWIRE, "what differs on PipeWire")
class PipeWireOnlyTest(unittest.TestCase):
    def test_plays_through_a_stream_of_its_own_in_the_graph(self):
        # Not through pipewire-pulse: a node of the graph with the names and
        # role a desktop shows, linked to the sink, fed from a real-time
        # thread where the process may have one (root may).
        with make_server() as server:
            player = h.Player([PLAYER, "--resident"], env=server.env)
            self.addCleanup(player.close)
            player.wait_event("ready", id=0, timeout=WAIT)
            objects = pw_dump(server)
            nodes = {o["id"]: o["info"]["props"] for o in objects
                     if o["type"] == "PipeWire:Interface:Node"}
            ours = [i for i, props in nodes.items() if props.get("application.name") == "Kestrune TTS"]
            self.assertEqual(1, len(ours), nodes)
            props = nodes[ours[0]]
            expected = {"media.class": "Stream/Output/Audio", "media.role": "Accessibility",
                        "media.name": "Resident announcements", "node.latency": "256/48000",
                        "target.object": "kestrune_announcement"}
            self.assertEqual(expected, {k: props.get(k) for k in expected})
            self.assertNotIn("pipewire-pulse", props.get("client.api", ""))
            linked = {nodes[o["info"]["input-node-id"]].get("node.name") for o in objects
                      if o["type"] == "PipeWire:Interface:Link"
                      and o["info"]["output-node-id"] == ours[0]}
            self.assertEqual({"kestrune_announcement"}, linked)
            if os.geteuid() == 0:
                self.assertTrue(realtime_threads(player.pid), "no real-time thread")
            player.close_stdin()
            self.assertEqual(0, player.wait_exit(WAIT))

    def test_a_pipewire_daemon_without_audio_leaves_the_player_to_pulseaudio(self):
        # As on a desktop whose sound server is PulseAudio and whose PipeWire
        # carries only video: the daemon is reachable but has no audio sink.
        with h.PrivateServer() as server:
            config = server.dir / "video-only"
            config.mkdir()
            shutil.copy("/usr/share/pipewire/pipewire.conf", config)
            daemon = subprocess.Popen(["pipewire"], env={**server.env, "PIPEWIRE_CONFIG_DIR": str(config)},
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: (daemon.kill(), daemon.wait()))
            deadline = time.monotonic() + WAIT
            while not (server.dir / "pipewire-0").exists():
                self.assertIsNone(daemon.poll(), "pipewire did not start")
                self.assertLess(time.monotonic(), deadline, "pipewire did not open its socket")
                time.sleep(0.01)
            player = h.Player([PLAYER, "--resident"], env=server.env)
            self.addCleanup(player.close)
            player.wait_event("ready", id=0, timeout=WAIT)
            self.assertEqual(1, len(server.sink_inputs()))
            player.close_stdin()
            self.assertEqual(0, player.wait_exit(WAIT))
            self.assertEqual("", player.stderr_text())

    def test_missing_sink_plays_on_the_default_sink(self):
        # A stream whose target node is missing is not refused: the session
        # manager links it to the default sink, here pipewire-pulse's
        # fallback sink "auto_null".
        with make_server(sink=False) as server, \
                h.MonitorRecorder(server, latency_msec=5, device="auto_null.monitor") as recorder:
            recorder.warm_up(timeout=20)
            player = h.Player([PLAYER, "--resident"], env=server.env)
            self.addCleanup(player.close)
            player.wait_event("ready", id=0, timeout=WAIT)
            sinks = dict(line.split("\t")[:2] for line in server.pactl("list", "short", "sinks").splitlines())
            self.assertEqual(["auto_null"], [sinks[line.split("\t")[1]] for line in server.sink_inputs()])
            recorder.wait_frames(recorder.frame_count() + 3 * 480, timeout=WAIT)
            # The first clip plays on a stream just started; any further
            # one only when the machine lost audio under the first.
            attempts = []

            def play_once():
                attempts.append(len(attempts) + 1)
                clip = h.counter_clip(SECOND // 2, start=300_000 * attempts[-1])
                start = recorder.frame_count()
                player.send(h.load(2, clip) + h.play(2))
                done = player.wait_event("completed", id=2, timeout=WAIT)
                recorder.wait_frames(recorder.frame_count() + SECOND // 10, timeout=WAIT)
                report = recorder.clip_report(clip, start)
                note(f"missing sink, clip on auto_null: {report.summary()}")
                return clip_played(done, recorder, report)
            h.until_intact(server, play_once)
            player.close_stdin()
            self.assertEqual(0, player.wait_exit(WAIT))
            self.assertEqual("", player.stderr_text())


class PlaybackTest(unittest.TestCase):
    """One server and one monitor recorder for the whole class: a fresh idle
    sink renders far ahead, so the recorder is warmed up once and kept."""

    @classmethod
    def setUpClass(cls):
        cls.server = make_server().start()
        cls.recorder = h.MonitorRecorder(cls.server, latency_msec=5).start()
        try:
            warm = cls.recorder.warm_up(timeout=20)
            note(f"monitor warm after {warm:.2f}s")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.recorder.stop()
        cls.server.close()

    def start_player(self) -> h.Player:
        player = h.Player([PLAYER, "--resident"], env=self.server.env)
        self.addCleanup(player.close)
        player.wait_event("ready", id=0, timeout=WAIT)
        # The monitor misses the first moments of a new stream: let a few
        # blocks of the player's silence reach the sink before any clip.
        self.recorder.wait_frames(self.recorder.frame_count() + 3 * 480, timeout=WAIT)
        return player

    def settle(self, frames: int = SECOND // 10):
        """Waits until `frames` more frames have reached the monitor, so that
        what was written before now has been recorded."""
        self.recorder.wait_frames(self.recorder.frame_count() + frames, timeout=WAIT)

    def finish(self, player: h.Player):
        player.close_stdin()
        self.assertEqual(0, player.wait_exit(WAIT))
        self.assertEqual("", player.stderr_text())
        self.assertEqual([], player.bad_lines())

    def test_clip_reaches_the_sink_unaltered_before_completed(self):
        clip = h.counter_clip(2 * SECOND, start=1000)

        def play_once():
            player = self.start_player()
            start = self.recorder.frame_count()
            player.send(h.load(7, clip) + h.play(7))
            self.assertEqual(2 * SECOND, player.wait_event("loaded", id=7, timeout=WAIT)["frames"])
            done = player.wait_event("completed", id=7, timeout=WAIT)
            self.assertEqual(0, done["frames"])
            self.settle()
            report = self.recorder.clip_report(clip, start)
            note(f"clip at the sink: {report.summary()}")
            self.finish(player)
            return clip_played(done, self.recorder, report)
        h.until_intact(self.server, play_once)

    def test_stop_fades_out_over_240_frames_then_silence(self):
        left, right = 10000, -20000
        # The clip's level, then the fade's 239 steps down; silence after.
        fade = frame_bytes(left, right) + b"".join(
            frame_bytes(faded(left, i), faded(right, i)) for i in range(239))

        def play_once():
            player = self.start_player()
            start = self.recorder.frame_count()
            player.send(h.load(3, h.constant_clip(5 * SECOND, left, right)) + h.play(3))
            player.wait_event("loaded", id=3, timeout=WAIT)
            self.recorder.wait_for(frame_bytes(left, right), start=start, timeout=WAIT)
            player.send(h.stop(3))
            done = player.wait_event("completed", id=3, timeout=WAIT)
            self.settle()
            recording = self.recorder.snapshot(start)
            self.finish(player)

            last = start + (len(recording.rstrip(b"\0")) - 1) // h.FRAME_BYTES
            report = self.recorder.clip_report(fade, start)
            note(f"fade at the sink: {report.summary()}")
            if report.ok and not report.tail_missing:
                self.assertEqual(last, report.last_pos, "sound after the fade")
            return h.Played(report, completed_late(done, self.recorder, last))
        h.until_intact(self.server, play_once)

    def test_clips_in_a_row_start_at_their_first_frame(self):
        # Each Play comes the moment the previous clip has completed, while
        # the stream holds the silence written since; each clip must replace
        # it from its own first frame, nothing of it skipped or repeated.
        player = self.start_player()
        for n in range(1, 6):
            clip = h.counter_clip(SECOND // 5, start=100_000 * n)

            def play_once():
                start = self.recorder.frame_count()
                player.send(h.load(n, clip) + h.play(n))
                done = player.wait_event("completed", id=n, timeout=WAIT)
                self.settle()
                report = self.recorder.clip_report(clip, start)
                note(f"clip {n} in a row: {report.summary()}")
                return clip_played(done, self.recorder, report)
            h.until_intact(self.server, play_once)
        self.finish(player)

    def test_clip_played_right_after_ready_starts_at_its_first_frame(self):
        # As the announce tool does: start the player, play at once. The
        # stream is at its freshest, and the clip still starts whole.
        clip = h.counter_clip(SECOND // 4, start=50_000)

        def play_once():
            player = h.Player([PLAYER, "--resident"], env=self.server.env)
            self.addCleanup(player.close)
            start = self.recorder.frame_count()
            player.wait_event("ready", id=0, timeout=WAIT)
            player.send(h.load(6, clip) + h.play(6))
            done = player.wait_event("completed", id=6, timeout=WAIT)
            self.settle()
            report = self.recorder.clip_report(clip, start)
            note(f"clip right after ready: {report.summary()}")
            self.finish(player)
            return clip_played(done, self.recorder, report)
        h.until_intact(self.server, play_once)

    def test_stopped_clip_is_exact_up_to_its_fade_then_silent(self):
        clip = h.counter_clip(5 * SECOND, start=20_000)
        samples = array.array("h", clip)

        def fade_from(f: int) -> bytes:
            """The clip's frames from f, faded out over 240 frames."""
            out = array.array("h", samples[2 * f:2 * (f + 240)])
            for i in range(len(out)):
                out[i] = faded(out[i], i // 2)
            return out.tobytes()

        def play_once():
            player = self.start_player()
            start = self.recorder.frame_count()
            player.send(h.load(4, clip) + h.play(4))
            first = self.recorder.wait_for(clip[:8 * h.FRAME_BYTES], start=start, timeout=WAIT)
            self.recorder.wait_frames(first + SECOND // 7, timeout=WAIT)
            player.send(h.stop(4))
            done = player.wait_event("completed", id=4, timeout=WAIT)
            self.settle()
            heard = self.recorder.snapshot(first)
            self.finish(player)

            # The fade's first frame is the clip's own (gain 1): the last of
            # the frames heard exactly as loaded.
            exact = 0
            while exact < len(heard) // 4 and heard[4 * exact:4 * exact + 4] == clip[4 * exact:4 * exact + 4]:
                exact += 1
            fade_at = exact - 1
            expected = clip[:4 * fade_at] + fade_from(fade_at)
            report = self.recorder.clip_report(expected, first)
            note(f"stopped at clip frame {fade_at}: {report.summary()}")
            if not report.ok or report.tail_missing:
                return h.Played(report)
            after = heard[len(expected):]
            if after.strip(b"\0"):
                return h.Played(report, "sound after the fade")
            return h.Played(report, completed_late(done, self.recorder, first + fade_at + 238))
        h.until_intact(self.server, play_once)

    def test_answers_busy_and_invalid_and_forgets_a_completed_clip(self):
        player = self.start_player()
        player.send(h.load(1, h.counter_clip(SECOND)) + h.play(1) + h.play(1))
        player.wait_event("invalid", id=1, timeout=WAIT)  # already playing
        player.send(h.load(2, h.counter_clip(10)))
        player.wait_event("busy", id=2, timeout=WAIT)
        player.send(h.play(2) + h.stop(1))
        player.wait_event("invalid", id=2, timeout=WAIT)
        player.wait_event("completed", id=1, timeout=WAIT)
        player.send(h.play(1))
        player.wait_event("invalid", id=1, timeout=WAIT)
        self.finish(player)
        names = [(e["event"], e["id"]) for e in player.events()]
        self.assertEqual([("ready", 0), ("loaded", 1), ("invalid", 1), ("busy", 2), ("invalid", 2),
                          ("completed", 1), ("invalid", 1)], names)

    def test_channel_ends_with_exit_0(self):
        cases = {
            "end of input while idle": b"",
            "quit, and nothing after it is read": h.quit() + h.load(5, h.counter_clip(10)),
            "malformed frame": h.frame(h.PLAY, 5, length=4) + h.load(5, h.counter_clip(10)),
            "end of input inside a payload": h.load(5, h.counter_clip(10))[:30],
        }
        for name, data in cases.items():
            with self.subTest(name):
                player = self.start_player()
                player.send(data)
                self.finish(player)
                self.assertEqual(["ready"], [e["event"] for e in player.events()])

    def test_end_of_input_while_playing_cuts_the_clip_without_completed(self):
        player = self.start_player()
        clip = h.counter_clip(5 * SECOND, start=50_000)
        start = self.recorder.frame_count()
        # The second Play is refused only once the first has started the clip.
        player.send(h.load(4, clip) + h.play(4) + h.play(4))
        player.wait_event("invalid", id=4, timeout=WAIT)
        self.finish(player)
        self.assertEqual(["ready", "loaded", "invalid"], [e["event"] for e in player.events()])
        self.settle()
        report = self.recorder.clip_report(clip, start)
        self.assertEqual(0, report.wrong, report.summary())
        self.assertLess(report.found, SECOND, "the clip played on after end of input")

    def test_host_closing_stdout_does_not_stop_playback(self):
        clip = h.counter_clip(SECOND // 2, start=200_000)

        def play_once():
            proc = subprocess.Popen([PLAYER, "--resident"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=self.server.env)
            self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
            self.assertEqual(b'{"event":"ready","id":0,"frames":0}\n', proc.stdout.readline())
            proc.stdout.close()
            self.settle(3 * 480)
            start = self.recorder.frame_count()
            proc.stdin.write(h.load(9, clip) + h.play(9))
            proc.stdin.flush()
            # No events to wait for: wait for the clip's last frame at the
            # sink, which a busy machine may lose there (the report tells).
            try:
                self.recorder.wait_for(clip[-h.FRAME_BYTES:], start=start, timeout=3.0)
            except h.WaitTimeout:
                pass
            proc.stdin.close()
            self.assertEqual(0, proc.wait(WAIT))
            self.assertEqual(b"", proc.stderr.read())
            proc.stderr.close()
            return h.Played(self.recorder.clip_report(clip, start))
        h.until_intact(self.server, play_once)


@unittest.skipUnless(PIPEWIRE, "on PulseAudio the player's stream is fed by an ordinary thread")
@unittest.skipIf(h.sanitizer(PLAYER) or os.environ.get("KST_INSTRUMENTED"),
                 "instrumentation (a sanitizer's runtime, coverage) slows the real-time callback this test times")
class UnderLoadTest(unittest.TestCase):
    """Four busy loops on the machine's cores: the graph's real-time thread
    takes every cycle's audio from what the player queued ahead."""

    CLIPS = 60
    CLIP_FRAMES = SECOND // 5

    def test_no_frame_lost_over_60_clips(self):
        with make_server() as server, h.MonitorRecorder(server, latency_msec=20) as recorder:
            recorder.warm_up(timeout=20)
            for _ in range(4):
                busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
                self.addCleanup(lambda p=busy: (p.kill(), p.wait()))
            player = h.Player([PLAYER, "--resident"], env=server.env)
            self.addCleanup(player.close)
            player.wait_event("ready", id=0, timeout=WAIT)
            recorder.wait_frames(recorder.frame_count() + 3 * 480, timeout=WAIT)
            start = recorder.frame_count()
            log = server.log_mark()
            # One counter across all clips: clip k holds the values from
            # 1 + k * CLIP_FRAMES on.
            every = h.counter_clip(self.CLIPS * self.CLIP_FRAMES)
            for k in range(self.CLIPS):
                clip = every[k * self.CLIP_FRAMES * h.FRAME_BYTES:(k + 1) * self.CLIP_FRAMES * h.FRAME_BYTES]
                player.send(h.load(k + 1, clip) + h.play(k + 1))
                player.wait_event("completed", id=k + 1, timeout=WAIT)
            recorder.wait_frames(recorder.frame_count() + SECOND // 10, timeout=WAIT)
            recording = recorder.snapshot()
            player.close_stdin()
            self.assertEqual(0, player.wait_exit(WAIT))

            report = h.analyze(recording, every, start,
                               half_frames_lost=server.kind.half_frames_lost)
            # Whose loss a loss is: the log names the node that was late
            # (the player's "Kestrune TTS", the sink, the recorder).
            trouble = server.underrun_lines(since=log)
            recorded_by = (f"{recorder.argv()[0]}"
                           f"{', real-time' if recorder.realtime else ''}")
            note(f"{self.CLIPS} clips under 4 busy loops, recorded by {recorded_by}: "
                 f"{report.summary()}; {len(trouble)} underruns logged")
            why = f"{report.summary()}; server log: {trouble[:12]}"
            self.assertTrue(report.ok, why)
            self.assertEqual((self.CLIPS * self.CLIP_FRAMES, []), (report.found, report.drops), why)
            # Silence only between clips, never inside one.
            counters = h.decode_counter(recording)
            inside = [(pos, n) for pos, n in report.gaps if counters[pos - 1] % self.CLIP_FRAMES != 0]
            self.assertEqual([], inside)


class ServerFailureTest(unittest.TestCase):
    """A sound server that dies under the player: exit 1 with the failure's
    line, never a hang. Each case has a server of its own to kill."""

    def kill_server_and_expect_exit_1(self, player: h.Player, server):
        if PIPEWIRE:
            # The player talks to the PipeWire daemon itself, not to
            # pipewire-pulse.
            pid = server.pids()["pipewire"]
            os.kill(pid, signal.SIGKILL)
            self.assertTrue(pid_gone(pid, WAIT), "pipewire survived SIGKILL")
        else:
            server.kill()
        self.assertEqual(1, player.wait_exit(WAIT))
        err = player.stderr_text()
        self.assertRegex(err, r"\ATTS output (write|latency unavailable): \S.*\n\Z")
        self.assertNotIn("completed", [e["event"] for e in player.events()])
        return err

    def test_server_killed(self):
        for playing in (False, True):
            with self.subTest(playing=playing), make_server() as server:
                player = h.Player([PLAYER, "--resident"], env=server.env)
                self.addCleanup(player.close)
                player.wait_event("ready", timeout=WAIT)
                if playing:
                    player.send(h.load(1, h.counter_clip(10 * SECOND)) + h.play(1) + h.play(1))
                    player.wait_event("invalid", id=1, timeout=WAIT)  # so clip 1 is playing
                err = self.kill_server_and_expect_exit_1(player, server)
                note(f"server killed ({'playing' if playing else 'idle'}): {err.strip()}")


if __name__ == "__main__":
    unittest.main()
