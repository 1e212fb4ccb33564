"""The built player on a desktop as a user has it: the server started with
the package's own drop-in, which forwards "kestrune_announcement" to the
default output, and the sound recorded where it is heard, at the far end of
that output.

The default output is a null sink, or a tunnel that reports 100 or 200 ms of
latency as a headset does (harness.DesktopServer). "completed" must come
after the clip's last frame is heard as the output reports it (the moment
it reached the default output plus the latency that output reports) and
after the far end played it. The frames must arrive unaltered wherever
nothing resamples them: at the far end, or through PipeWire's tunnel,
which follows the far server's clock, at the default output.

The player binary is $ANNOUNCEMENT_RESIDENT (default: the release build).
$RESIDENT_SERVER picks the sound server: "pulseaudio" (default) or "pipewire".
"""

from __future__ import annotations

import os
import statistics
import sys
import time
import unittest

import harness as h

PLAYER = os.environ.get(
    "ANNOUNCEMENT_RESIDENT", str(h.REPO / "build" / "release" / "announcement-resident"))
SERVER_KIND = os.environ.get("RESIDENT_SERVER", "pulseaudio")
WAIT = 10.0  # seconds for any one event or audio
EXIT_WAIT = 2.5  # seconds from Quit or end of input to the player's exit
SECOND = h.RATE  # frames
# "completed" is meant to come within a graph cycle and a few milliseconds
# of the last frame being heard; the benchmark prints how close it comes.
# Half of the clips this late says the player waits for the wrong moment (a
# latency counted twice, a clip it lost track of).
COMPLETED_LATE = 0.050
OTHER_OUTPUT = "desk_other"


def note(text: str):
    """Figures worth seeing in the test log even when the test passes."""
    print(f"[{SERVER_KIND}] {text}", file=sys.stderr, flush=True)


def p95(values: list[float]) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(0.95 * (len(ordered) - 1)))]


def faded(level: int, i: int) -> int:
    """Sample `level` at frame i of a fade block, truncated toward zero."""
    return int(level * (239 - i) / 239) if i < 240 else 0


def frame_bytes(left: int, right: int) -> bytes:
    return h.constant_clip(1, left, right)


def move_stream(desktop: h.DesktopServer, stream: str, sink: str):
    """Moves sink input `stream` to `sink` and waits until the server lists
    it there. On PipeWire the move is a request that the session manager
    carries out; one was seen left undone for 10 s on a loaded machine, so
    the request is repeated each second until the deadline."""
    deadline = time.monotonic() + WAIT
    asked = 0.0
    while not any(l.split("\t")[0] == stream for l in desktop.streams_on(sink)):
        if time.monotonic() - asked >= 1.0:
            desktop.server.pactl("move-sink-input", stream, sink)
            asked = time.monotonic()
        if time.monotonic() > deadline:
            raise AssertionError(f"the server did not move the stream: {desktop.server.sink_inputs()}")
        time.sleep(0.02)


def player_stream(desktop: h.DesktopServer) -> str:
    """The index of the one sink input on the player's sink."""
    ours = [l.split("\t")[0] for l in desktop.streams_on(h.SINK)]
    if len(ours) != 1:
        raise AssertionError(f"not one stream on {h.SINK}: {desktop.server.sink_inputs()}")
    return ours[0]


def drop_in_stream(desktop: h.DesktopServer) -> str:
    """The index of the PulseAudio drop-in's own stream: the remap sink's
    sink input into its output."""
    ours = [l.split("\t")[0] for l in desktop.server.sink_inputs() if "module-remap-sink" in l]
    if len(ours) != 1:
        raise AssertionError(f"not one remap stream: {desktop.server.sink_inputs()}")
    return ours[0]


def last_sound(recording: bytes, start: int) -> int | None:
    """Position of the last frame with sound in `recording` from frame start."""
    tail = recording[start * h.FRAME_BYTES:].rstrip(b"\0")
    return start + (len(tail) - 1) // h.FRAME_BYTES if tail else None


