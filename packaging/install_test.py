"""The installed files as a new user meets them, without the build tree.

INSTALLED_PREFIX names the installation: /usr for the Debian package, or
any folder `cmake --install --prefix` wrote (then nothing is looked up in
the system's own folders, so a relocated install is tested as such).

Each test that plays audio starts its own private sound server and checks
what reached the sink's monitor.
"""

from __future__ import annotations

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import wave
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent

import harness as h

PREFIX = Path(os.environ.get("INSTALLED_PREFIX", "/usr"))
SYSTEM = PREFIX == Path("/usr")
SYSCONFDIR = Path("/etc") if SYSTEM else PREFIX / "etc"
PULSE_DROP_IN = SYSCONFDIR / "pulse/default.pa.d/kestrune-announcement.pa"
SPEECHD_MODULE = PREFIX / "lib/speech-dispatcher-modules/sd_announcement-resident"
SPEECHD_MODULE_CONF = SYSCONFDIR / "speech-dispatcher/modules/announcement-resident.conf"
PIPEWIRE_DROP_IN = SYSCONFDIR / "pipewire/pipewire.conf.d/kestrune-announcement.conf"
WARNINGS = "-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror"
TIMEOUT = 120


def run(*argv, **kw) -> subprocess.CompletedProcess:
    kw.setdefault("timeout", TIMEOUT)
    out = subprocess.run([str(a) for a in argv], capture_output=True, text=True, **kw)
    if out.returncode != 0:
        raise AssertionError(f"{argv} exited with {out.returncode}:\n{out.stdout}\n{out.stderr}")
    return out


def user_env(server=None) -> dict[str, str]:
    """A user's environment: the installed programs first on PATH."""
    env = dict(server.env if server else os.environ)
    # The test-support path this test runs with is no part of a user's.
    env.pop("PYTHONPATH", None)
    env["PATH"] = f"{PREFIX / 'bin'}:{env['PATH']}"
    if not SYSTEM:
        env["MANPATH"] = str(PREFIX / "share/man")
        env["CMAKE_PREFIX_PATH"] = str(PREFIX)
        env["PKG_CONFIG_PATH"] = ":".join(str(p.parent) for p in PREFIX.glob("lib*/**/*.pc"))
        # As for any library installed outside the linker's paths.
        env["LD_LIBRARY_PATH"] = str(client_library().parent)
    return env


def client_library() -> Path:
    """The installed client library, by its SONAME's name."""
    (path,) = PREFIX.glob("lib/**/libannouncement-resident-client.so.*.*")
    return path


def doc_block(language: str) -> str:
    """The first ```language block of docs/hosts.md."""
    text = (REPO / "docs/hosts.md").read_text()
    return re.search(rf"^```{language}\n(.*?)^```$", text, re.S | re.M).group(1)


