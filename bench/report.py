"""The results as a table, and the design goals checked against them."""

from __future__ import annotations

import math

from common import (BARE_NATIVE, BUSY_LOOPS, GOALS, PACAT_IDLE, PIPEWIRE_SERVER_CPU_GOAL, PLAYERS, PROGRAM,
                    PROGRAM_LOADED, PROGRAM_PULSE, PROGRAMS, SERVER_TITLE, SERVERS, pct, summary)


# A run is disturbed when the server logged an underrun or, on PulseAudio,
# the sink itself stalled (no monitor record for 10 ms: the server was not
# scheduled): on a shared machine both come from CPU starvation, and the
# design's figures are those of the quiet runs. pipewire-pulse hands the
# monitor its audio from the thread that also serves clients: whenever a
# stream connects its records pause for up to some 60 ms and then come all
# at once, while the graph keeps time (the recorder's played_by takes the
# timing from the records after the pause). There a pause says nothing about
# the sink, and only the log counts.
SINK_STALL_MS = {"pulseaudio": 10.0, "pipewire": math.inf}


def quiet(run: dict) -> bool:
    stall = SINK_STALL_MS.get(run.get("server"), 10.0)
    return not run.get("underruns") and (run.get("recorder_max_gap_ms") or 0) <= stall


def quiet_note(runs: list[dict], key: str, digits: int = 1) -> str:
    values = [r[key] for r in runs if key in r and quiet(r)]
    if len(values) == len([r for r in runs if key in r]):
        return "all runs quiet"
    return f"quiet runs: n={len(values)}, p95 {fmt(pct(values, 95), digits)}, max {fmt(max(values) if values else None, digits)}"


def fmt(v, digits=1) -> str:
    return "–" if v is None else f"{v:.{digits}f}"


def audio_runs(results: dict):
    """(player, server, its results) for each player and server measured,
    the servers next to each other."""
    audio = results.get("audio", {})
    for name in PLAYERS:
        for server in SERVERS:
            if name in audio.get(server, {}):
                yield name, server, audio[server][name]


def per_server(results: dict, key: str):
    """(server, results[key][server]) for each server measured."""
    got = results.get(key, {})
    return [(server, got[server]) for server in SERVERS if server in got]


