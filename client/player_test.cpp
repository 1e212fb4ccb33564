// The client against the real player and a private sound server, and
// against small stand-in programs for the ways a player can misbehave.

#include "announcement-resident/player.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "announcement-resident/error.h"
#include "announcement-resident/protocol.h"
#include "client/testing/clip_match.h"
#include "client/testing/loss_rule.h"
#include "client/testing/monitor_recorder.h"
#include "client/testing/pulse_server.h"

namespace announcement_resident {
namespace {

using namespace std::chrono_literals;
using testing::ClipMatch;
using testing::MonitorRecorder;
using testing::Played;
using testing::PulseServer;
using testing::UntilIntact;
using Kind = Outcome::Kind;

constexpr auto kEventTimeout = 5s;

// The next outcome must be this event.
void ExpectEvent(Player& player, EventType type, std::uint32_t id,
                 std::uint64_t frames = 0,
                 std::chrono::milliseconds timeout = kEventTimeout) {
  // ASSERT stops the helper before it reads event fields of a non-event.
  Outcome o = player.Next(timeout);
  ASSERT_EQ(o.kind, Kind::kEvent) << o.Describe();
  EXPECT_EQ(o.event.type, type) << o.Describe();
  EXPECT_EQ(o.event.id, id) << o.Describe();
  EXPECT_EQ(o.event.frames, frames) << o.Describe();
}

// Returns the outcome so callers can check its exit status and stderr.
Outcome ExpectEnded(Player& player) {
  Outcome o = player.Next(kEventTimeout);
  EXPECT_EQ(o.kind, Kind::kEnded) << o.Describe();
  return o;
}

// The clip as it reached the monitor from frame `from` on. The monitor lags
// the sink by its own latency, so it is read 200 ms further on.
ClipMatch AtTheSink(MonitorRecorder& monitor, std::size_t from,
                    const std::vector<std::int16_t>& clip) {
  // 9600 frames is 200 ms at 48 kHz, counted from the monitor's current position.
  monitor.WaitFrames(monitor.Frames() + 9600, 5s);
  return testing::MatchClip(monitor.Samples(from), clip);
}

class PlayerTest : public ::testing::Test {
 protected:
  PlayerOptions Options(const PulseServer& server) {
    PlayerOptions o;
    o.binary = ANNOUNCEMENT_RESIDENT;
    // The player gets the test server's environment instead of the desktop's.
    o.environment = server.env();
    return o;
  }
};

TEST_F(PlayerTest, LoadPlayCompletedDeliversTheClipToTheSink) {
  PulseServer server;
  MonitorRecorder monitor(server);
  monitor.WarmUp();
  const std::uint32_t id = 4294967295u;  // the largest id survives the trip
  const auto clip = testing::CounterClip(12000);  // 250 ms

  // Each call of the lambda starts its own Player and reads `from` anew, so every run is matched
  // from its own start.
  EXPECT_EQ("", UntilIntact(server, [&] {
              const std::size_t from = monitor.Frames();
              Player player(Options(server));
              ExpectEvent(player, EventType::kReady, 0);
              player.Load(id, clip);
              // The loaded event reports frames, not samples: 12000 for this clip.
              ExpectEvent(player, EventType::kLoaded, id, 12000);
              // Taken before Play, so the measured interval holds the whole playing time.
              const auto play_at = std::chrono::steady_clock::now();
              player.Play(id);
              Outcome done = player.Next(kEventTimeout);
              EXPECT_EQ(done.kind, Kind::kEvent) << done.Describe();
              EXPECT_EQ(done.event.type, EventType::kCompleted);
              EXPECT_EQ(done.event.id, id);
              // "completed" means played out, so never before the clip's own
              // length.
              EXPECT_GE(done.event.at - play_at, 250ms);

              Played played;
              played.matches.push_back(AtTheSink(monitor, from, clip));
              player.Quit();
              // Quit makes the player end on its own, which must be a successful exit.
              EXPECT_TRUE(ExpectEnded(player).exit.status.Success());
              return played;
            }));
}

TEST_F(PlayerTest, StopFadesTheClipOutAndCompletes) {
  PulseServer server;
  MonitorRecorder monitor(server);
  monitor.WarmUp();
  const std::int16_t level = 12000;
  // The fade: gain (239 - i) / 239 over 240 frames, truncated, then silence.
  std::vector<std::int16_t> fade;
  // Left channel v, right -v. At i=0, v is 12000; at i=239 it is 0; at i=120 it is 12000*119/239,
  // truncated to 5974.
  for (int i = 0; i < 240; ++i) {
    auto v = static_cast<std::int16_t>(level * (239 - i) / 239);
    fade.push_back(v);
    fade.push_back(static_cast<std::int16_t>(-v));
  }
  EXPECT_EQ("", UntilIntact(server, [&] {
              Played played;
              const std::size_t from = monitor.Frames();
              Player player(Options(server));
              ExpectEvent(player, EventType::kReady, 0);
              // A 5 s clip is still playing when Stop arrives.
              player.Load(5, testing::ConstantClip(48000 * 5, level, -level));
              ExpectEvent(player, EventType::kLoaded, 5, 48000 * 5);
              player.Play(5);
              // Stop once the clip is audibly playing.
              const auto steady = testing::ConstantClip(480, level, -level);
              // Where the steady level was found is where the search for the fade starts.
              const std::size_t playing_at = monitor.WaitFor(steady, 5s, from);
              const auto stop_at = std::chrono::steady_clock::now();
              player.Stop(5);
              Outcome done = player.Next(kEventTimeout);
              EXPECT_EQ(done.kind, Kind::kEvent) << done.Describe();
              EXPECT_EQ(done.event.type, EventType::kCompleted);
              EXPECT_EQ(done.event.id, 5u);
              EXPECT_LT(done.event.at - stop_at, 1s);  // not the whole 5 s

              std::size_t fade_at = 0;
              try {
                // A fade not found within 2 s ends the run with a problem set, not a test failure.
                fade_at = monitor.WaitFor(fade, 2s, playing_at);
              } catch (const Error&) {
                played.problem = "no fade at the sink";
                return played;
              }
              // After the 240 fade frames, 4800 more frames (100 ms) must all be zero.
              monitor.WaitFrames(fade_at + 240 + 4800, 5s);
              auto after = monitor.Samples(fade_at + 240);
              for (std::size_t i = 0; i < after.size(); ++i) {
                if (after[i] != 0) {
                  // Samples interleave two channels, so sample i belongs to frame i / 2.
                  ADD_FAILURE() << "sound after the fade, frame " << i / 2;
                  break;
                }
              }
              return played;
            }));
}

TEST_F(PlayerTest, AnswersBusyAndInvalid) {
  PulseServer server;
  Player player(Options(server));
  ExpectEvent(player, EventType::kReady, 0);
  const auto clip = testing::ConstantClip(48000 * 5, 1000, 1000);
  enum Action { kLoad, kPlay, kStop };
  struct Step {
    Action action;
    std::uint32_t id;
    std::optional<EventType> answer;
  };
  const Step steps[] = {
      {kPlay, 1, EventType::kInvalid},  // nothing loaded
      {kLoad, 1, EventType::kLoaded},
      {kPlay, 2, EventType::kInvalid},  // not the loaded clip
      {kPlay, 1, std::nullopt},
      {kLoad, 3, EventType::kBusy},     // clip 1 plays
      {kPlay, 1, EventType::kInvalid},  // already playing
      {kStop, 1, EventType::kCompleted},
      {kPlay, 1, EventType::kInvalid},  // played clips are gone
  };
  // Answers are read in step order. The Play with no answer must leave nothing queued, because the
  // next outcome read is the Load's busy.
  for (const Step& s : steps) {
    SCOPED_TRACE("step for id " + std::to_string(s.id));
    if (s.action == kLoad) player.Load(s.id, clip);
    if (s.action == kPlay) player.Play(s.id);
    if (s.action == kStop) player.Stop(s.id);
    if (s.answer) {
      ExpectEvent(player, *s.answer, s.id,
                  *s.answer == EventType::kLoaded ? clip.size() / 2 : 0);
    }
  }
  // Nothing else was answered.
  player.Quit();
  ExpectEnded(player);
}

// The desktop setup docs/hosts.md gives for PulseAudio: a remap sink named
// kestrune_announcement in front of the speakers (here a null sink).
TEST_F(PlayerTest, RemapSinkForwardsToTheSpeakers) {
  PulseServer server(/*with_sink=*/false);
  // The server has no sink of its own here, so "speakers" is the only target.
  server.Pactl(
      {"load-module", "module-null-sink", "sink_name=speakers", "rate=48000"});
  server.Pactl({"set-default-sink", "speakers"});
  const std::string speakers = server.Pactl({"get-default-sink"});
  // The first line of get-default-sink's output is used as the remap sink's master.
  server.Pactl({"load-module", "module-remap-sink",
                "sink_name=kestrune_announcement",
                "master=" + speakers.substr(0, speakers.find('\n')),
                "sink_properties=device.description=Announcements"});
  // Recording the speakers' monitor means the clip must pass through the remap sink to be matched.
  MonitorRecorder monitor(server, "speakers.monitor");
  monitor.WarmUp();
  const auto clip = testing::CounterClip(24000);

  EXPECT_EQ("", UntilIntact(server, [&] {
              const std::size_t from = monitor.Frames();
              Player player(Options(server));
              ExpectEvent(player, EventType::kReady, 0);
              player.Load(1, clip);
              ExpectEvent(player, EventType::kLoaded, 1, 24000);
              player.Play(1);
              ExpectEvent(player, EventType::kCompleted, 1);
              Played played;
              played.matches.push_back(AtTheSink(monitor, from, clip));
              return played;
            }));
}

// Stand-in players: shell scripts in a temporary directory.
class FakePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A per-process directory, so parallel test binaries do not share scripts.
    dir_ = std::filesystem::temp_directory_path() /
           ("kst-fake-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A script that answers "--resident-protocol" with `protocol_line` and
  // runs `resident` otherwise.
  std::string Fake(
      const std::string& name, const std::string& resident,
      const std::string& protocol = "echo kestrune-resident-pcm-v1") {
    std::string path = (dir_ / name).string();
    // The default answer is the id CheckProtocol accepts, so the other fake players get past the
    // check.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "if [ \"$1\" = --resident-protocol ]; then\n"
                        << protocol << "\nexit 0\nfi\n"
                        << resident << "\n";
    // owner_all includes execute, so the script can be run as the player binary.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  PlayerOptions Options(const std::string& binary) {
    PlayerOptions o;
    o.binary = binary;
    // Bounds the hanging case to 2 s.
    o.protocol_timeout = 2s;
    return o;
  }

  std::filesystem::path dir_;
};

// A shell command that prints the ready event each fake player starts with.
constexpr char kReadyLine[] = R"(echo '{"event":"ready","id":0,"frames":0}')";

TEST_F(FakePlayerTest, ProtocolCheckRefusesOtherPrograms) {
  struct Case {
    std::string binary;
    std::string message;
  };
  // Each message is a substring of the Error text. For the missing path it is the system's error
  // text from the failed start.
  const Case cases[] = {
      {Fake("other", "exit 0", "echo kestrune-resident-pcm-v2"),
       "speaks \"kestrune-resident-pcm-v2\""},
      {Fake("silent", "exit 0", "true"), "speaks \"\""},
      {Fake("failing", "exit 0", "echo 'no such option' >&2; exit 2"),
       "exit status 2: no such option"},
      {Fake("hanging", "exit 0", "exec sleep 60"), "did not answer"},
      {(dir_ / "missing").string(), "No such file"},
  };
  for (const Case& c : cases) {
    try {
      // Any player that gets constructed is a failure.
      Player player(Options(c.binary));
      ADD_FAILURE() << c.binary << " was accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.binary << ": " << e.what();
    }
  }
}

TEST_F(PlayerTest, EndsWithTheOutputErrorWhenTheSinkIsMissing) {
  PulseServer server(/*with_sink=*/false);
  Player player(Options(server));
  Outcome o1 = ExpectEnded(player);
  // With no sink the player exits with code 1, and its last stderr line starts "TTS output open:
  // ". rfind at 0 tests that prefix.
  EXPECT_EQ(o1.exit.status.code, 1);
  EXPECT_EQ(o1.exit.StderrLine().rfind("TTS output open: ", 0), 0u)
      << o1.exit.stderr_text;
}

TEST_F(FakePlayerTest, PlayerThatExitsEarlyIsReportedAndInputFails) {
  Player player(Options(Fake(
      "early", std::string(kReadyLine) + "; echo 'giving up' >&2; exit 3")));
  ExpectEvent(player, EventType::kReady, 0);
  Outcome ended = ExpectEnded(player);
  EXPECT_EQ(ended.exit.status.code, 3);
  EXPECT_EQ(ended.exit.StderrLine(), "giving up");
  EXPECT_EQ(ended.exit.Describe(), "exit status 3: giving up");
  // Writing to it now is an error, not a SIGPIPE for this process.
  try {
    // The write hits a closed pipe: EPIPE, kGone, and "no longer takes input", where a SIGPIPE
    // would otherwise end the test binary.
    player.Load(1, testing::ConstantClip(480, 1, 1));
    ADD_FAILURE() << "Load to a gone player succeeded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("no longer takes input"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(FakePlayerTest, PlayerThatStopsReadingTimesOutAndIsKilled) {
  PlayerOptions o =
      Options(Fake("stuck", std::string(kReadyLine) + "; exec sleep 600"));
  // The stalled Load fails after 300 ms.
  o.send_timeout = 300ms;
  pid_t pid;
  {
    Player player(o);
    pid = player.pid();
    ExpectEvent(player, EventType::kReady, 0);
    // Far more than a pipe holds.
    std::vector<std::int16_t> big(2 * kMaxClipFrames / 16, 1);
    // The timeout goes through InputGone, which closes stdin and throws.
    EXPECT_THROW(player.Load(1, big), Error);
    // sleep does not react to stdin closing, so after the 200 ms grace the child is killed.
    PlayerExit exit = player.Close(200ms);
    EXPECT_EQ(exit.status.signal, SIGKILL);
  }
  // Reaped, not a zombie.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(FakePlayerTest, MalformedLinesReachTheCallerAndReadingGoesOn) {
  Player player(Options(
      Fake("chatty", std::string(kReadyLine) +
                         R"(; echo 'not an event'; echo '{"event":"ready"}';)" +
                         R"( echo '{"event":"busy","id":2,"frames":0}';)" +
                         " printf 'cut off'")));
  ExpectEvent(player, EventType::kReady, 0);
  // Each malformed line arrives in order as kMalformed. The second is refused because it lacks id
  // and frames.
  for (const char* line : {"not an event", R"({"event":"ready"})"}) {
    Outcome o = player.Next(kEventTimeout);
    EXPECT_EQ(o.kind, Kind::kMalformed) << o.Describe();
    EXPECT_EQ(o.line, line);
  }
  ExpectEvent(player, EventType::kBusy, 2);
  // "cut off" has no newline and is reported only when output ends.
  Outcome last = player.Next(kEventTimeout);
  EXPECT_EQ(last.kind, Kind::kMalformed) << last.Describe();
  EXPECT_EQ(last.line, "cut off");
  EXPECT_TRUE(ExpectEnded(player).exit.status.Success());
}

// The module's pattern: Stop on one thread while another waits in Next for
// the "completed" it brings.
TEST_F(FakePlayerTest, StopOnOneThreadWhileAnotherWaitsInNext) {
  // Answers the first whole frame it reads with "completed".
  Player player(Options(
      Fake("stopping", std::string(kReadyLine) +
                           "; head -c 16 >/dev/null;"
                           R"( echo '{"event":"completed","id":7,"frames":0}';)"
                           " exec cat >/dev/null")));
  ExpectEvent(player, EventType::kReady, 0);
  Outcome done;
  // Next has to be woken by the reader thread while this thread sends the Stop.
  std::thread waiter([&] { done = player.Next(10s); });
  player.Stop(7);
  waiter.join();
  ASSERT_EQ(done.kind, Kind::kEvent) << done.Describe();
  EXPECT_EQ(done.event.type, EventType::kCompleted);
  EXPECT_EQ(done.event.id, 7u);
}

// Close from two threads at once, while a third waits in Next and a fourth
// keeps sending: every call returns, the sends end with Error, Next with
// kEnded, and both Closes say the same.
TEST_F(FakePlayerTest, CloseOverlapsNextSendsAndItself) {
  Player player(Options(
      Fake("reading", std::string(kReadyLine) + "; exec cat >/dev/null")));
  ExpectEvent(player, EventType::kReady, 0);
  Outcome last;
  std::thread waiter([&] {
    do {
      // Loops past any events until the end is reported.
      last = player.Next(10s);
    } while (last.kind == Kind::kEvent);
  });
  // Play keeps going until Close marks the input closed, which makes the next send throw.
  std::thread sender([&] { EXPECT_THROW(for (;;) player.Play(1), Error); });
  PlayerExit other;
  // Two Closes at once: close_mutex lets one through, and the other then returns the same exit.
  std::thread closer([&] { other = player.Close(); });
  PlayerExit exit = player.Close();
  closer.join();
  sender.join();
  waiter.join();
  EXPECT_EQ(last.kind, Kind::kEnded) << last.Describe();
  // cat exits 0 once its input ends.
  EXPECT_TRUE(exit.status.Success()) << exit.Describe();
  EXPECT_EQ(other.Describe(), exit.Describe());
}

}  // namespace
}  // namespace announcement_resident
