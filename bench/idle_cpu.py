"""Idle CPU: the player against a bare stream and against no stream."""

from __future__ import annotations

import subprocess
import time

from common import BARE_NATIVE, BenchError, PROGRAM, PROGRAM_PULSE, h, log
from processes import cpu_ns


class IdleCpuPhase:
    """The idle CPU phase of Bench (bench/run.py), on the server it runs against."""

    def idle_cpu(self):
        secs = self.cfg["cpu_seconds"]

        def measure(pid):
            p0, s0, t0 = cpu_ns(pid), cpu_ns(*self.server_pids), time.monotonic()
            time.sleep(secs)
            p1, s1, t1 = cpu_ns(pid), cpu_ns(*self.server_pids), time.monotonic()
            wall = (t1 - t0) * 1e9
            return {"server": self.server_name, "client_pct": 100 * (p1 - p0) / wall,
                    "server_pct": 100 * (s1 - s0) / wall}

        # On PipeWire the player runs natively and, for comparison, through
        # pipewire-pulse.
        programs = {PROGRAM: self.env()}
        if self.server_name == "pipewire":
            programs[PROGRAM_PULSE] = self.pulse_path_env()
        bares = {"bare stream": "bare_stream"}
        if self.server_name == "pipewire":
            bares[BARE_NATIVE] = "bare_pw_stream"
        rows = {**{name: [] for name in programs}, **{name: [] for name in bares}, "no stream": []}
        log(f"idle CPU on {self.server_name}: {self.cfg['cpu_rounds']} rounds of {secs:.0f}s each")
        rows["no stream"].append(measure(None))
        for _ in range(self.cfg["cpu_rounds"]):
            for name, env in programs.items():
                player = h.Player([self.binary, "--resident"], env=env)
                try:
                    player.wait_event("ready", timeout=10)
                    time.sleep(1.0)  # past the stream's start-up
                    rows[name].append(measure(player.pid))
                    player.send(h.quit())
                    player.wait_exit(5)
                finally:
                    player.close()
            for name, tool in bares.items():
                bare = subprocess.Popen([str(self.tools / tool)], env=self.env(),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
                try:
                    if bare.stdout.readline().strip() != b"ready":
                        raise BenchError(f"{tool} did not open its stream")
                    time.sleep(1.0)
                    rows[name].append(measure(bare.pid))
                finally:
                    bare.terminate()
                    bare.wait(5)
                    bare.stdout.close()
        self.results.setdefault("idle_cpu", {})[self.server_name] = rows
