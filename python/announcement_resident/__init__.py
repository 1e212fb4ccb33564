"""A host client for announcement-resident: runs the player as a child
process, sends it clips and commands, and hands out its events in order.

`Player` blocks (with timeouts); `AsyncPlayer` is the same for asyncio.
"""

from .aio import AsyncPlayer
from .errors import PlayerError
from .events import (Ended, Event, EventType, Malformed, Outcome, PlayerExit, Timeout,
                     parse_event_line)
from .frames import MAX_CLIP_FRAMES, PROTOCOL_ID, SAMPLE_RATE
from .player import Player, check_protocol

__all__ = [
    "AsyncPlayer", "Ended", "Event", "EventType", "Malformed", "MAX_CLIP_FRAMES", "Outcome",
    "Player", "PlayerError", "PlayerExit", "PROTOCOL_ID", "SAMPLE_RATE", "Timeout",
    "check_protocol", "parse_event_line",
]
