"""Load throughput and peak memory against plain readers."""

from __future__ import annotations

import fcntl
import subprocess
import sys
import termios
import time
from pathlib import Path

from common import BenchError, FRAME, MAX_LOAD, PROGRAM, RATE, h, log
from processes import minor_faults, status_kib, write_all


class LoadPhase:
    """The Load phase of Bench (bench/run.py). A Load never reaches the
    server, so it runs once."""

    def load_targets(self) -> list[tuple[str, list]]:
        targets = [(PROGRAM, [self.binary, "--resident"])]
        for cand in self.args.candidate or []:
            name, _, path = cand.partition("=")
            targets.append((f"{PROGRAM} ({name})", [Path(path).resolve(), "--resident"]))
        reader = self.tools / "load_reader"
        targets += [("read into fresh zero-filled buffer", [reader, "fresh"]),
                    ("fresh buffer, prefaulted", [reader, "prefault"]),
                    ("reused buffer", [reader, "reuse"])]
        return targets

    def load_sizes(self) -> list[tuple[str, int]]:
        seq = []
        for _ in range(self.cfg["load_reps"]):
            seq += [("1 s", RATE * FRAME), ("5 s", 5 * RATE * FRAME)]
        seq += [("64 MiB", MAX_LOAD)] * self.cfg["max_reps"]
        return seq

    def loads(self):
        """Load time: from the Load's first byte written to its "loaded" line.

        All targets run at once and take turns, Load by Load, so a change in
        the machine's background load hits them alike; samples keep the same
        index across targets, so they pair up. A player plays and
        stops each clip before the next Load, as a host does, so its state is
        empty again (with its storage's capacity kept) when the next Load
        comes.
        """
        payloads = {}
        for name, size in set(self.load_sizes()):
            payloads[name] = b"\x01\x00\xff\x7f" * (size // FRAME)
        targets = self.load_targets()
        procs = {}
        results = {name: {"samples": []} for name, _ in targets}
        results["pipe into cat"] = {"samples": []}
        try:
            for name, argv in targets:
                procs[name] = h.Player(argv, env=self.env())
                if argv[-1] == "--resident":
                    procs[name].wait_event("ready", timeout=10)
            time.sleep(0.2)
            log(f"Load: 1 s and 5 s, {self.cfg['load_reps']} each, all targets in turn")
            for i, (label, size) in enumerate(self.load_sizes(), 1):
                if label == "64 MiB" and self.load_sizes()[i - 2][0] != label:
                    log("Load: 64 MiB")
                # The order turns every Load, so no target always follows the
                # same one (a player's work after its Load would weigh on the next).
                for name, argv in targets[i % len(targets):] + targets[:i % len(targets)]:
                    results[name]["samples"].append(
                        self.one_load(procs[name], argv[-1] == "--resident", i, label,
                                      payloads[label]))
                results["pipe into cat"]["samples"].append(self.cat_load(label, payloads[label]))
            for name, player in procs.items():
                write_all(player.proc.stdin.fileno(), h.quit())
                player.wait_exit(10)
        finally:
            for player in procs.values():
                player.close()
        self.results["load"] = results
        self.results["memory"] = self.peak_memory(payloads["64 MiB"])

    @staticmethod
    def one_load(player: h.Player, resident: bool, i: int, label: str, payload: bytes) -> dict:
        fd = player.proc.stdin.fileno()
        faults = minor_faults(player.pid)
        t0 = time.monotonic()
        write_all(fd, h.frame(h.LOAD, i, length=len(payload)))
        write_all(fd, payload)
        ev = player.wait_event("loaded", i, timeout=60)
        sample = {"size": label, "bytes": len(payload), "seconds": ev.t - t0,
                  "faults": minor_faults(player.pid) - faults}
        for key in ("alloc_us", "read_us", "reads"):
            if key in ev:
                sample[key] = ev[key]
        if resident:
            write_all(fd, h.play(i) + h.stop(i))
            player.wait_event("completed", i, timeout=10)
        return sample

    def peak_memory(self, payload: bytes) -> dict:
        """VmHWM after two maximum-size Loads in a row, the second replacing
        the first (the most a reader has to hold at once)."""
        out = {}
        for target, argv in self.load_targets()[:-2]:
            player = h.Player(argv, env=self.env())
            try:
                if argv[-1] == "--resident":
                    player.wait_event("ready", timeout=10)
                fd = player.proc.stdin.fileno()
                for i in (1, 2):
                    write_all(fd, h.frame(h.LOAD, i, length=len(payload)))
                    write_all(fd, payload)
                    player.wait_event("loaded", i, timeout=60)
                out[target] = {"VmHWM_kib": status_kib(player.pid, "VmHWM"),
                               "VmRSS_kib": status_kib(player.pid, "VmRSS")}
                write_all(fd, h.quit())
                player.wait_exit(10)
            finally:
                player.close()
        return out

    @staticmethod
    def cat_load(label: str, payload: bytes) -> dict:
        """The same bytes through a pipe into cat: until cat has read them all."""
        cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        try:
            fd = cat.stdin.fileno()
            buf = bytearray(4)

            def drained():  # until the pipe is empty: cat has read the last byte
                deadline = time.monotonic() + 10
                while True:
                    fcntl.ioctl(fd, termios.FIONREAD, buf)
                    if int.from_bytes(buf, sys.byteorder) == 0:
                        return
                    if time.monotonic() > deadline:
                        raise BenchError("cat did not drain the pipe")

            write_all(fd, b"\0")  # cat is running and reading before the clock starts
            drained()
            header = h.frame(h.LOAD, 1, length=len(payload))
            t0 = time.monotonic()
            write_all(fd, header)
            write_all(fd, payload)
            drained()
            return {"size": label, "bytes": len(payload), "seconds": time.monotonic() - t0}
        finally:
            cat.stdin.close()
            cat.wait(10)
