"""The docs' example host, run as a user runs it, against a private sound
server: the sentence it speaks must reach the sink as it was synthesized,
and Ctrl-C must end it early and cleanly."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

import harness as h
from examples import speak

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]

PLAYER = os.environ.get("ANNOUNCEMENT_RESIDENT",
                        str(REPO / "build" / "release" / "announcement-resident"))
WAIT = 10.0
SENTENCE = "Attention please. The train on platform four is about to leave."


class SpeakExampleTest(unittest.TestCase):
    server: h.PrivateServer
    monitor: h.MonitorRecorder

    @classmethod
    def setUpClass(cls) -> None:
        cls.server = h.PrivateServer().start()
        cls.addClassCleanup(cls.server.close)
        cls.monitor = h.MonitorRecorder(cls.server).start()
        cls.addClassCleanup(cls.monitor.stop)
        cls.monitor.warm_up()

    def run_example(self) -> subprocess.Popen[str]:
        env = dict(self.server.env, PYTHONPATH=str(HERE.parent))
        proc = subprocess.Popen([sys.executable, str(HERE.parent / "examples" / "speak.py"),
                                 "--player", PLAYER, SENTENCE],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        self.addCleanup(proc.wait)
        return proc

    def test_speaks_the_sentence_to_the_sink(self) -> None:
        # Speech synthesis is deterministic: the middle second of the same
        # sentence must be at the sink, sample for sample.
        pcm = speak.synthesize(SENTENCE).tobytes()
        middle = len(pcm) // 2 // 4 * 4

        def play_once() -> h.Played:
            mark = self.monitor.mark()
            out, err = self.run_example().communicate(timeout=WAIT + 10)
            self.assertIn("event completed id=1", out, err)
            self.assertTrue(out.rstrip().endswith("exit status 0"), out + err)
            self.monitor.wait_frames(self.monitor.frame_count() + 9600, WAIT)
            try:
                self.monitor.wait_for(pcm[middle:middle + 4 * h.RATE], 0, mark)
            except h.WaitTimeout:
                return h.Played(problem="the sentence did not reach the sink intact")
            return h.Played()
        h.until_intact(self.server, play_once)

    def test_ctrl_c_stops_it_early_and_cleanly(self) -> None:
        proc = self.run_example()
        assert proc.stdout is not None
        for line in proc.stdout:
            if "playing" in line:
                break
        seconds = float(line.split("playing ")[1].split(" s")[0])
        self.assertGreater(seconds, 3.0)
        interrupted_at = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=WAIT)
        self.assertLess(time.monotonic() - interrupted_at, 1.0, "not stopped early")
        self.assertEqual(proc.returncode, 0, err)
        lines = out.splitlines()
        self.assertEqual([l.split(maxsplit=1)[1] for l in lines],
                         ["stopping", "event completed id=1 frames=0", "exit status 0"], out)


if __name__ == "__main__":
    unittest.main()
