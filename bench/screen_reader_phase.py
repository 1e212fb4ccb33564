"""The screen-reader phase: bench/screen_reader_bench.py, in Debian's own
Python, after the speech phase and needing what it needs."""

from __future__ import annotations

import subprocess

from common import REPO, BenchError, log
from speechd_phase import DEBIAN_PYTHON

SECONDS_PER_RUN = 900  # about 6 minutes measured (both modules); more before it counts as stuck


class ScreenReaderPhase:
    """Orca's recorded session replayed to the module and to the espeak-ng
    module; writes screen_reader.json and screen_reader.md next to the
    other results."""

    def screen_reader(self):
        missing = self.speech_missing()
        if missing:
            log(f"screen-reader benchmark left out: {missing}")
            return
        runs = self.args.screen_reader_runs or self.cfg["screen_reader_runs"]
        log(f"screen reader: Orca's session replayed, {runs} run(s) a module")
        try:
            res = subprocess.run([DEBIAN_PYTHON, str(REPO / "bench" / "screen_reader_bench.py"),
                                  "--runs", str(runs), "--build", str(self.build),
                                  "--out", str(self.out), "--raw", str(self.raw)],
                                 stdin=subprocess.DEVNULL, timeout=60 + runs * SECONDS_PER_RUN)
        except subprocess.TimeoutExpired:
            raise BenchError("the screen-reader benchmark hung") from None
        if res.returncode != 0:
            raise BenchError(f"the screen-reader benchmark failed (exit {res.returncode})")
