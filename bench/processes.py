"""Writing to, timing and reading the processes the benchmark runs."""

from __future__ import annotations

import os
import subprocess
import sys
import threading
import time
from pathlib import Path

from common import BenchError

def write_all(fd: int, data: bytes):
    """Blocking write of all of data (as a host writing a frame would)."""
    os.set_blocking(fd, True)
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


class BusyLoops:
    """`count` processes that each spin on a core at normal priority, from
    entering the block to leaving it."""

    def __init__(self, count: int):
        self.count = count
        self.procs: list[subprocess.Popen] = []

    def __enter__(self):
        for _ in range(self.count):
            self.procs.append(subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                               stdin=subprocess.DEVNULL))
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
        for proc in self.procs:
            proc.wait()


class ExitWatch:
    """Notes when a process exits (time.monotonic())."""

    def __init__(self, proc: subprocess.Popen):
        self.proc = proc
        self.at: float | None = None
        self._thread = threading.Thread(target=self._wait, daemon=True)
        self._thread.start()

    def _wait(self):
        self.proc.wait()
        self.at = time.monotonic()

    def wait(self, timeout: float) -> float:
        self._thread.join(timeout)
        if self.at is None:
            self.proc.kill()
            self.proc.wait()
            raise BenchError(f"{self.proc.args[0]} did not exit within {timeout:.1f}s")
        return self.at


def _schedstat_ns(pids, field: int) -> int:
    """A schedstat field summed over all threads of the processes pids."""
    total = 0
    for pid in pids:
        if pid is None:
            continue
        try:
            tasks = list(Path(f"/proc/{pid}/task").iterdir())
        except (FileNotFoundError, ProcessLookupError):
            continue
        for task in tasks:
            try:
                total += int((task / "schedstat").read_text().split()[field])
            except (FileNotFoundError, ProcessLookupError):
                pass
    return total


def cpu_ns(*pids: int | None) -> int:
    """CPU time of all threads of the processes, in nanoseconds."""
    return _schedstat_ns(pids, 0)


def runqueue_wait_ns(*pids: int | None) -> int:
    """Time the threads of the processes spent runnable but waiting for a CPU."""
    return _schedstat_ns(pids, 1)


def minor_faults(pid: int) -> int:
    stat = Path(f"/proc/{pid}/stat").read_text()
    return int(stat.rsplit(")", 1)[1].split()[7])


def status_kib(pid: int, key: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise BenchError(f"no {key} in /proc/{pid}/status")
