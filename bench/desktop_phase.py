"""The desktop phase: bench/desktop_bench.py, in Debian's own Python (the
idle part speaks to speech-dispatcher with python3-speechd)."""

from __future__ import annotations

import subprocess

from common import REPO, BenchError, log
from speechd_phase import DEBIAN_PYTHON

SECONDS = 900  # about six minutes measured for both servers; more counts as stuck


class DesktopPhase:
    """The desktop phase of Bench (bench/run.py). It starts its own servers
    (the package's drop-ins, default outputs with latency) and writes its own
    results next to the player's: desktop.json and desktop.md."""

    def desktop(self):
        log("desktop: Play -> sound and completion through the drop-ins; idle cost")
        argv = [DEBIAN_PYTHON, str(REPO / "bench" / "desktop_bench.py"), "--build",
                str(self.build), "--out", str(self.out), "--raw", str(self.raw), "--server", self.args.server]
        if self.args.smoke:
            argv += ["--runs", "2", "--idle-seconds", "2"]
        try:
            res = subprocess.run(argv, stdin=subprocess.DEVNULL, timeout=SECONDS)
        except subprocess.TimeoutExpired:
            raise BenchError("the desktop benchmark hung") from None
        if res.returncode != 0:
            raise BenchError(f"the desktop benchmark failed (exit {res.returncode})")
