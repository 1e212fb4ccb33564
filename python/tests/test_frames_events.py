"""Frames as the player reads them and event lines as it writes them, checked
against the bytes and lines themselves."""

from __future__ import annotations

import array
import ctypes
import unittest

from announcement_resident import EventType, Malformed, parse_event_line
from announcement_resident import frames
from announcement_resident.events import MAX_LINE_BYTES, LineReader, PlayerExit


class FramesTest(unittest.TestCase):
    def test_headers_are_little_endian_on_any_machine(self) -> None:
        self.assertEqual(frames.command(frames.PLAY, 4294967295),
                         b"KSTA\x02\x00\x00\x00\xff\xff\xff\xff\x00\x00\x00\x00")
        head, payload = frames.load(7, bytes(96000))
        self.assertEqual(head, b"KSTA\x01\x00\x00\x00\x07\x00\x00\x00\x00\x77\x01\x00")
        self.assertEqual(payload.nbytes, 96000)

    def test_every_kind_of_pcm_becomes_the_same_s16le_bytes(self) -> None:
        # Left 1, right -2, then left 0x1234, right -0x1234.
        s16le = b"\x01\x00\xfe\xff\x34\x12\xcc\xed"
        samples = array.array("h", [1, -2, 0x1234, -0x1234])
        cases = {
            "bytes": s16le,
            "bytearray": bytearray(s16le),
            "array('h')": samples,
            "frames x channels": memoryview(samples).cast("B").cast("h", [2, 2]),
            "every other sample of a longer array":
                memoryview(array.array("h", [1, 9, -2, 9, 0x1234, 9, -0x1234, 9]))[::2],
            "big-endian samples": (ctypes.c_int16.__ctype_be__ * 4)(1, -2, 0x1234, -0x1234),
            "little-endian samples": (ctypes.c_int16.__ctype_le__ * 4)(1, -2, 0x1234, -0x1234),
        }
        for name, pcm in cases.items():
            with self.subTest(name):
                self.assertEqual(frames.pcm_bytes(pcm).tobytes(), s16le)

    def test_clips_the_player_would_refuse_are_refused_before_sending(self) -> None:
        cases: list[tuple[str, object, type[Exception], str]] = [
            ("empty", b"", ValueError, "an empty clip"),
            ("half a frame", bytes(6), ValueError, "not whole frames"),
            ("odd samples", array.array("h", [1, 2, 3]), ValueError, "not whole frames"),
            ("one byte over 349.5 s", bytes(frames.MAX_LOAD_BYTES + 4), ValueError, "longer than"),
            ("mono column", memoryview(bytes(8)).cast("h", [4, 1]), ValueError, "1 columns"),
            ("float samples", array.array("f", [0.0, 0.0]), TypeError, "format 'f'"),
            ("32-bit samples", array.array("i", [0, 0]), TypeError, "format 'i'"),
            ("not a buffer", [1, 2], TypeError, ""),
        ]
        for name, pcm, error, message in cases:
            with self.subTest(name), self.assertRaisesRegex(error, message):
                frames.load(1, pcm)  # type: ignore[arg-type]
        self.assertEqual(frames.pcm_bytes(bytes(frames.MAX_LOAD_BYTES)).nbytes,
                         frames.MAX_LOAD_BYTES)

    def test_ids_outside_32_bits_are_refused(self) -> None:
        for id in (-1, 2**32):
            with self.subTest(id), self.assertRaises(ValueError):
                frames.command(frames.PLAY, id)
        with self.assertRaises(TypeError):
            frames.command(frames.PLAY, True)


class EventLineTest(unittest.TestCase):
    def test_events_as_the_player_writes_them(self) -> None:
        event = parse_event_line(b'{"event":"loaded","id":4294967295,"frames":16777216}', 1.5)
        self.assertNotIsInstance(event, Malformed)
        self.assertEqual((event.type, event.id, event.frames, event.at),  # type: ignore[union-attr]
                         (EventType.LOADED, 4294967295, 16777216, 1.5))
        for name in ("ready", "busy", "invalid", "completed"):
            with self.subTest(name):
                event = parse_event_line(f'{{"event":"{name}","id":3,"frames":0}}'.encode())
                self.assertEqual(getattr(event, "type", None), name)

    def test_anything_else_is_malformed_with_its_reason(self) -> None:
        cases = {
            b"": "not JSON",
            b"not an event": "not JSON",
            b'{"event":"ready","id":0,"frames":0': "not JSON",
            b"[" * 60000: "not JSON",
            b'{"event":"ready","id":NaN,"frames":0}': "NaN is not JSON",
            b'["ready",0,0]': "not a JSON object",
            b'{"event":"ready"}': "keys other than",
            b'{"event":"ready","id":0,"frames":0,"extra":1}': "keys other than",
            b'{"event":"ready","id":0,"frames":0,"id":1}': "a key appears twice",
            b'{"event":1,"id":0,"frames":0}': "event is not a string",
            b'{"event":"ready","id":-1,"frames":0}': "id is not",
            b'{"event":"ready","id":4294967296,"frames":0}': "id is not",
            b'{"event":"ready","id":true,"frames":0}': "id is not",
            b'{"event":"ready","id":"0","frames":0}': "id is not",
            b'{"event":"ready","id":0,"frames":1.0}': "frames is not",
            b'{"event":"ready","id":0,"frames":18446744073709551616}': "frames is not",
            b'{"event":"Ready","id":0,"frames":0}': 'unknown event "Ready"',
            b'{"event":"ready","id":0,"frames":0}\xff': "not UTF-8",
        }
        for line, why in cases.items():
            with self.subTest(line[:60]):
                outcome = parse_event_line(line)
                self.assertIsInstance(outcome, Malformed)
                self.assertIn(why, getattr(outcome, "why", ""))

    def test_lines_are_cut_from_chunks_as_they_arrive(self) -> None:
        reader = LineReader()
        self.assertEqual(reader.feed(b'{"event":"ready","id":0,', 1.0), [])
        out = reader.feed(b'"frames":0}\nnoise\n{"event":"busy"', 2.0)
        self.assertEqual([getattr(o, "type", None) for o in out], ["ready", None])
        self.assertEqual(out[0].at, 2.0)  # type: ignore[union-attr]
        self.assertEqual(reader.end(),
                         [Malformed(b'{"event":"busy"', "no newline at the end of output")])
        # A line that never ends is reported once it is too long to be an
        # event, not held in memory until it does.
        long = reader.feed(b"x" * (MAX_LINE_BYTES + 1), 3.0)
        self.assertEqual(len(long), 1)
        self.assertIn("longer than", long[0].why)  # type: ignore[union-attr]
        self.assertEqual(reader.end(), [])

    def test_exit_descriptions(self) -> None:
        self.assertEqual(PlayerExit(1, "x\nTTS output open: Connection refused\n\n").describe(),
                         "exit status 1: TTS output open: Connection refused")
        self.assertEqual(PlayerExit(-9).describe(), "killed by signal 9 (SIGKILL)")


if __name__ == "__main__":
    unittest.main()
