"""Orca, Debian's package as it is, speaking through a private
speech-dispatcher whose default module is sd_announcement-resident, on a
private desktop (desktop.py): Xvfb, a session bus, the AT-SPI bus, mousepad
with a short document, keys sent with xdotool. The private sink is recorded.

  - typed keys are echoed: after each key, sound at the sink
  - say-all reaches the last word: Orca puts the caret where its speech got
    to when the last message ends (from the index marks the module
    reported); a letter typed there and the file saved show where that was

Run with /usr/bin/python3 (python3-speechd, numpy) and, from ctest, with
SD_MODULE, ANNOUNCEMENT_RESIDENT and MONITOR_RECORDER. It runs as root too:
Orca needs no login session, only the buses started here.
"""

from __future__ import annotations

import os
import shutil
import tempfile
import time
import unittest
from pathlib import Path

import numpy as np

import harness as h
from harness import desktop as dt
from harness import speechd as sh


TITLE = "harbour.txt"
DOCUMENT = ("The harbour master counted seven boats returning before the evening storm.\n"
            "Each captain reported the weather, the catch, and the state of the nets.\n"
            "By midnight the wind had dropped and the lamps were lit again.\n"
            "This is the last line of the lighthouse log.\n")
# Typed at the end of the document, so its last word ends the say-all.
TYPED = "fox jumps"
LAST_WORD = TYPED.split()[-1]
# Between one thing Orca says and the next.
QUIET = 0.4
# Orca's first words, a window announced, an echo: each well within this.
SPEECH = 30.0
SAY_ALL = 240.0


@unittest.skipIf(dt.missing_programs(), f"not installed: {', '.join(dt.missing_programs())}")
class OrcaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sh.start_module_stack(cls)
        cls.desktop = dt.Desktop(cls.speechd).start()
        cls.addClassCleanup(cls.desktop.close)
        cls.folder = Path(tempfile.mkdtemp(prefix="kst-document-"))
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.document = cls.folder / TITLE
        cls.document.write_text(DOCUMENT)

        started = time.monotonic()
        cls.desktop.start_orca(debug=bool(os.environ.get("KST_ORCA_DEBUG")))
        cls.expect_speech(started, "Orca to say it is on")
        dt.wait_quiet(cls.monitor, QUIET, SPEECH)
        opened = time.monotonic()
        cls.desktop.open_editor(cls.document, TITLE)
        cls.expect_speech(opened, "Orca to announce the editor")
        dt.wait_quiet(cls.monitor, QUIET, SPEECH)

    @classmethod
    def expect_speech(cls, after: float, what: str) -> float:
        try:
            return dt.wait_sound(cls.monitor, after, SPEECH)
        except h.WaitTimeout:
            raise AssertionError(
                f"no sound waiting for {what}; running: {cls.desktop.alive()}\n"
                f"orca: {cls.desktop.log('orca')}\n"
                f"speech-dispatcher: {cls.speechd.log('speech-dispatcher')[-3000:]}") from None

    def quiet(self):
        dt.wait_quiet(self.monitor, QUIET, SPEECH)

    def test_1_typed_keys_are_echoed(self):
        self.desktop.key("ctrl+End")
        self.quiet()
        self.desktop.key("Return")
        self.quiet()
        delays = []
        for ch in TYPED:
            key = "space" if ch == " " else ch
            with self.subTest(key=key):
                pressed = self.desktop.key(key)
                heard = self.expect_speech(pressed, f"the echo of {key!r}")
                delays.append(1000 * (heard - pressed))
                self.quiet()
        print(f"\n  key -> echo at the sink, {len(delays)} keys: p50 {np.percentile(delays, 50):.0f} "
              f"ms, max {max(delays):.0f} ms (xdotool and Orca included)")

    def test_2_say_all_reaches_the_last_word(self):
        self.desktop.key("ctrl+Home")
        self.quiet()
        pressed = self.desktop.key("KP_Add")
        first = self.expect_speech(pressed, "say-all")
        # Say-all is over when the sink has been silent longer than any
        # pause between its messages.
        ended = dt.wait_quiet(self.monitor, 3.0, SAY_ALL)
        print(f"\n  say-all: first sound {1000 * (first - pressed):.0f} ms after the key, "
              f"{ended - first:.1f} s to the last sound")
        # Orca left the caret where its speech got to; type there and save.
        before = self.document.stat().st_mtime_ns
        self.desktop.key("Z")
        self.quiet()
        self.desktop.key("ctrl+s")
        deadline = time.monotonic() + SPEECH
        while self.document.stat().st_mtime_ns == before:
            self.assertLess(time.monotonic(), deadline, "mousepad did not save the document")
            time.sleep(0.1)
        text = self.document.read_text()
        self.assertEqual(1, text.count("Z"), text)
        last = text.rindex(LAST_WORD)
        self.assertGreaterEqual(text.index("Z"), last - 1,
                                f"say-all stopped before the last word:\n{text}")


if __name__ == "__main__":
    unittest.main()
