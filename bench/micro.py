"""The microbenchmarks of the per-block work."""

from __future__ import annotations

import json
import subprocess

from common import BLOCK_MS, BenchError, log


class MicroPhase:
    """The microbenchmarks, as a phase of Bench (bench/run.py)."""

    def micro(self):
        exe = self.tools / "bench_micro"
        if not exe.exists():
            log("bench_micro not built (libbenchmark-dev missing?); skipping")
            return
        out = subprocess.run([str(exe), "--benchmark_format=json",
                              f"--benchmark_min_time={self.cfg['micro_min_time']}"],
                             capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise BenchError(f"bench_micro failed: {out.stderr}")
        rows = {}
        for b in json.loads(out.stdout)["benchmarks"]:
            ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            rows[b["name"].removeprefix("BM_")] = {"ns": ns, "budget_share": ns / (BLOCK_MS * 1e6)}
        self.results["micro"] = rows
