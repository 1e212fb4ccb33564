#!/usr/bin/env python3
"""Takes the whole machine away from everything else now and then.

One busy loop per core at SCHED_FIFO priority 99, above the sound servers'
real-time threads, runs for a random 30-100 % of STALL_MS, sleeps a random
50-150 % of EVERY_MS, and so on for SECONDS: a stand-in for a virtual machine
whose host takes its CPUs away. Needs root (or CAP_SYS_NICE). Run it beside
the benchmark or the end-to-end suite to see what stalls do to them:

    sudo bench/stall_machine.py 60 300 40 & scripts/bench --only audio
"""

from __future__ import annotations

import argparse
import os
import random
import time


def stall_one_core(cpu: int, stall_ms: float, every_ms: float, seconds: float):
    os.sched_setaffinity(0, {cpu})
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(99))
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(random.uniform(0.5, 1.5) * every_ms / 1000)
        until = time.monotonic() + random.uniform(0.3, 1.0) * stall_ms / 1000
        while time.monotonic() < until:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("stall_ms", type=float, help="longest stall (ms)")
    parser.add_argument("every_ms", type=float, help="mean time between stalls (ms)")
    parser.add_argument("seconds", type=float, help="how long to go on")
    args = parser.parse_args()
    children = []
    for cpu in sorted(os.sched_getaffinity(0)):
        pid = os.fork()
        if pid == 0:
            try:
                stall_one_core(cpu, args.stall_ms, args.every_ms, args.seconds)
            finally:
                os._exit(0)
        children.append(pid)
    for pid in children:
        os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