def doc_beep() -> bytes:
    """The clip the docs' host example plays: 0.5 s of a 480 Hz square wave."""
    return b"".join(struct.pack("<hh", v, v) for v in
                    (-8000 if i // 50 % 2 else 8000 for i in range(24000)))


class InstalledFilesTest(unittest.TestCase):
    def test_player_answers_the_protocol_check_from_path(self):
        out = run("announcement-resident", "--resident-protocol", env=user_env())
        self.assertEqual(out.stdout, "kestrune-resident-pcm-v1\n")

    def test_python_client_checks_the_installed_player(self):
        env = user_env()
        if not SYSTEM:
            env["PYTHONPATH"] = str(PREFIX / "lib/python3/dist-packages")
        script = ("import announcement_resident as ar\n"
                  "ar.check_protocol('announcement-resident')\n"
                  "print(ar.__file__)\n")
        # Debian's python3, from outside the source tree: only the installed
        # module can be imported.
        out = run("/usr/bin/python3", "-c", script, env=env, cwd="/")
        self.assertTrue(out.stdout.startswith(str(PREFIX / "lib/python3/dist-packages")), out.stdout)

    def test_only_the_public_headers_are_installed_each_compiling_alone(self):
        include = PREFIX / "include/announcement-resident"
        headers = sorted(p.name for p in include.iterdir())
        self.assertEqual(headers, ["error.h", "events.h", "export.h", "player.h",
                                   "process.h", "protocol.h", "stream.h"])
        flags = run("pkg-config", "--cflags", "announcement-resident",
                    env=user_env()).stdout.split()
        for name in headers:
            with self.subTest(header=name):
                run("g++", "-std=c++20", *WARNINGS.split(), *flags, "-fsyntax-only",
                    "-x", "c++", "-", input=f"#include <announcement-resident/{name}>\n")

    def test_client_library_exports_the_public_api_under_its_soname(self):
        library = client_library()
        dynamic = run("readelf", "-d", library).stdout
        self.assertIn("Library soname: [libannouncement-resident-client.so.0]", dynamic)
        self.assertEqual((library.parent / "libannouncement-resident-client.so").resolve(),
                         library)
        exported = run("nm", "-DC", "--defined-only", "--format=just-symbols",
                       library).stdout.splitlines()
        self.assertIn("announcement_resident::Player::Play(unsigned int)", exported)
        # Nothing of the implementation or of the C++ library's templates.
        public = re.compile(r"((typeinfo|typeinfo name|vtable) for )?announcement_resident::")
        self.assertEqual([s for s in exported
                          if not public.match(s) or "Impl" in s or "ChildProcess" in s], [])
        if SYSTEM:
            symbols = Path("/var/lib/dpkg/info/announcement-resident.symbols").read_text()
            self.assertIn("_ZN21announcement_resident6Player4PlayEj@Base", symbols)

    def test_man_finds_both_pages(self):
        for page in ("announcement-resident", "announce"):
            with self.subTest(page=page):
                out = run("man", "-w", page, env=user_env())
                self.assertTrue(out.stdout.startswith(str(PREFIX / "share/man/man1")), out.stdout)


class OnAPrivateServerTest(unittest.TestCase):
    def setUp(self):
        self.server = h.PrivateServer().start()
        self.addCleanup(self.server.close)
        self.recorder = h.MonitorRecorder(self.server).start()
        self.addCleanup(self.recorder.stop)
        self.recorder.warm_up(timeout=20)
        self.tmp = Path(tempfile.mkdtemp(prefix="kst-install-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.tmp)])

    def test_announce_plays_a_wav(self):
        clip = h.counter_clip(12000)
        path = self.tmp / "clip.wav"
        with wave.open(str(path), "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(clip)

        def play_once():
            start = self.recorder.frame_count()
            out = run("announce", path, env=user_env(self.server))
            self.assertIn("completed", out.stdout)
            return h.Played(self.recorder.clip_report(clip, start))

        h.until_intact(self.server, play_once)

    def build_and_run_host(self, build):
        """Builds the docs' host example with `build` and checks it is heard."""
        (self.tmp / "my_host.cpp").write_text(doc_block("cpp"))
        host = build(self.tmp)
        beep = doc_beep()

        def play_once():
            start = self.recorder.frame_count()
            out = run(host, env=user_env(self.server), cwd=self.tmp)
            self.assertEqual(out.stdout.split("\n")[:2],
                             ["event loaded id=1 frames=24000", "event completed id=1 frames=0"])
            try:
                self.recorder.wait_for(beep, start=start, timeout=3)
            except h.WaitTimeout:
                # Not heard whole: a whole period of the beep must still
                # have come through.
                self.recorder.wait_for(beep[:400], start=start, timeout=1)
                return h.Played(problem="the beep was not heard whole")
            return h.Played()

        h.until_intact(self.server, play_once)

    def test_host_example_with_find_package(self):
        def build(src: Path) -> Path:
            (src / "CMakeLists.txt").write_text(doc_block("cmake"))
            env = user_env()
            run("cmake", "-S", src, "-B", src / "build", "-DCMAKE_BUILD_TYPE=Release",
                f"-DCMAKE_CXX_FLAGS={WARNINGS}", env=env)
            run("cmake", "--build", src / "build", env=env)
            return src / "build/my_host"
        self.build_and_run_host(build)

    def test_host_example_with_pkg_config(self):
        def build(src: Path) -> Path:
            flags = run("pkg-config", "--cflags", "--libs", "announcement-resident",
                        env=user_env()).stdout.split()
            run("g++", "-std=c++20", *WARNINGS.split(), src / "my_host.cpp", *flags,
                "-o", src / "my_host")
            return src / "my_host"
        self.build_and_run_host(build)


class SpeechDispatcherTest(unittest.TestCase):
    def test_spd_say_speaks_through_the_installed_module(self):
        from harness import speechd as speechd_harness  # python3-speechd: Debian's python3 only

        self.assertTrue(SPEECHD_MODULE_CONF.is_file(), SPEECHD_MODULE_CONF)
        server = h.PrivateServer().start()
        self.addCleanup(server.close)
        recorder = h.MonitorRecorder(server).start()
        self.addCleanup(recorder.stop)
        recorder.warm_up(timeout=20)
        if SYSTEM:
            # As a desktop's speech-dispatcher meets it: found in its module
            # folder with no AddModule line, the player found beside it.
            modules = {}
        else:
            modules = {"announcement-resident":
                       (str(SPEECHD_MODULE), SPEECHD_MODULE_CONF.read_text())}
        speechd = speechd_harness.PrivateSpeechd(server, modules).start()
        self.addCleanup(speechd.close)
        start = recorder.frame_count()
        out = speechd.spd_say("-o", "announcement-resident", "-w", "Hello from the package.")
        self.assertEqual(out.returncode, 0, out.stderr)
        recorder.wait_frames(recorder.frame_count() + 4800, timeout=10)
        heard = memoryview(recorder.snapshot(start)).cast("h")
        self.assertTrue(any(heard), "no speech reached the sink:\n"
                        + speechd.log("announcement-resident"))


class DesktopSinkTest(unittest.TestCase):
    """The shipped drop-ins, read by a server at start with a null sink named
    "speakers" standing in for the desktop's default output."""

    SPEAKERS = {
        "pulseaudio": ("speakers.pa", "load-module module-null-sink sink_name=speakers "
                       "rate=48000 channels=2\nset-default-sink speakers\n"),
        "pipewire": ("speakers.conf", """context.objects = [
    { factory = adapter
        args = {
            factory.name = support.null-audio-sink
            node.name = "speakers"
            media.class = "Audio/Sink"
            audio.position = [ FL FR ]
            monitor.channel-volumes = true
            object.linger = true
        }
    }
]
"""),
    }

    def check(self, name: str, drop_in: Path):
        tmp = Path(tempfile.mkdtemp(prefix="kst-dropin-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(tmp)])
        speakers = tmp / self.SPEAKERS[name][0]
        speakers.write_text(self.SPEAKERS[name][1])
        server = h.PrivateServer(name, sink=False, configs=[speakers, drop_in])
        server.start()
        self.addCleanup(server.close)
        sinks = server.pactl("list", "short", "sinks")
        self.assertIn("kestrune_announcement", sinks)
        self.assertEqual(server.pactl("get-default-sink").strip(), "speakers")
        recorder = h.MonitorRecorder(server, device="speakers.monitor").start()
        self.addCleanup(recorder.stop)
        recorder.warm_up(timeout=20)

        clip = h.counter_clip(24000)
        player = h.Player([PREFIX / "bin/announcement-resident", "--resident"], env=server.env)
        self.addCleanup(player.close)
        player.wait_event("ready", timeout=10)
        clip_id = 0

        def play_once():
            nonlocal clip_id
            clip_id += 1
            start = recorder.frame_count()
            player.send(h.load(clip_id, clip))
            player.wait_event("loaded", clip_id)
            player.send(h.play(clip_id))
            player.wait_event("completed", clip_id, timeout=10)
            recorder.wait_frames(recorder.frame_count() + 4800, timeout=10)
            return h.Played(recorder.clip_report(clip, start))

        h.until_intact(server, play_once)

    @unittest.skipUnless(SYSTEM, "the drop-ins are in /etc only when the package is installed")
    def test_private_test_servers_ignore_the_installed_drop_ins(self):
        names = ["pulseaudio"] + (["pipewire"] if shutil.which("pipewire-pulse") else [])
        for name in names:
            with self.subTest(server=name):
                server = h.PrivateServer(name).start()
                self.addCleanup(server.close)
                sinks = [line.split("\t")[1] for line in
                         server.pactl("list", "short", "sinks").splitlines()]
                self.assertEqual(sinks.count("kestrune_announcement"), 1, sinks)

    def test_pulseaudio_default_pa_d(self):
        self.check("pulseaudio", PULSE_DROP_IN)

    def test_pipewire_conf_d(self):
        if not shutil.which("pipewire-pulse"):
            self.skipTest("PipeWire is not installed")
        self.check("pipewire", PIPEWIRE_DROP_IN)


if __name__ == "__main__":
    unittest.main()
