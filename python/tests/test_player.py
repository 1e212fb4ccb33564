"""Both clients against the real player and a private sound server, and
against small stand-in programs for the ways a player can misbehave.

Each case is written once and runs for the blocking Player and for the
AsyncPlayer. What reaches the sink is recorded from its monitor, so the audio
itself is checked. The player binary is $ANNOUNCEMENT_RESIDENT (default: the
release build).
"""

from __future__ import annotations

import array
import asyncio
import errno
import inspect
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock
from typing import TYPE_CHECKING, Any

from announcement_resident import (AsyncPlayer, Ended, Event, EventType, Malformed, Outcome,
                                   Player, PlayerError, channel)

import harness as h

REPO = Path(__file__).resolve().parents[2]

PLAYER = os.environ.get("ANNOUNCEMENT_RESIDENT",
                        str(REPO / "build" / "release" / "announcement-resident"))
WAIT = 5.0  # seconds for any one event, audio or exit

server: h.PrivateServer
monitor: h.MonitorRecorder
fakes: Path


def setUpModule() -> None:
    # One server and one warmed-up monitor for every case: each case starts
    # its own player and looks only at what was recorded after its start.
    global server, monitor, fakes
    server = h.PrivateServer().start()
    monitor = h.MonitorRecorder(server).start()
    monitor.warm_up()
    fakes = Path(tempfile.mkdtemp(prefix="kst-fake-players-"))


def tearDownModule() -> None:
    monitor.stop()
    server.close()
    shutil.rmtree(fakes, ignore_errors=True)


def settle() -> None:
    """Waits until what the sink played so far has reached the monitor,
    which lags it by its own latency: 200 ms more."""
    monitor.wait_frames(monitor.frame_count() + 9600, WAIT)


def fake(name: str, resident: str, protocol: str = "echo kestrune-resident-pcm-v1") -> str:
    """A stand-in player: a script that answers --resident-protocol with
    `protocol` and runs `resident` otherwise."""
    path = fakes / name
    path.write_text(f'#!/bin/sh\nif [ "$1" = --resident-protocol ]; then\n{protocol}\n'
                    f'exit 0\nfi\n{resident}\n')
    path.chmod(0o755)
    return str(path)


READY_LINE = """echo '{"event":"ready","id":0,"frames":0}'"""


class Blocking:
    """The blocking Player as it is."""

    def start(self, binary: str, **options: Any) -> Any:
        return Player(binary, **options)

    def close(self) -> None:
        pass


class _Awaiting:
    """An AsyncPlayer whose coroutines are each run to the end on `loop`."""

    def __init__(self, loop: asyncio.AbstractEventLoop, player: AsyncPlayer) -> None:
        self._loop = loop
        self._player = player

    def __getattr__(self, name: str) -> Any:
        attribute = getattr(self._player, name)
        if not inspect.iscoroutinefunction(attribute):
            return attribute

        def run(*args: Any, **kwargs: Any) -> Any:
            return self._loop.run_until_complete(attribute(*args, **kwargs))
        return run


