"""Reading one run's audio at the sink: Play to sound, Stop to silence,
the completion's lag and what may explain an outlier.
"""

from __future__ import annotations

import struct
import time

from common import FRAME, STOP_LEVEL, h
from processes import runqueue_wait_ns


class SinkReading:
    """What the audio phase of Bench (bench/run.py) reads from its monitor
    recording, run by run."""

    def sink_time(self, pos: int) -> float:
        """When frame pos reached the sink. PulseAudio's 0.5 ms records
        arrive as the sink renders them, so a frame's arrival is its moment;
        PipeWire's come a cycle at a time, at times late, so there the
        records after it bound the moment."""
        if self.server_name == "pipewire":
            return self.rec.played_by(pos)
        return self.rec.arrival_time(pos)

    def start_recorder(self):
        self.rec = h.MonitorRecorder(self.server, program=self.tools / "monitor_recorder").start()
        self.rec.warm_up(tolerance=0.05)

    def wait_clip_end(self, clip: bytes, after: float, timeout: float) -> None:
        """Waits until the clip's last frame has reached the sink (or timeout)."""
        try:
            self.rec.wait_for(clip[-FRAME:], timeout, self.rec.pos_at(after))
        except h.WaitTimeout:
            pass

    def diagnostics(self, run: dict, start: int, stop: int, log_mark: int) -> dict:
        """Adds what may explain an outlier: underruns the server logged
        during the run, and the longest pause between two monitor records (a
        pause means the recorder itself was late, and so were its stamps)."""
        pause = self.rec.longest_pause(start, stop)
        run["server"] = self.server_name
        run["recorder_max_gap_ms"] = pause * 1e3 if pause is not None else None
        run["underruns"] = self.server.underrun_count(since=log_mark)
        # Waiting for a CPU during the run: the server always, the program
        # while it is the one measured (peers come and go too fast to track).
        run["server_cpu_wait_ms"] = (runqueue_wait_ns(*self.server_pids) - self.wait_mark[1]) / 1e6
        if self.watched_pid is not None:
            run["player_cpu_wait_ms"] = (runqueue_wait_ns(self.watched_pid) - self.wait_mark[0]) / 1e6
        return run

    def analyze_play(self, clip: bytes, t0: float, done: float | None) -> dict:
        """Where the clip reached the sink, relative to Play and completion."""
        # Without a completion signal the caller has waited for the clip's end.
        end = (time.monotonic() if done is None else max(done, t0)) + 0.05
        self.rec.wait_until(end, timeout=5)
        start = self.rec.pos_at(t0 - 0.005)
        stop = self.rec.pos_at(end) + 1
        report = self.rec.clip_report(clip, start, stop)
        n = len(clip) // FRAME
        run = {"t_play": t0, "frames": n, "found": report.found,
               "lost": n - report.found, "head_missing": report.head_missing,
               "tail_missing": report.tail_missing, "dropped": report.dropped,
               "gaps": len(report.gaps), "errors": report.wrong}
        if report.found:
            first = self.sink_time(report.first_pos)
            last = self.sink_time(report.last_pos)
            run["play_to_sound_ms"] = (first - t0) * 1e3
            run["last_frame_at"] = last
            if done is not None:
                run["completion_lag_ms"] = (done - last) * 1e3
        return self.diagnostics(run, start, stop, self.log_mark)

    def analyze_stop(self, t_play: float, t0: float, done: float | None) -> dict:
        """When the sink went silent after a Stop, and how abruptly."""
        end = max(done or t0, t0) + 0.1
        self.rec.wait_until(end, timeout=5)
        start = self.rec.pos_at(t_play)
        seg = self.rec.snapshot(start, self.rec.pos_at(end) + 1)
        kept = seg.rstrip(b"\0")
        run = {"server": self.server_name, "t_play": t_play, "t_stop": t0}
        if not kept:
            return run
        index = (len(kept) - 1) // FRAME
        last = start + index
        tail = seg[index * FRAME:(index + 1) * FRAME]
        step = max(abs(s) for s in struct.unpack("<hh", tail))
        silent_at = self.sink_time(last + 1)
        run["stop_to_silence_ms"] = (silent_at - t0) * 1e3
        run["final_step_pct"] = 100 * step / STOP_LEVEL
        if done is not None:
            run["completion_lag_ms"] = (done - self.sink_time(last)) * 1e3
        return self.diagnostics(run, start, start + len(seg) // FRAME, self.log_mark)

    def begin_run(self) -> float:
        """Marks the server log for the run's diagnostics; returns the time."""
        self.log_mark = self.server.log_mark()
        self.wait_mark = (runqueue_wait_ns(self.watched_pid), runqueue_wait_ns(*self.server_pids))
        return time.monotonic()

    def settle(self, seconds: float):
        self.rec.wait_until(time.monotonic() + seconds, timeout=seconds + 5)
