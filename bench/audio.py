"""The audio phase: each player's play and stop runs at the sink."""

from __future__ import annotations

import signal
import subprocess
import time

from common import (BLOCK_MS, BUSY_LOOPS, BenchError, PACAT, PACAT_IDLE, PAPLAY, PAPLAY20, PLAYERS,
                    PROGRAM, PROGRAM_LOADED, PROGRAM_PULSE, RATE, STOP_LEVEL, h, log)
from processes import BusyLoops, ExitWatch, write_all


class AudioPhase:
    """The audio phase of Bench (bench/run.py), on the server it runs against."""

    # Each player: play runs (a counter clip, to count lost frames) and stop
    # runs (a constant clip, stopped 100-110 ms after its sound began).

    def program_runs(self, env: dict | None = None) -> tuple[list, list]:
        player = h.Player([self.binary, "--resident"], env=env or self.env())
        plays, stops = [], []
        clip_s = self.cfg["clip_ms"] / 1000
        try:
            player.wait_event("ready", timeout=10)
            self.watched_pid = player.pid
            self.settle(0.3)
            for k in range(self.player_runs[0]):
                clip = self.next_counter_clip(int(RATE * clip_s))
                player.send(h.load(k + 1, clip))
                player.wait_event("loaded", k + 1, timeout=10)
                time.sleep(0.02 + self.rng.uniform(0, BLOCK_MS / 1000))
                t0 = self.begin_run()
                player.send(h.play(k + 1))
                done = player.wait_event("completed", k + 1, timeout=clip_s + 5).t
                plays.append(self.analyze_play(clip, t0, done))
            stop_clip = h.constant_clip(int(RATE * self.cfg["stop_clip_ms"] / 1000), STOP_LEVEL)
            for k in range(self.player_runs[1]):
                cid = 10_000 + k
                player.send(h.load(cid, stop_clip))
                player.wait_event("loaded", cid, timeout=10)
                t_play = self.begin_run()
                player.send(h.play(cid))
                self.rec.first_sound(t_play, timeout=5)
                time.sleep(0.1 + self.rng.uniform(0, BLOCK_MS / 1000))
                t0 = time.monotonic()
                player.send(h.stop(cid))
                done = player.wait_event("completed", cid, timeout=5).t
                stops.append(self.analyze_stop(t_play, t0, done))
            player.send(h.quit())
            player.wait_exit(5)
        finally:
            self.watched_pid = None
            player.close()
        return plays, stops

    def loaded_program_runs(self) -> tuple[list, list]:
        """The player's runs with a busy loop for every core and then some,
        at the player's own (normal) priority."""
        with BusyLoops(BUSY_LOOPS):
            return self.program_runs()

    def pulse_argv(self, tool: str, latency: int | None) -> list[str]:
        argv = [tool, "--raw", "--format=s16le", f"--rate={RATE}", "--channels=2",
                f"--device={h.SINK}", "--client-name=bench-" + tool]
        if latency:
            argv.append(f"--latency-msec={latency}")
        return argv

    def paplay_runs(self, latency: int | None) -> tuple[list, list]:
        plays, stops = [], []
        clip_s = self.cfg["clip_ms"] / 1000
        argv = self.pulse_argv("paplay", latency)
        path = self.tmp / "clip.raw"
        for _ in range(self.cfg["play_runs"]):
            clip = self.next_counter_clip(int(RATE * clip_s))
            path.write_bytes(clip)
            self.settle(0.02)
            t0 = self.begin_run()
            proc = subprocess.Popen(argv + [str(path)], env=self.env(), stdin=subprocess.DEVNULL)
            done = ExitWatch(proc).wait(clip_s + 10)
            plays.append(self.analyze_play(clip, t0, done))
        path.write_bytes(h.constant_clip(int(RATE * self.cfg["stop_clip_ms"] / 1000), STOP_LEVEL))
        for _ in range(self.cfg["stop_runs"]):
            self.settle(0.02)
            t_play = self.begin_run()
            proc = subprocess.Popen(argv + [str(path)], env=self.env(), stdin=subprocess.DEVNULL)
            watch = ExitWatch(proc)
            stops.append(self.stop_peer_mid_clip(proc, watch, t_play))
        return plays, stops

    def stop_peer_mid_clip(self, proc, watch, t_play: float):
        """Stops a peer with SIGTERM (it has no other stop) a little over
        100 ms into its clip, at a random point within a block, and measures
        the way to silence at the sink."""
        self.rec.first_sound(t_play, timeout=5)
        time.sleep(0.1 + self.rng.uniform(0, BLOCK_MS / 1000))
        t0 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        watch.wait(5)
        return self.analyze_stop(t_play, t0, None)

    def pacat_idle_runs(self) -> tuple[list, list]:
        plays, stops = [], []
        clip_s = self.cfg["clip_ms"] / 1000
        argv = ["pacat", "--playback"] + self.pulse_argv("pacat", 20)[1:]

        def start():
            proc = subprocess.Popen(argv, env=self.env(), stdin=subprocess.PIPE)
            self.settle(0.5)  # started in advance: connected and idle
            if proc.poll() is not None:
                raise BenchError("pacat exited while idle")
            return proc

        proc = start()
        try:
            for _ in range(self.cfg["play_runs"]):
                clip = self.next_counter_clip(int(RATE * clip_s))
                t0 = self.begin_run()
                write_all(proc.stdin.fileno(), clip)
                # Its stream runs dry after each clip; PipeWire then at times
                # drops the clip's last frames, so the end may never come.
                self.wait_clip_end(clip, t0, timeout=clip_s + 1)
                plays.append(self.analyze_play(clip, t0, None))
                self.settle(0.05)
        finally:
            proc.stdin.close()
            ExitWatch(proc).wait(10)
        clip = h.constant_clip(int(RATE * self.cfg["stop_clip_ms"] / 1000), STOP_LEVEL)
        for _ in range(self.cfg["stop_runs"]):
            proc = start()
            watch = ExitWatch(proc)
            t_play = self.begin_run()
            write_all(proc.stdin.fileno(), clip)
            stops.append(self.stop_peer_mid_clip(proc, watch, t_play))
            proc.stdin.close()
        return plays, stops

    def pacat_runs(self) -> tuple[list, list]:
        plays, stops = [], []
        clip_s = self.cfg["clip_ms"] / 1000
        argv = ["pacat", "--playback"] + self.pulse_argv("pacat", None)[1:]
        for _ in range(self.cfg["play_runs"]):
            clip = self.next_counter_clip(int(RATE * clip_s))
            self.settle(0.02)
            t0 = self.begin_run()
            proc = subprocess.Popen(argv, env=self.env(), stdin=subprocess.PIPE)
            watch = ExitWatch(proc)
            write_all(proc.stdin.fileno(), clip)
            proc.stdin.close()
            done = watch.wait(clip_s + 10)
            plays.append(self.analyze_play(clip, t0, done))
        clip = h.constant_clip(int(RATE * self.cfg["stop_clip_ms"] / 1000), STOP_LEVEL)
        for _ in range(self.cfg["stop_runs"]):
            self.settle(0.02)
            t_play = self.begin_run()
            proc = subprocess.Popen(argv, env=self.env(), stdin=subprocess.PIPE)
            watch = ExitWatch(proc)
            write_all(proc.stdin.fileno(), clip)
            proc.stdin.close()
            stops.append(self.stop_peer_mid_clip(proc, watch, t_play))
        return plays, stops

    def audio(self):
        self.start_recorder()
        runners = {PROGRAM: self.program_runs, PAPLAY: lambda: self.paplay_runs(None),
                   PAPLAY20: lambda: self.paplay_runs(20), PACAT_IDLE: self.pacat_idle_runs,
                   PACAT: self.pacat_runs}
        if self.server_name == "pipewire":
            runners[PROGRAM_PULSE] = lambda: self.program_runs(self.pulse_path_env())
            runners[PROGRAM_LOADED] = self.loaded_program_runs
        self.results.setdefault("stream_latency", {})[self.server_name] = self.stream_latency()
        out = {}
        for name in (p for p in PLAYERS if p in runners):
            log(f"audio on {self.server_name}: {name}")
            mark = self.server.log_mark()
            plays, stops = runners[name]()
            out[name] = {"play": plays, "stop": stops,
                         "underruns": self.server.underrun_count(since=mark)}
        out["monitor_holes"] = self.rec.holes
        out["recorder_realtime"] = self.rec.realtime
        self.results.setdefault("audio", {})[self.server_name] = out