class OverAsyncio:
    """The AsyncPlayer, each call run on an event loop of the test's own."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()

    def start(self, binary: str, **options: Any) -> Any:
        return _Awaiting(self.loop, self.loop.run_until_complete(
            AsyncPlayer.start(binary, **options)))

    def close(self) -> None:
        self.loop.close()


if TYPE_CHECKING:
    _Cases = unittest.TestCase
else:
    _Cases = object  # not a test case of its own: it has no client


class PlayerCases(_Cases):
    """The cases; a subclass names the client they run against."""

    flavour: type[Blocking] | type[OverAsyncio]

    def setUp(self) -> None:
        self.client = self.flavour()
        self.addCleanup(self.client.close)

    def start(self, binary: str = PLAYER, **options: Any) -> Any:
        options.setdefault("env", server.env)
        player = self.client.start(binary, **options)
        self.addCleanup(player.close)
        return player

    def expect_event(self, player: Any, type: EventType, id: int, frames: int = 0) -> Event:
        outcome: Outcome = player.next(WAIT)
        self.assertIsInstance(outcome, Event, outcome.describe())
        self.assertEqual((outcome.type, outcome.id, outcome.frames), (type, id, frames),
                         outcome.describe())
        return outcome

    def expect_ended(self, player: Any) -> Ended:
        outcome = player.next(WAIT)
        self.assertIsInstance(outcome, Ended, outcome.describe())
        return outcome

    def test_load_play_completed_delivers_the_clip_to_the_sink(self) -> None:
        id = 4294967295  # the largest id survives the trip
        clip = h.counter_clip(12000)  # 250 ms, no two frames alike

        def play_once() -> h.Played:
            mark = monitor.mark()
            player = self.start()
            self.expect_event(player, EventType.READY, 0)
            player.load(id, array.array("h", clip) if sys.byteorder == "little" else clip)
            self.expect_event(player, EventType.LOADED, id, 12000)
            play_at = time.monotonic()
            player.play(id)
            done = self.expect_event(player, EventType.COMPLETED, id)
            # "completed" means played out, so never before the clip's own length.
            self.assertGreaterEqual(done.at - play_at, 0.25)
            settle()
            report = monitor.clip_report(clip, mark)
            player.quit()
            self.assertEqual(self.expect_ended(player).exit.returncode, 0)
            return h.Played(report)
        h.until_intact(server, play_once)

    def test_stop_fades_the_clip_out_and_completes(self) -> None:
        level = 12000
        # The fade: gain (239 - i) / 239 over 240 frames, truncated, then silence.
        fade = b"".join(h.constant_clip(1, v, -v)
                        for v in (int(level * (239 - i) / 239) for i in range(240)))

        def play_once() -> h.Played:
            player = self.start()
            self.expect_event(player, EventType.READY, 0)
            player.load(5, h.constant_clip(5 * h.RATE, level, -level))
            self.expect_event(player, EventType.LOADED, 5, 5 * h.RATE)
            mark = monitor.mark()
            player.play(5)
            # Stop once the clip is audibly playing.
            playing_at = monitor.wait_for(h.constant_clip(480, level, -level), WAIT, mark)
            stop_at = time.monotonic()
            player.stop(5)
            done = self.expect_event(player, EventType.COMPLETED, 5)
            self.assertLess(done.at - stop_at, 1.0)  # not the whole 5 s
            settle()
            try:
                fade_at = monitor.wait_for(fade, 0, playing_at)
            except h.WaitTimeout:
                player.close()
                return h.Played(problem="no fade at the sink")
            after = monitor.snapshot(fade_at + 240)
            self.assertEqual(after, bytes(len(after)), "sound after the fade")
            return h.Played()
        h.until_intact(server, play_once)

    def test_answers_busy_and_invalid(self) -> None:
        player = self.start()
        self.expect_event(player, EventType.READY, 0)
        clip = h.constant_clip(5 * h.RATE, 1000)
        steps = [
            ("play", 1, EventType.INVALID),  # nothing loaded
            ("load", 1, EventType.LOADED),
            ("play", 2, EventType.INVALID),  # not the loaded clip
            ("play", 1, None),
            ("load", 3, EventType.BUSY),     # clip 1 plays
            ("play", 1, EventType.INVALID),  # already playing
            ("stop", 1, EventType.COMPLETED),
            ("play", 1, EventType.INVALID),  # played clips are gone
        ]
        for action, id, answer in steps:
            with self.subTest(f"{action} {id}"):
                if action == "load":
                    player.load(id, clip)
                else:
                    getattr(player, action)(id)
                if answer is not None:
                    frames = 5 * h.RATE if answer == EventType.LOADED else 0
                    self.expect_event(player, answer, id, frames)
        # Nothing else was answered.
        player.quit()
        self.expect_ended(player)

    def test_protocol_check_refuses_other_programs(self) -> None:
        cases = [
            (fake("other", "exit 0", "echo kestrune-resident-pcm-v2"),
             'speaks "kestrune-resident-pcm-v2"'),
            (fake("silent", "exit 0", "true"), 'speaks ""'),
            (fake("failing", "exit 0", "echo 'no such option' >&2; exit 2"),
             "exit status 2: no such option"),
            (fake("hanging", "exit 0", "exec sleep 60"), "did not answer within 0.5 s"),
            (str(fakes / "missing"), "No such file"),
        ]
        for binary, message in cases:
            with self.subTest(binary), self.assertRaisesRegex(PlayerError, message):
                self.start(binary, protocol_timeout=0.5)

    def test_player_that_exits_early_is_reported_and_input_fails(self) -> None:
        # No server to talk to: the real player gives up at once.
        env = dict(server.env, PULSE_SERVER="unix:" + str(fakes / "no-server"))
        player = self.start(env=env)
        ended = self.expect_ended(player)
        self.assertEqual(ended.exit.returncode, 1)
        self.assertRegex(ended.exit.stderr_line, "^TTS output open: ")
        self.assertEqual(ended.exit.describe(), "exit status 1: " + ended.exit.stderr_line)
        # Writing to it now is an error, not a SIGPIPE for this process, even
        # in a host that restored SIGPIPE's default action.
        old = signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        try:
            with self.assertRaisesRegex(PlayerError, "no longer takes input"):
                player.load(1, h.constant_clip(480, 1))
        finally:
            signal.signal(signal.SIGPIPE, old)
        self.assertIsInstance(player.next(0), Ended)  # and stays ended

    def test_player_that_stops_reading_times_out_and_is_killed(self) -> None:
        player = self.start(fake("stuck", READY_LINE + "; exec sleep 600"), send_timeout=0.3)
        self.expect_event(player, EventType.READY, 0)
        with self.assertRaisesRegex(PlayerError, "took no input for 0.3 s"):
            player.load(1, bytes(4 << 20))  # far more than a pipe holds
        self.assertEqual(player.close(0.2).returncode, -signal.SIGKILL)
        # Reaped, not a zombie.
        with self.assertRaises(ChildProcessError) as gone:
            os.waitpid(player.pid, os.WNOHANG)
        self.assertEqual(gone.exception.errno, errno.ECHILD)

    def test_malformed_lines_reach_the_caller_and_reading_goes_on(self) -> None:
        player = self.start(fake("chatty", READY_LINE + "; echo 'not an event';"
                                 """ echo '{"event":"ready"}';"""
                                 """ echo '{"event":"busy","id":2,"frames":0}';"""
                                 " printf 'cut off'"))
        self.expect_event(player, EventType.READY, 0)
        for line in (b"not an event", b'{"event":"ready"}'):
            outcome = player.next(WAIT)
            self.assertIsInstance(outcome, Malformed, outcome.describe())
            self.assertEqual(outcome.line, line)
        self.expect_event(player, EventType.BUSY, 2)
        last = player.next(WAIT)
        self.assertEqual(last, Malformed(b"cut off", "no newline at the end of output"))
        self.assertEqual(self.expect_ended(player).exit.returncode, 0)

    def test_after_quit_or_a_failed_write_nothing_more_is_sent(self) -> None:
        # Any write error is a PlayerError, not only a broken pipe.
        eio = OSError(errno.EIO, os.strerror(errno.EIO))
        for how in ("quit", "failed write"):
            with self.subTest(how):
                player = self.start(fake("reading", READY_LINE + "; exec cat >/dev/null"))
                self.expect_event(player, EventType.READY, 0)
                if how == "quit":
                    player.quit()
                else:
                    with mock.patch.object(channel.Input, "write_some", side_effect=eio), \
                            self.assertRaisesRegex(PlayerError, "^writing to the player failed: "
                                                   "Input/output error"):
                        player.play(1)
                with self.assertRaisesRegex(PlayerError, "already closed"):
                    player.play(1)
                self.assertEqual(self.expect_ended(player).exit.returncode, 0)


class BlockingPlayerTest(PlayerCases, unittest.TestCase):
    flavour = Blocking


class AsyncPlayerTest(PlayerCases, unittest.TestCase):
    flavour = OverAsyncio


if __name__ == "__main__":
    unittest.main()