def table(results: dict) -> tuple[str, list[dict]]:
    """The Markdown table and the goal checks."""
    rows = []

    def add(metric, player, server, values, digits=1, note=""):
        s = summary(values)
        rows.append(f"| {metric} | {player} | {SERVER_TITLE.get(server, '–')} | {s['n']} | "
                    f"{fmt(s['p50'], digits)} | {fmt(s['p95'], digits)} | {fmt(s['max'], digits)} "
                    f"| {note} |")

    def values(runs, key):
        return [r[key] for r in runs if key in r]

    for name, server, a in audio_runs(results):
        add("Play → first frame at sink (ms)", name, server, values(a["play"], "play_to_sound_ms"),
            note=quiet_note(a["play"], "play_to_sound_ms"))
    for server, lat in per_server(results, "stream_latency"):
        add("stream latency right after a write (ms)", "bare stream", server, lat["ms"],
            note="what a clip queued behind the buffer would wait")
    for name, server, a in audio_runs(results):
        add("Stop → silence at sink (ms)", name, server, values(a["stop"], "stop_to_silence_ms"),
            note=("SIGTERM; " if name not in PROGRAMS else "")
            + quiet_note(a["stop"], "stop_to_silence_ms"))
    for name, server, a in audio_runs(results):
        lags = values(a["play"], "completion_lag_ms")
        note = '"completed"' if name in PROGRAMS else {PACAT_IDLE: "no signal"}.get(name, "process exit")
        if lags:
            note += "; min " + fmt(min(lags)) + "; " + quiet_note(a["play"], "completion_lag_ms")
        add("last frame at sink → completion (ms)", name, server, lags, note=note)
        if name in PROGRAMS:
            stopped = values(a["stop"], "completion_lag_ms")
            add("last frame at sink → completion (ms)", name + ", stopped", server, stopped,
                note='"completed" after Stop, from the last audible frame; min '
                     + fmt(min(stopped) if stopped else None) + "; "
                     + quiet_note(a["stop"], "completion_lag_ms"))
    for name, server, a in audio_runs(results):
        add("Stop: final step to silence (% of level)", name, server,
            values(a["stop"], "final_step_pct"), note=quiet_note(a["stop"], "final_step_pct"))
    for name, server, a in audio_runs(results):
        lost = [r["lost"] for r in a["play"]]
        add("frames lost per clip", name, server, lost, digits=0,
            note=f"{sum(1 for x in lost if x)} runs lost frames, "
                 f"{sum(1 for r in a['play'] if r['lost'] and quiet(r))} of them quiet; "
                 f"{sum(r['gaps'] for r in a['play'])} "
                 f"silent gaps; {a['underruns']} underruns in the server log")

    cpu = per_server(results, "idle_cpu")
    for name in (PROGRAM, PROGRAM_PULSE, BARE_NATIVE, "bare stream"):
        for server, rounds in cpu:
            if name in rounds:
                add("idle CPU, client (% of one core)", name, server,
                    [r["client_pct"] for r in rounds[name]], 2)
    for name in (PROGRAM, PROGRAM_PULSE, BARE_NATIVE, "bare stream", "no stream"):
        for server, rounds in cpu:
            if name in rounds:
                add("idle CPU, server (% of one core)", name, server,
                    [r["server_pct"] for r in rounds[name]], 2,
                    note="all PipeWire processes" if server == "pipewire" else "")

    load = results.get("load")
    if load:
        for size in ("1 s", "5 s", "64 MiB"):
            for target, data in load.items():
                samples = [s for s in data["samples"] if s["size"] == size]
                if not samples:
                    continue
                ms = [s["seconds"] * 1e3 for s in samples]
                mbs = samples[0]["bytes"] / (pct(ms, 50) / 1e3) / 1e6
                faults = pct([s["faults"] for s in samples if "faults" in s], 50)
                add(f"Load {size} (ms)", target, None, ms, 2 if size != "64 MiB" else 0,
                    note=f"{mbs:.0f} MB/s at p50" + ("" if faults is None else f"; {faults} page faults"))
    for target, mem in results.get("memory", {}).items():
        mib = mem["VmHWM_kib"] / 1024
        rows.append(f"| peak memory after two 64 MiB Loads (MiB) | {target} | – | 1 | {mib:.1f} | | | "
                    f"{mib / 128:.2f} × two clips |")

    micro = results.get("micro")
    if micro:
        for name, m in micro.items():
            rows.append(f"| per call (ns) | {name} | – | | {m['ns']:.0f} | | | "
                        f"{100 * m['budget_share']:.4f} % of a 10 ms block |")

    goals = goal_checks(results)
    head = ("| Metric | Player | Server | n | p50 | p95 | max | Note |\n"
            "|---|---|---|---|---|---|---|---|\n")
    return head + "\n".join(rows) + "\n", goals


