"""The one exception the clients raise for the player's own failures."""

from __future__ import annotations


class PlayerError(Exception):
    """The player cannot be started, speaks another protocol, or no longer
    takes input. The message is one line meant for a person."""
