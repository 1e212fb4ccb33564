"""The harness of the end-to-end tests and benchmarks: the real player
against a private sound server whose sink is recorded. Standard library and
the Python client only (ssip_replay uses numpy, speechd python3-speechd).

One job per module:
  server     PrivateServer: PulseAudio or PipeWire in a temporary folder,
             start/restart/stop, its log and how it shows lost audio;
             DesktopServer: one set up with the package's drop-in and a
             default output of its own, with or without latency
  recorder   MonitorRecorder: the sink's monitor, each piece stamped on arrival
  frames     the control frames: load, play, stop, quit
  clips      counter and constant clips, and analyze(), the clip matcher
  process    Player: a program with pipes, its JSON event lines collected
  loss_rule  until_intact(): what a test does when the server lost audio
  waits      WaitTimeout, raised by every wait that runs past its deadline
  speechd    PrivateSpeechd: a private speech-dispatcher with the module
             (imported on its own: it needs Debian's python3-speechd)
  ssip_replay  a recorded screen reader's SSIP session, replayed
  desktop    a private desktop (Xvfb, buses) for Orca

The package is imported as `harness`, with tests/ and python/ on PYTHONPATH
(the frame constants are the Python client's): CTest sets it for every
Python test (PYTHON_TEST_PATH in CMakeLists.txt), and scripts/python for
what is run by hand. A test that
checks what reached the sink, played again where the server lost audio:

    server = h.PrivateServer("pipewire").start()       # or "pulseaudio"
    recorder = h.MonitorRecorder(server, latency_msec=5).start()
    recorder.warm_up()
    clip = h.counter_clip(h.RATE // 2)

    def play_once():
        player = h.Player([binary, "--resident"], env=server.env)
        player.wait_event("ready")
        start = recorder.frame_count()
        player.send(h.load(1, clip) + h.play(1))
        player.wait_event("completed", id=1)
        recorder.wait_frames(recorder.frame_count() + h.RATE // 10)
        player.close()
        return h.Played(recorder.clip_report(clip, start))
    h.until_intact(server, play_once)
"""

from .clips import (CHANNELS, FRAME_BYTES, RATE, SILENT_N, WINDOW, ClipReport, analyze,
                    clip_frames, constant_clip, counter_clip, decode_counter)
from .frames import LOAD, MAGIC, PLAY, QUIT, STOP, frame, load, play, quit, stop
from .loss_rule import AGAIN, ATTEMPTS, FAILED, INTACT, Played, Verdict, judge, until_intact
from .process import Event, Player, close_process, sanitizer
from .recorder import MonitorRecorder
from .server import (DESK_OUTPUT, DROP_INS, FAR_SINK, KINDS, MONITOR, PIPEWIRE, PIPEWIRE_QUANTUM,
                     PULSEAUDIO, REPO, SINK, DesktopServer, FarEnd, PrivateServer, ServerKind,
                     server_kind)
from .waits import WaitTimeout