class Desk:
    """One desktop, a recorder at its far end and, where the default output
    holds audio, one at the default output itself (its monitor), so that
    the clip's arrival there can be told.

    PipeWire's tunnel resamples to follow the far server's clock, so there
    the frames are compared at the default output and the far end only
    tells when the clip's last sound was heard (.far_exact is False)."""

    def __init__(self, latency_ms: int = 0, rate: int = 48000):
        self.desktop = h.DesktopServer(SERVER_KIND, latency_ms=latency_ms, rate=rate).start()
        self.far_exact = not (latency_ms and SERVER_KIND == "pipewire")
        self.far = self.desktop.recorder(latency_msec=5)
        self.near = (h.MonitorRecorder(self.desktop.server, device=h.DESK_OUTPUT + ".monitor",
                                       latency_msec=5) if latency_ms else self.far)
        try:
            for recorder in {id(r): r for r in (self.far, self.near)}.values():
                recorder.start()
                recorder.warm_up(timeout=20)
        except BaseException:
            self.close()
            raise

    def close(self):
        try:
            self.near.stop()
            self.far.stop()
        finally:
            self.desktop.close()

    def start_player(self, test: unittest.TestCase, before: tuple = (), after: tuple = ()) -> h.Player:
        """Starts the player, with the streams named in `before` moved
        first and those in `after` once it is ready, before any clip: pairs
        of "player" or "drop-in" and the sink to move that stream onto."""
        streams = {"player": player_stream, "drop-in": drop_in_stream}
        for which, sink in before:
            move_stream(self.desktop, streams[which](self.desktop), sink)
        player = h.Player([PLAYER, "--resident"], env=self.desktop.env)
        test.addCleanup(player.close)
        player.wait_event("ready", id=0, timeout=WAIT)
        for which, sink in after:
            move_stream(self.desktop, streams[which](self.desktop), sink)
        # Let a few blocks of the player's silence through before any clip:
        # a new stream's first moments may not reach the far end.
        self.far.wait_frames(self.far.frame_count() + 3 * 480, timeout=WAIT)
        return player

    def settle(self, seconds: float = 0.1):
        """Waits until what was played before now has reached both recorders."""
        for recorder in (self.far, self.near):
            recorder.wait_frames(recorder.frame_count() + int(seconds * SECOND), timeout=WAIT)

    def exact(self) -> h.MonitorRecorder:
        """The recorder where the clip's frames arrive unaltered."""
        return self.far if self.far_exact else self.near

    def far_last(self, report: h.ClipReport, far_start: int) -> int | None:
        """The clip's last frame at the far end: as the clip matcher found
        it there, or where the far end resamples, its last sound."""
        if self.far_exact:
            return report.last_pos
        return last_sound(self.far.snapshot(), far_start)

    def completed_after(self, done: h.Event, far_last: int, near_last: int) -> tuple[float, float]:
        """Seconds from the last frame heard to "completed": as the far end
        heard it, and as the default output reports it."""
        heard = done.t - self.far.played_by(far_last)
        reported = done.t - (self.near.played_by(near_last) + self.desktop.reported_latency())
        return heard, reported


def finish(test: unittest.TestCase, player: h.Player, data: bytes = b""):
    """Ends the channel (with `data` first, or by closing input) and expects
    exit 0 within EXIT_WAIT, with nothing on stderr."""
    sent = time.monotonic()
    if data:
        player.send(data)
    player.close_stdin()
    test.assertEqual(0, player.wait_exit(EXIT_WAIT))
    test.assertEqual("", player.stderr_text())
    return time.monotonic() - sent


