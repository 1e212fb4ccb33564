"""Judging what `BINARY --resident-protocol` answered, for both clients."""

from __future__ import annotations

from .errors import PlayerError
from .events import PlayerExit
from .frames import PROTOCOL_ID


def first_line(data: bytes) -> str:
    line = data.split(b"\n", 1)[0].decode(errors="replace")
    return line[:80] + "..." if len(line) > 80 else line


def judge(binary: str, returncode: int, out: bytes, err: bytes) -> None:
    """Raises PlayerError unless the program exited with 0 and printed
    exactly the protocol identifier and a newline."""
    if returncode == 0 and out == (PROTOCOL_ID + "\n").encode():
        return
    if returncode != 0:
        failed = PlayerExit(returncode, err.decode(errors="replace")).describe()
        raise PlayerError(f"{binary} --resident-protocol failed with {failed}")
    raise PlayerError(f'{binary} speaks "{first_line(out)}", not {PROTOCOL_ID}')


def timed_out(binary: str, timeout: float) -> PlayerError:
    return PlayerError(f"{binary} --resident-protocol did not answer within {timeout:g} s")


def cannot_run(binary: str, error: OSError) -> PlayerError:
    return PlayerError(f"cannot run {binary}: {error.strerror or error}")
