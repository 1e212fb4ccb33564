// The announce tool end to end: the built binary, the real player and a
// private sound server whose sink monitor is recorded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>

#include "client/child_process.h"
#include "client/testing/clip_match.h"
#include "client/testing/loss_rule.h"
#include "client/testing/monitor_recorder.h"
#include "client/testing/pulse_server.h"
#include "tools/announce/audio_file.h"
#include "tools/announce/test_audio.h"

namespace announce {
namespace {

using namespace std::chrono_literals;
using announcement_resident::Captured;
using announcement_resident::testing::MonitorRecorder;
using announcement_resident::testing::PulseServer;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AnnounceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kst-announce-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  Captured Announce(std::vector<std::string> args,
                    const announcement_resident::Environment& env) {
    args.insert(args.begin(), {ANNOUNCE, "--player", ANNOUNCEMENT_RESIDENT});
    return announcement_resident::RunCaptured(args, env, 60s);
  }

  // Plays both files with announce and checks its timeline: every event and
  // frame sent, in order, with rising times.
  void PlayBothAndCheckTheTimeline(std::size_t converted_frames,
                                   const PulseServer& server) {
    Captured run =
        Announce({Path("speech.wav"), Path("studio.wav")}, server.env());
    ASSERT_FALSE(run.timed_out);
    ASSERT_TRUE(run.status.Success()) << run.status.Describe() << run.err;
    EXPECT_EQ(run.err, "");

    const std::regex line_re(R"(  \+(\d+\.\d{3})s  (.*))");
    const std::vector<std::string> expected = {
        "ready      id=0 frames=0",
        "loaded     id=1 frames=" + std::to_string(converted_frames) + "  " +
            Path("speech.wav"),
        "> Play     id=1",
        "completed  id=1 frames=0  " + Path("speech.wav"),
        "loaded     id=2 frames=24000  " + Path("studio.wav"),
        "> Play     id=2",
        "completed  id=2 frames=0  " + Path("studio.wav"),
        "> Quit",
        "exit       exit status 0",
    };
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), expected.size()) << run.out;
    double previous = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, line_re)) << lines[i];
      EXPECT_EQ(m[2], expected[i]);
      double t = std::stod(m[1]);
      EXPECT_GE(t, previous) << lines[i];
      previous = t;
    }
  }

  std::filesystem::path dir_;
};