class LatencyCase:
    """Clips through the drop-in to a default output reporting LATENCY_MS."""

    LATENCY_MS = 0
    CLIP_MS = (200, 350, 500, 250, 450, 300, 400, 220)
    # Streams moved before the player starts and once it is ready (see
    # Desk.start_player).
    MOVE_BEFORE: tuple = ()
    MOVE_AFTER: tuple = ()

    @classmethod
    def setUpClass(cls):
        cls.desk = Desk(cls.LATENCY_MS)
        if cls.MOVE_BEFORE or cls.MOVE_AFTER:
            cls.desk.desktop.add_sink(OTHER_OUTPUT)

    def start_player(self) -> h.Player:
        return self.desk.start_player(self, self.MOVE_BEFORE, self.MOVE_AFTER)

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()

    def test_clips_arrive_exact_and_complete_once_heard(self):
        desk = self.desk
        player = self.start_player()
        heard, reported = [], []
        first = 1
        for k, ms in enumerate(self.CLIP_MS):
            clip = h.counter_clip(SECOND * ms // 1000, start=first)
            first += h.clip_frames(clip)

            def play_once():
                far_start, near_start = desk.far.frame_count(), desk.near.frame_count()
                player.send(h.load(k + 1, clip) + h.play(k + 1))
                done = player.wait_event("completed", id=k + 1, timeout=WAIT)
                desk.settle()
                near = desk.near.clip_report(clip, near_start)
                report = desk.far.clip_report(clip, far_start) if desk.far_exact else near
                if not (report.ok and near.ok) or report.tail_missing or near.tail_missing:
                    return h.Played(report)
                lags = desk.completed_after(done, desk.far_last(report, far_start), near.last_pos)
                problem = "" if min(lags) >= 0 else (
                    f"completed {-lags[0] * 1000:.1f} ms before the far end heard the last frame, "
                    f"{-lags[1] * 1000:.1f} ms before the output says it is heard")
                return h.Played(report, problem, result=lags)
            lags = h.until_intact(desk.desktop, play_once).result
            heard.append(lags[0])
            reported.append(lags[1])
        finish(self, player)
        note(f"{self.LATENCY_MS} ms: completed after the last frame heard as reported "
             f"{min(reported) * 1000:.1f} / {statistics.median(reported) * 1000:.1f} / "
             f"{p95(reported) * 1000:.1f} ms (min/p50/p95); at the far end "
             f"{min(heard) * 1000:.1f} / {statistics.median(heard) * 1000:.1f} ms (min/p50)")
        self.assertLess(statistics.median(reported), COMPLETED_LATE)

    def test_stop_fades_out_exactly(self):
        desk = self.desk
        left, right = 10000, -20000
        fade = frame_bytes(left, right) + b"".join(
            frame_bytes(faded(left, i), faded(right, i)) for i in range(239))
        player = self.start_player()

        def play_once():
            exact = desk.exact()
            start, far_start = exact.frame_count(), desk.far.frame_count()
            player.send(h.load(3, h.constant_clip(5 * SECOND, left, right)) + h.play(3))
            exact.wait_for(frame_bytes(left, right), start=start, timeout=WAIT)
            player.send(h.stop(3))
            done = player.wait_event("completed", id=3, timeout=WAIT)
            desk.settle()
            report = exact.clip_report(fade, start)
            if not report.ok or report.tail_missing:
                return h.Played(report)
            if last_sound(exact.snapshot(), start) != report.last_pos:
                return h.Played(report, "sound after the fade")
            heard = done.t - desk.far.played_by(desk.far_last(report, far_start))
            return h.Played(report, "" if heard >= 0 else
                            f"completed {-heard * 1000:.1f} ms before the fade was heard")
        h.until_intact(desk.desktop, play_once)
        finish(self, player)

    def test_quit_or_end_of_input_in_any_phase_ends_the_player(self):
        desk = self.desk
        clip = h.constant_clip(SECOND // 50, 3000)  # 20 ms: written at once, then the ending
        for phase in ("idle", "playing", "ending"):
            for how in ("quit", "end of input"):
                with self.subTest(phase=phase, how=how):
                    player = self.start_player()
                    start = desk.near.frame_count()
                    if phase == "playing":
                        player.send(h.load(1, h.counter_clip(10 * SECOND)) + h.play(1) + h.play(1))
                        player.wait_event("invalid", id=1, timeout=WAIT)  # it plays
                    elif phase == "ending":
                        # Once the clip reaches the default output the player
                        # has written all of it and waits for it to be heard.
                        player.send(h.load(1, clip) + h.play(1))
                        desk.near.wait_for(clip[:h.FRAME_BYTES], start=start, timeout=WAIT)
                    took = finish(self, player, h.quit() if how == "quit" else b"")
                    note(f"{self.LATENCY_MS} ms, {how} while {phase}: exit 0 after {took * 1000:.0f} ms")


for _ms in (0, 100, 200):
    globals()[f"Latency{_ms}msTest"] = type(
        f"Latency{_ms}msTest", (LatencyCase, unittest.TestCase),
        {"LATENCY_MS": _ms, "__doc__": f"A default output reporting {_ms} ms."})
del _ms


@unittest.skipIf(SERVER_KIND == "pipewire", "moves the PulseAudio drop-in's remap stream")
class MovedOnto200msTest(LatencyCase, unittest.TestCase):
    """The player opened on the drop-in while it forwards to a null sink,
    then its stream moved onto the default output reporting 200 ms itself:
    the stream must follow the new sink's way of taking audio."""

    LATENCY_MS = 200
    MOVE_BEFORE = (("drop-in", OTHER_OUTPUT),)
    MOVE_AFTER = (("player", h.DESK_OUTPUT),)


@unittest.skipIf(SERVER_KIND == "pipewire", "moves the PulseAudio drop-in's remap stream")
class DropInMovedOnto200msTest(MovedOnto200msTest):
    """The same, with the drop-in moved back onto the default output under
    the player's stream: its sink's latency changes, not the sink."""

    MOVE_AFTER = (("drop-in", h.DESK_OUTPUT),)


class DesktopChangeTest(unittest.TestCase):
    """The desktop changes under a playing clip. Each case ends as a host
    expects: the clip heard and "completed" after it, or the player ending
    with its message and status 1; never a hang, never "completed" early."""

    def desk(self, **kwargs) -> Desk:
        desk = Desk(**kwargs)
        self.addCleanup(desk.close)
        return desk

    def play_and_switch(self, switch, heard_at: str):
        """Plays a clip, calls switch(desktop, player) once it is heard, and
        expects the rest of it and "completed" after its last frame at the
        monitor of `heard_at` (on desk_output: the whole clip, unaltered);
        returns what reached the far end and OTHER_OUTPUT."""
        desk = self.desk()
        desk.desktop.add_sink(OTHER_OUTPUT)
        other = h.MonitorRecorder(desk.desktop.server, device=OTHER_OUTPUT + ".monitor",
                                  latency_msec=5).start()
        self.addCleanup(other.stop)
        other.warm_up(timeout=20)
        clip = h.counter_clip(2 * SECOND, start=7)

        def play_once():
            desk.desktop.server.set_default_sink(h.DESK_OUTPUT)
            player = desk.start_player(self)
            start, other_start = desk.far.frame_count(), other.frame_count()
            player.send(h.load(1, clip) + h.play(1))
            desk.far.wait_for(clip[:h.FRAME_BYTES], start=start, timeout=WAIT)
            switch(desk.desktop, player)
            done = player.wait_event("completed", id=1, timeout=WAIT)
            desk.settle()
            other.wait_frames(other.frame_count() + SECOND // 10, timeout=WAIT)
            finish(self, player)
            far, moved = desk.far.clip_report(clip, start), other.clip_report(clip, other_start)
            note(f"clip's end expected at {heard_at}: far end {far.summary()}; "
                 f"{OTHER_OUTPUT} {moved.summary()}")
            # Staying, the whole clip is judged; moved, only its end.
            there, report, whole = ((other, moved, None) if heard_at == OTHER_OUTPUT
                                    else (desk.far, far, far))
            if not report.found or report.tail_missing or report.wrong:
                return h.Played(whole, f"the clip's end is not at {heard_at}: {report.summary()}")
            lag = done.t - there.played_by(report.last_pos)
            note(f"completed {lag * 1000:.1f} ms after the last frame was heard")
            return h.Played(whole, "" if lag >= 0 else
                            f"completed {-lag * 1000:.1f} ms before the clip's last frame was heard",
                            result=(far, moved))
        return h.until_intact(desk.desktop, play_once).result

    def test_default_output_changed_while_a_clip_plays(self):
        def switch(desktop, player):
            desktop.server.set_default_sink(OTHER_OUTPUT)
        if SERVER_KIND == "pipewire":
            # The loopback follows the default output: the rest of the clip
            # is heard there.
            self.play_and_switch(switch, OTHER_OUTPUT)
        else:
            # The remap sink stays on the output it was loaded on.
            _, other = self.play_and_switch(switch, h.DESK_OUTPUT)
            self.assertEqual(0, other.found, other.summary())

    def test_stream_moved_while_a_clip_plays(self):
        def switch(desktop, player):
            move_stream(desktop, player_stream(desktop), OTHER_OUTPUT)
        self.play_and_switch(switch, OTHER_OUTPUT)

    def test_default_output_at_44100_hz_hears_the_clip_before_completed(self):
        # Resampled: the frames cannot be compared, only heard.
        desk = self.desk(rate=44100)
        player = desk.start_player(self)
        start = desk.far.frame_count()
        player.send(h.load(1, h.constant_clip(SECOND // 2, 8000)) + h.play(1))
        first = desk.far.first_sound(desk.far.started_at, timeout=WAIT)
        done = player.wait_event("completed", id=1, timeout=WAIT)
        desk.settle()
        last = last_sound(desk.far.snapshot(), max(start, first))
        heard = (last - first + 1) / h.RATE
        lag = done.t - desk.far.played_by(last)
        note(f"44.1 kHz output: {heard * 1000:.1f} ms heard of 500; completed {lag * 1000:.1f} ms "
             f"after the last sound")
        self.assertGreater(heard, 0.45)
        self.assertGreaterEqual(lag, 0, "completed before the clip's end was heard")
        finish(self, player)

    def test_far_sink_removed_while_playing(self):
        for latency_ms in (0, 100):
            with self.subTest(latency_ms=latency_ms):
                desk = self.desk(latency_ms=latency_ms)
                player = desk.start_player(self)
                sent = time.monotonic()
                player.send(h.load(1, h.counter_clip(3 * SECOND)) + h.play(1))
                desk.far.first_sound(sent, timeout=WAIT)
                desk.desktop.remove_far_sink()
                # Either the clip is played out elsewhere and completes, or
                # the player ends with its message: within the clip's length
                # and the latency limit, never a hang.
                try:
                    player.wait_event("completed", id=1, timeout=3 + 2 + 1)
                except AssertionError:
                    code = player.wait_exit(1.0)
                    note(f"far sink removed ({latency_ms} ms): exit {code}, "
                         f"{player.stderr_text().strip()!r}")
                    self.assertEqual(1, code)
                    self.assertRegex(player.stderr_text(), r"\ATTS output [a-z ]+: \S.*\n\Z")
                    self.assertNotRegex(player.stderr_text(), r"\b(OK|Success)\b")
                    continue
                note(f"far sink removed ({latency_ms} ms): completed, "
                     f"sink inputs now {desk.desktop.server.sink_inputs()}")
                finish(self, player)


if __name__ == "__main__":
    unittest.main()
