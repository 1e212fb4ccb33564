"""The plot of Play to first sound per player, one panel per server."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

from common import GOALS, BenchError, PLAYERS, SERVER_TITLE, log
from report import per_server

def plot(results: dict, out: Path, raw: Path) -> Path | None:
    """CDF of Play → first frame at the sink, one curve per player, one
    panel per server, on the same axes: the plot to `out`, the data it is
    drawn from to `raw`."""
    servers = [server for server, _ in per_server(results, "audio")]
    gnuplot = shutil.which("gnuplot")
    if not servers or not gnuplot:
        if servers:
            log("gnuplot not found; no plot")
        return None
    data = raw / "play_to_sound.dat"
    panels = []
    index = 0
    top = 100.0  # the panels share the x axis
    with data.open("w") as f:
        for server in servers:
            audio = results["audio"][server]
            curves = []
            runs = 0
            for name in (p for p in PLAYERS if p in audio):
                values = sorted(r["play_to_sound_ms"] for r in audio[name]["play"]
                                if "play_to_sound_ms" in r)
                runs = max(runs, len(audio[name]["play"]))
                top = max([top, *values])
                f.write(f"# {server}: {name}\n")
                for k, v in enumerate(values, 1):
                    f.write(f"{v:.3f} {k / len(values):.4f}\n")
                f.write("\n\n")
                curves.append(f"'{data}' index {index} with steps lw 2 title '{name}'")
                index += 1
            limit = GOALS[server]["play_p95"]
            last = server == servers[-1]  # the players' key once, below the last panel
            panels.append(f"""
set title '{SERVER_TITLE[server]} ({runs} runs per player)'
{'set key below maxrows 3 width -2' if last else 'unset key'}
unset arrow
unset label
set arrow from {limit},0 to {limit},1.02 nohead dt 2 lc rgb 'gray40'
set label 'dashed: p95 goal of the player, {limit:.0f} ms' at graph 0.02,0.93 left tc rgb 'gray30'
plot {', '.join(curves)}
""")
    png = out / "play_to_sound.png"
    script = f"""
set terminal pngcairo size 960,{120 + 380 * len(panels)} font 'sans,11'
set output '{png}'
set multiplot layout {len(panels)},1 title 'Play → first frame at the sink (private null sink)'
set xlabel 'ms after Play (log scale)'
set ylabel 'fraction of runs'
set logscale x
set xrange [0.1:{top * 1.2:.0f}]
set yrange [0:1.02]
set grid
{''.join(panels)}
unset multiplot
"""
    res = subprocess.run([gnuplot], input=script, text=True, capture_output=True, timeout=60)
    if res.returncode != 0:
        raise BenchError(f"gnuplot failed: {res.stderr}")
    return png