TEST_F(AnnounceTest, PlaysSpeechRateMonoAndStudioStereoIntoTheSink) {
  // espeak-ng's format: 22,050 Hz mono 16-bit, here noise so that every
  // stretch of the converted clip is recognisable in the recording.
  std::vector<float> noise;
  std::mt19937 random(11);
  std::uniform_real_distribution<float> level(-0.3f, 0.3f);
  for (int i = 0; i < 22050 / 2; ++i) noise.push_back(level(random));
  testing::WriteAudio(Path("speech.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                      22050, 1, noise);
  // 48 kHz stereo: must arrive bit for bit.
  const auto counter =
      announcement_resident::testing::CounterClip(24000, 70000);
  testing::WriteAudio16(Path("studio.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                        48000, 2, counter);
  const auto converted = ReadForPlayer(Path("speech.wav"));

  PulseServer server;
  MonitorRecorder monitor(server);
  monitor.WarmUp();
  EXPECT_EQ(
      "", announcement_resident::testing::UntilIntact(server, [&] {
        const std::size_t from = monitor.Frames();
        PlayBothAndCheckTheTimeline(converted.size() / 2, server);
        if (HasFatalFailure()) return announcement_resident::testing::Played{};
        // Both clips reached the sink as converted. ("completed" comes once the
        // audio is played out; the monitor itself lags, so look 200 ms
        // further.)
        monitor.WaitFrames(monitor.Frames() + 9600, 5s);
        const auto recording = monitor.Samples(from);
        announcement_resident::testing::Played played;
        for (const auto* clip : {&converted, &counter}) {
          played.matches.push_back(
              announcement_resident::testing::MatchClip(recording, *clip));
        }
        return played;
      }));
}

TEST_F(AnnounceTest, StopAfterFadesEarlyAndJsonLinesAreMachineReadable) {
  testing::WriteAudio(Path("long.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100,
                      2, testing::Sine(44100, 2, 3.0, 440, 0.3));
  PulseServer server;
  // An idle null sink renders far ahead and reports that as latency; a
  // monitor client keeps it at real time, as a sound card would be.
  MonitorRecorder monitor(server);
  monitor.WarmUp();
  Captured run = Announce({"--json", "--stop-after", "300", Path("long.wav")},
                          server.env());
  ASSERT_TRUE(run.status.Success()) << run.status.Describe() << run.err;

  std::vector<std::string> kinds;
  double play = -1, stop = -1, completed = -1;
  for (const std::string& line : Lines(run.out)) {
    nlohmann::json j = nlohmann::json::parse(line);  // throws if not JSON
    std::string kind = j.contains("event") ? j["event"].get<std::string>()
                       : j.contains("sent")
                           ? "> " + j["sent"].get<std::string>()
                           : "exit";
    kinds.push_back(kind);
    double t = j["t"].get<double>();
    if (kind == "> Play") play = t;
    if (kind == "> Stop") stop = t;
    if (kind == "completed") completed = t;
    if (kind == "exit") {
      EXPECT_EQ(j["exit_code"], 0);
    }
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"ready", "loaded", "> Play", "> Stop",
                                      "completed", "> Quit", "exit"}));
  // The times are whole milliseconds; compared as such, not as doubles.
  EXPECT_GE(std::lround((stop - play) * 1000), 300);
  EXPECT_LT(stop - play, 0.8);
  // A 5 ms fade and the drain, not the rest of the 3 s clip.
  EXPECT_LT(completed - stop, 1.0);
}

TEST_F(AnnounceTest, FailuresGiveOneLineAndAnExitStatus) {
  std::ofstream(Path("notes.txt")) << "hello\n";
  testing::WriteAudio(Path("ok.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000,
                      2, testing::Sine(48000, 2, 0.1, 440, 0.3));
  const std::string other = Path("other-player");
  std::ofstream(other) << "#!/bin/sh\necho some-other-protocol\n";
  std::filesystem::permissions(other, std::filesystem::perms::owner_all);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{Path("ok.wav"), Path("missing.wav")},
       1,
       "missing.wav: No such file or directory"},
      {{Path("notes.txt")}, 1, "notes.txt: not an audio file"},
      {{"--player", other, Path("ok.wav")},
       1,
       "speaks \"some-other-protocol\""},
      {{"--stop-after", "soon", Path("ok.wav")}, 2, "--stop-after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    // No server is needed: all of these fail before anything plays.
    Captured run = Announce(c.args, std::nullopt);
    EXPECT_EQ(run.status.code, c.status);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> err = Lines(run.err);
    ASSERT_EQ(err.size(), 1u) << run.err;
    EXPECT_EQ(err[0].rfind("announce: ", 0), 0u) << err[0];
    EXPECT_NE(err[0].find(c.message), std::string::npos) << err[0];
  }
}

TEST_F(AnnounceTest, PlayerWithoutItsOutputGivesOneLine) {
  testing::WriteAudio(Path("ok.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000,
                      2, testing::Sine(48000, 2, 0.1, 440, 0.3));
  PulseServer server(/*with_sink=*/false);
  Captured run = Announce({Path("ok.wav")}, server.env());
  EXPECT_EQ(run.status.code, 1);
  std::vector<std::string> err = Lines(run.err);
  ASSERT_EQ(err.size(), 1u) << run.err;
  EXPECT_NE(err[0].find("announce: the player ended with exit status 1: "
                        "TTS output open: "),
            std::string::npos)
      << err[0];
}

}  // namespace
}  // namespace announce
