// announce: plays audio files through announcement-resident, one after the
// other, and prints the player's events as a timeline.

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "announcement-resident/error.h"
#include "announcement-resident/player.h"
#include "announcement-resident/protocol.h"
#include "tools/announce/audio_file.h"
#include "tools/announce/options.h"
#include "tools/announce/timeline.h"

namespace announce {
namespace {

using Clock = std::chrono::steady_clock;
using announcement_resident::Error;
using announcement_resident::EventName;
using announcement_resident::EventType;
using announcement_resident::kSampleRate;
using announcement_resident::Outcome;
using announcement_resident::Player;
using announcement_resident::PlayerOptions;
using std::chrono::milliseconds;
using Kind = Outcome::Kind;

// Limits for the player's first ready event and for each answer to Load or Quit.
constexpr milliseconds kReadyTimeout{10000};
constexpr milliseconds kAnswerTimeout{10000};
// On top of a clip's own length before "completed" is overdue.
constexpr milliseconds kCompletionMargin{10000};

// A failure that ends the run with one line on stderr.
struct Failure {
  std::string message;
};

// announcement-resident beside this program, else the one in PATH.
std::string DefaultPlayer() {
  std::error_code ec;
  std::filesystem::path self =
      std::filesystem::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be read, ec is set and the bare name is used.
  if (!ec) {
    std::filesystem::path beside = self.parent_path() / "announcement-resident";
    // Used only if the file beside this program is executable by this process.
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "announcement-resident";
}

// Drives one player session in the order Ready, then PlayFile for each clip, then Quit, printing
// every frame sent and event received on the timeline. It keeps references to the Options and
// Player, which must outlive it; any unexpected answer ends the run with a Failure.
class Run {
 public:
  Run(const Options& options, Player& player)
      : options_(options),
        player_(player),
        timeline_(std::cout, options.json, player.started_at()) {}

  // The ready event carries id 0 and belongs to no file.
  void Ready() { Expect(EventType::kReady, 0, "", kReadyTimeout); }

  void PlayFile(std::uint32_t id, const std::string& file) {
    std::vector<std::int16_t> clip;
    try {
      clip = ReadForPlayer(file);
    } catch (const AudioError& e) {
      throw Failure{file + ": " + e.what()};
    }
    player_.Load(id, clip);
    // Play is sent only after the player confirms the load for this id.
    Expect(EventType::kLoaded, id, file, kAnswerTimeout);
    player_.Play(id);
    const Clock::time_point play_at = Clock::now();
    // Stamped with the time a Stop is counted from, so that a Stop due
    // after N ms is never shown less than N ms after its Play.
    timeline_.Sent("Play", id, play_at);
    // Clip length in whole milliseconds, rounded down: 96000 samples are 48000 frames, 1000 ms.
    const milliseconds length{clip.size() / 2 * 1000 / kSampleRate};
    // Past this point the completed event counts as missing and Expect fails with a timeout.
    const Clock::time_point overdue = play_at + length + kCompletionMargin;

    if (options_.stop_after_ms) {
      const Clock::time_point stop_at =
          play_at + milliseconds(*options_.stop_after_ms);
      // Waits for an answer only until the Stop is due.
      Outcome o = player_.Next(Left(stop_at));
      // Any answer before then must be this clip's completed event, else Check throws.
      if (o.kind != Kind::kTimeout) {
        Check(o, EventType::kCompleted, id, file);
        return;  // over before the Stop was due
      }
      player_.Stop(id);
      timeline_.Sent("Stop", id);
    }
    // After a Stop the clip must still report completed, within the same deadline as without one.
    Expect(EventType::kCompleted, id, file, Left(overdue));
  }

  void Quit() {
    player_.Quit();
    timeline_.Sent("Quit", 0);
    Outcome o = player_.Next(kAnswerTimeout);
    // After Quit the only good answer is the player ending; a late event also fails.
    if (o.kind != Kind::kEnded) {
      throw Failure{"the player did not end after Quit: " + o.Describe()};
    }
    timeline_.Ended(o.exit);
    // The exit is printed before a failing status is reported.
    if (!o.exit.status.Success()) {
      throw Failure{"the player ended with " + o.exit.Describe()};
    }
  }

 private:
  static milliseconds Left(Clock::time_point t) {
    // Time left until t, rounded up so a wait never ends before the deadline, and zero once it has
    // passed.
    return std::max(milliseconds(0),
                    std::chrono::ceil<milliseconds>(t - Clock::now()));
  }

  void Expect(EventType type, std::uint32_t id, const std::string& file,
              milliseconds timeout) {
    Check(player_.Next(timeout), type, id, file);
  }

  // Prints the outcome; fails unless it is the event expected.
  void Check(const Outcome& o, EventType type, std::uint32_t id,
             const std::string& file) {
    const std::string wanted = std::string("\"") + EventName(type) + "\"";
    switch (o.kind) {
      case Kind::kEvent:
        // Printed even when it is not the one wanted, so the timeline shows what arrived; events
        // with id 0 are tied to no file.
        timeline_.Event(o.event, o.event.id == 0 ? "" : file);
        // Both the type and the id must match; completed for another clip is refused.
        if (o.event.type == type && o.event.id == id) return;
        throw Failure{"the player answered " + o.Describe() + " instead of " +
                      wanted + (file.empty() ? "" : " for " + file)};
      case Kind::kTimeout:
        throw Failure{"no " + wanted + " from the player in time" +
                      (file.empty() ? "" : " for " + file)};
      case Kind::kMalformed:
        throw Failure{"the player wrote a " + o.Describe()};
      case Kind::kEnded:
        // An unexpected exit is printed before the run fails.
        timeline_.Ended(o.exit);
        throw Failure{"the player ended with " + o.exit.Describe()};
    }
  }

  const Options& options_;
  Player& player_;
  Timeline timeline_;
};

int Main(const Options& options) {
  // Every file is checked before anything plays.
  for (const std::string& file : options.files) {
    try {
      // A bad file further down the list stops the run before the player is started.
      ProbeAudio(file);
    } catch (const AudioError& e) {
      throw Failure{file + ": " + e.what()};
    }
  }
  PlayerOptions po;
  po.binary = options.player.empty() ? DefaultPlayer() : options.player;
  Player player(po);
  Run run(options, player);
  run.Ready();
  // Clip ids start at 1; 0 is the id for events tied to no clip.
  std::uint32_t id = 1;
  for (const std::string& file : options.files) run.PlayFile(id++, file);
  run.Quit();
  return 0;
}

}  // namespace
}  // namespace announce

int main(int argc, char** argv) {
  // argv[0] is left out, as ParseOptions expects.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  std::optional<announce::Options> options =
      announce::ParseOptions(args, &error);
  if (!options) {
    std::fprintf(stderr, "announce: %s (try announce --help)\n", error.c_str());
    // Exit status 2 for a command-line error, 1 for a failed run.
    return 2;
  }
  if (options->help) {
    std::fputs(announce::kUsage, stdout);
    return 0;
  }
  try {
    return announce::Main(*options);
  } catch (const announce::Failure& f) {
    // Flushing stdout first keeps the timeline ahead of the error line when both go to one
    // terminal.
    std::cout.flush();
    std::fprintf(stderr, "announce: %s\n", f.message.c_str());
  } catch (const announcement_resident::Error& e) {
    std::cout.flush();
    std::fprintf(stderr, "announce: %s\n", e.what());
  }
  return 1;
}