def goal_checks(results: dict) -> list[dict]:
    goals = []

    def goal(text, server, value, target, met):
        goals.append({"goal": text, "server": server, "value": value, "target": target, "met": met})

    for name, server, a in audio_runs(results):
        if name not in PROGRAMS:
            continue
        both = a["play"] + a["stop"]

        def values(runs, key, only_quiet=False):
            return [r[key] for r in runs if key in r and (quiet(r) or not only_quiet)]

        def check(text, runs, key, reduce, target, ok, unit=" ms"):
            v, q = reduce(values(runs, key)), reduce(values(runs, key, True))
            goal(text + via, server, f"{fmt(v)}{unit}; quiet runs {fmt(q)}{unit}", target,
                 f"{'yes' if v is not None and ok(v) else 'no'}; quiet runs "
                 f"{'yes' if q is not None and ok(q) else 'no'}")

        def p95(v):
            return pct(v, 95)

        def least(v):
            return min(v) if v else None

        lost = sum(values(a["play"], "lost"))
        if name == PROGRAM_LOADED:
            goal(f"no frame lost under {BUSY_LOOPS} busy loops", server,
                 f"{lost} frames, {a['underruns']} underruns", "0", lost == 0)
            continue
        # On PipeWire the player's own stream; through pipewire-pulse a
        # PulseAudio one.
        g = GOALS["pipewire-pulse" if name == PROGRAM_PULSE else server]
        via = ", through pipewire-pulse" if name == PROGRAM_PULSE else ""
        if g["play_p50"] is not None:
            check("Play → sound p50", a["play"], "play_to_sound_ms", lambda v: pct(v, 50),
                  f"≤ {g['play_p50']:.0f} ms", lambda v: v <= g["play_p50"])
        check("Play → sound p95", a["play"], "play_to_sound_ms", p95,
              f"≤ {g['play_p95']:.0f} ms", lambda v: v <= g["play_p95"])
        lost_quiet = sum(values(a["play"], "lost", True))
        goal("no frame lost" + via, server,
             f"{lost} frames, {a['underruns']} underruns; quiet runs {lost_quiet} frames",
             "0", f"{'yes' if lost == 0 else 'no'}; quiet runs {'yes' if lost_quiet == 0 else 'no'}")
        check("completion never before the last frame (min lag)", both, "completion_lag_ms", least,
              "≥ 0 ms", lambda v: v >= 0)
        check("completion lag p95", both, "completion_lag_ms", p95,
              f"≤ {g['completion_p95']:.0f} ms", lambda v: v <= g["completion_p95"])
        check("Stop → silence p95", a["stop"], "stop_to_silence_ms", p95,
              f"≤ {g['stop_p95']:.0f} ms", lambda v: v <= g["stop_p95"])
    for server, cpu in per_server(results, "idle_cpu"):
        # Rounds ran back to back, program then bare stream: compare in pairs.
        # On PipeWire the player's stream is a native one, and so is its bare
        # stream.
        bare = cpu.get(BARE_NATIVE, cpu["bare stream"])
        ratios = [p["client_pct"] / b["client_pct"]
                  for p, b in zip(cpu[PROGRAM], bare) if b["client_pct"] > 0]
        if ratios:
            ratio = pct(ratios, 50)
            goal("idle CPU vs the bare stream (median of paired rounds)", server,
                 f"{ratio:.2f} × ({', '.join(f'{r:.2f}' for r in ratios)})", "≤ 1.1 ×", ratio <= 1.1)
        # Natively against the same player through pipewire-pulse, round by round.
        ratios = [n["server_pct"] / p["server_pct"]
                  for n, p in zip(cpu[PROGRAM], cpu.get(PROGRAM_PULSE, [])) if p["server_pct"] > 0]
        if ratios:
            ratio = pct(ratios, 50)
            goal("server idle CPU, native vs through pipewire-pulse (median of paired rounds)", server,
                 f"{ratio:.2f} × ({', '.join(f'{r:.2f}' for r in ratios)})",
                 f"≤ {PIPEWIRE_SERVER_CPU_GOAL} ×", ratio <= PIPEWIRE_SERVER_CPU_GOAL)
    load = results.get("load")
    if load:
        ref = load.get("read into fresh zero-filled buffer")
        for name in [n for n in load if n.startswith(PROGRAM)] if ref else []:
            for size in ("1 s", "5 s", "64 MiB"):
                # The targets took turns Load by Load: compare in pairs.
                ratios = [r["seconds"] / p["seconds"]
                          for p, r in zip(load[name]["samples"], ref["samples"]) if p["size"] == size]
                if ratios:
                    ratio = pct(ratios, 50)
                    goal(f"Load {size} throughput vs reading into a fresh buffer: {name} "
                         f"(median of {len(ratios)} paired Loads)", None, f"{ratio:.2f} ×", "≥ 0.95 ×",
                         ratio >= 0.95)
        mem = results.get("memory", {}).get(PROGRAM)
        if mem:
            ratio = mem["VmHWM_kib"] / 1024 / 128
            goal("peak memory vs two maximum clips", None, f"{ratio:.2f} ×", "≤ 1.1 ×", ratio <= 1.1)
    return goals


def goals_text(goals: list[dict]) -> str:
    lines = ["| Goal | Server | Measured | Target | Met |", "|---|---|---|---|---|"]
    for g in goals:
        met = g["met"] if isinstance(g["met"], str) else ("yes" if g["met"] else "no")
        lines.append(f"| {g['goal']} | {SERVER_TITLE.get(g['server'], '–')} | {g['value']} | "
                     f"{g['target']} | {met} |")
    return "\n".join(lines) + "\n"
