"""The latency a bare stream reports: the path a block waits behind."""

from __future__ import annotations

import subprocess

from common import BLOCK_MS, BenchError, summary


class StreamLatencyPhase:
    """Part of the audio phase of Bench (bench/run.py)."""

    def stream_latency(self) -> dict:
        """The latency a stream with the player's parameters reports right
        after each write: what a clip queued behind the buffer would wait."""
        out = subprocess.run([str(self.tools / "bare_stream"), "latency",
                              str(self.cfg["latency_blocks"])], env=self.env(),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=self.cfg["latency_blocks"] * BLOCK_MS / 1000 + 20)
        lines = out.stdout.split()
        if out.returncode != 0 or lines[:1] != ["ready"]:
            raise BenchError(f"bare_stream latency failed: {out.stderr}")
        # The first half second is the stream settling.
        ms = [int(v) / 1000 for v in lines[1:]][50:]
        return {"server": self.server_name, "ms": ms, **summary(ms)}
