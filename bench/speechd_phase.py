"""The speech phase: bench/speechd_bench.py, in Debian's own Python."""

from __future__ import annotations

import subprocess

from common import REPO, BenchError, log

# python3-speechd, which speechd_bench.py speaks to speech-dispatcher with,
# is importable only from Debian's own Python.
DEBIAN_PYTHON = "/usr/bin/python3"
# Debian's espeak-ng module and the PulseAudio output it plays with.
PEER_PACKAGES = ("speech-dispatcher-espeak-ng", "speech-dispatcher-audio-plugins")
MODULE = "sd_announcement-resident"
SECONDS_PER_RUN = 120  # about one minute measured; twice that before it counts as stuck


def installed(package: str) -> bool:
    res = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                         capture_output=True, text=True, timeout=10)
    return res.returncode == 0 and "ok installed" in res.stdout


class SpeechPhase:
    """The speech phase of Bench (bench/run.py). It starts its own server,
    speech-dispatcher and recorder, and writes its own results next to the
    player's: speechd.json, speechd.md and speechd_first_sound.png."""

    def speech_missing(self) -> str | None:
        """What the phase lacks on this machine, or None."""
        if not (self.build / MODULE).exists():
            return f"{MODULE} not built"
        for package in PEER_PACKAGES:
            if not installed(package):
                return f"{package} not installed"
        res = subprocess.run([DEBIAN_PYTHON, "-c", "import speechd"], capture_output=True, timeout=30)
        if res.returncode != 0:
            return "python3-speechd not importable"
        return None

    def speechd(self):
        missing = self.speech_missing()
        if missing:
            log(f"speech-dispatcher benchmark left out: {missing}")
            return
        runs = self.args.speechd_runs or self.cfg["speechd_runs"]
        log(f"speech-dispatcher: {MODULE} against the espeak-ng module, {runs} runs")
        try:
            res = subprocess.run([DEBIAN_PYTHON, str(REPO / "bench" / "speechd_bench.py"), "--runs",
                                  str(runs), "--build", str(self.build), "--out", str(self.out), "--raw", str(self.raw)],
                                 stdin=subprocess.DEVNULL, timeout=60 + runs * SECONDS_PER_RUN)
        except subprocess.TimeoutExpired:
            raise BenchError("the speech-dispatcher benchmark hung") from None
        if res.returncode != 0:
            raise BenchError(f"the speech-dispatcher benchmark failed (exit {res.returncode})")
