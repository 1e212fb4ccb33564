"""Runs the player once under valgrind memcheck, end to end against a
private PulseAudio server: a clip played to its end, one stopped mid-way, a
Load refused as busy, a Play refused, then Quit.

Passes when the player exits 0 with nothing on stderr, memcheck finds no
error, nothing is lost (definitely, indirectly or possibly), and every block
still reachable at exit was allocated by a library (libpulse keeps a few
process-wide caches), none by the program itself.

    scripts/valgrind-check [--player PATH]   default: build/release (built if missing)
"""

import argparse
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent

import harness as h

WAIT = 60.0  # the player runs many times slower under valgrind
# Frames of the allocator itself, skipped to find who asked for the block.
ALLOCATOR = re.compile(r"vgpreload_|libstdc\+\+|: (malloc|calloc|realloc|strdup|operator new)")
# Library frames: by their path, or, for the C library's dynamic loader,
# whose frames carry source files instead (it keeps a record of each library
# loaded, PipeWire's modules among them, until the process ends).
LIBRARY = re.compile(r"\(in /(usr/)?lib|: _dl_\w+ \(dl-")


def blocks_of_our_own(log: str) -> list[str]:
    """Loss records whose first caller past the allocator is the program."""
    ours = []
    for record in re.split(r"\n==\d+== \n", log):
        if "in loss record" not in record:
            continue
        frames = [l for l in record.splitlines() if re.search(r"(at|by) 0x[0-9A-F]+:", l)]
        caller = next((f for f in frames if not ALLOCATOR.search(f)), "")
        if caller and not LIBRARY.search(caller):
            ours.append(record.strip())
    return ours


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--player", default=str(REPO / "build" / "release" / "announcement-resident"))
    args = parser.parse_args()
    subprocess.run([str(REPO / "scripts" / "install-deps"), "valgrind"], check=True)
    if not Path(args.player).exists():
        subprocess.run(["cmake", "--preset", "release"], cwd=REPO, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "-j", "2", "--target",
                        "announcement-resident"], cwd=REPO, check=True)

    with tempfile.TemporaryDirectory(prefix="kst-valgrind-") as folder, h.PrivateServer() as server:
        log_path = Path(folder) / "memcheck.log"
        argv = ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=all",
                "--errors-for-leak-kinds=definite,indirect,possible", "--error-exitcode=99",
                "--track-origins=yes", "--num-callers=30", f"--log-file={log_path}",
                args.player, "--resident"]
        # The C library keeps the stacks of ended threads (the PipeWire
        # probe's data thread) for reuse, holding their TLS blocks by an
        # interior pointer that memcheck calls "possibly lost"; with the
        # cache off they are freed as their threads end.
        env = dict(server.env, GLIBC_TUNABLES="glibc.pthread.stack_cache_size=0")
        began = time.monotonic()
        with h.Player(argv, env=env) as player:
            player.wait_event("ready", id=0, timeout=WAIT)
            player.send(h.load(1, h.counter_clip(h.RATE // 5)) + h.play(1))
            player.wait_event("loaded", id=1, timeout=WAIT)
            player.wait_event("completed", id=1, timeout=WAIT)
            player.send(h.load(2, h.counter_clip(h.RATE)) + h.play(2) +
                        h.load(3, h.counter_clip(100)) + h.play(2) + h.stop(2))
            player.wait_event("loaded", id=2, timeout=WAIT)
            player.wait_event("busy", id=3, timeout=WAIT)
            player.wait_event("invalid", id=2, timeout=WAIT)
            player.wait_event("completed", id=2, timeout=WAIT)
            player.send(h.quit())
            status = player.wait_exit(WAIT)
            stderr = player.stderr_text()
            extra = [e.line for e in player.unclaimed()] + player.bad_lines()
        log = log_path.read_text()

    summary = re.search(r"ERROR SUMMARY: (\d+) errors", log)
    lost = {kind: int(n.replace(",", "")) for kind, n in re.findall(
        r"(definitely lost|indirectly lost|possibly lost|still reachable): ([\d,]+) bytes", log)}
    ours = blocks_of_our_own(log)
    print(f"valgrind-check: exit {status} after {time.monotonic() - began:.1f} s; "
          f"{summary.group(1) if summary else '?'} errors; lost bytes {lost or 'none'}; "
          f"{len(ours)} blocks of the program's own left at exit")
    problems = []
    if status != 0 or stderr or extra:
        problems.append(f"exit {status}, stderr {stderr!r}, unexpected output {extra}")
    if summary is None or summary.group(1) != "0":
        problems.append("memcheck reported errors")
    if any(lost.get(kind, 0) for kind in ("definitely lost", "indirectly lost", "possibly lost")):
        problems.append("memory was lost")
    if ours:
        problems.append("the program left blocks of its own:\n" + "\n\n".join(ours))
    if problems:
        print("\n".join(problems) + "\n--- memcheck log ---\n" + log, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
