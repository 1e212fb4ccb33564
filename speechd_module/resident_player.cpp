/*
 * Runs one resident player behind the session's player port. Start hands the launch to a thread of
 * its own, while Load, Play and Stop go straight to whichever player is current. That thread waits
 * on `changed_` for a start request, a running player or quit. It launches players, one new
 * generation per try, and otherwise reads the current player's events, turning them into reports
 * tagged with that generation. `player_`, `generation_`, `start_wanted_` and `quit_` are shared
 * under `mutex_`. A player that fails a call or ends is cleared, so a later Start launches a fresh
 * one.
 */
#include "speechd_module/resident_player.h"

#include <utility>

#include "announcement-resident/error.h"
#include "announcement-resident/protocol.h"
#include "speechd_module/module_log.h"

namespace speechd {
namespace {

using std::chrono::milliseconds;
using Kind = announcement_resident::Outcome::Kind;
using announcement_resident::EventType;

// How long a new player has to write its ready event before its launch counts as failed.
constexpr milliseconds kReadyTimeout{5000};

}  // namespace

ResidentPlayer::ResidentPlayer(announcement_resident::PlayerOptions options,
                               PlayerReports reports)
    : options_(std::move(options)),
      reports_(std::move(reports)),
      events_([this] { Events(); }) {}

ResidentPlayer::~ResidentPlayer() {
  std::shared_ptr<announcement_resident::Player> player;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    // The player is copied out so Close runs without `mutex_` held, as the events thread takes
    // `mutex_` when it sees the player end.
    player = player_;
  }
  changed_.notify_all();
  // Its input closed, the player ends and the events thread sees it.
  if (player) player->Close();
  // The thread returns once `quit_` is set and no player is left, or on the end that Close brings
  // about.
  events_.join();
}

std::shared_ptr<announcement_resident::Player> ResidentPlayer::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  return player_;
}

void ResidentPlayer::Start() {
  std::uint64_t running = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (player_) {
      // `generation_` is raised before each launch, starting from 0, so a player's generation is
      // never 0 and 0 means none is running.
      running = generation_;
    } else {
      start_wanted_ = true;
    }
  }
  if (running != 0) {
    reports_.started(running);  // already there: said again
    return;
  }
  changed_.notify_all();
}

bool ResidentPlayer::Load(std::uint32_t id,
                          const std::vector<std::int16_t>& pcm) {
  std::shared_ptr<announcement_resident::Player> player = Current();
  if (!player) return false;
  try {
    player->Load(id, pcm);
    return true;
  } catch (const announcement_resident::Error& e) {
    // A failed call retires this player; the session's next Start launches another.
    Drop(player, e.what());
    return false;
  }
}

std::optional<TimePoint> ResidentPlayer::Play(std::uint32_t id) {
  std::shared_ptr<announcement_resident::Player> player = Current();
  if (!player) return std::nullopt;
  try {
    player->Play(id);
    return Clock::now();
  } catch (const announcement_resident::Error& e) {
    Drop(player, e.what());
    return std::nullopt;
  }
}

void ResidentPlayer::Stop(std::uint32_t id) {
  std::shared_ptr<announcement_resident::Player> player = Current();
  if (!player) return;
  try {
    player->Stop(id);
  } catch (const announcement_resident::Error&) {
    // The events thread sees the player end and reports it.
  }
}

void ResidentPlayer::Drop(
    const std::shared_ptr<announcement_resident::Player>& player,
    const std::string& why) {
  Log(why);
  std::lock_guard<std::mutex> lock(mutex_);
  // Compared first, so an error from an older player never clears the one started after it.
  if (player_ == player) player_.reset();
}

void ResidentPlayer::Launch(std::uint64_t generation) {
  std::string error;
  try {
    auto fresh = std::make_shared<announcement_resident::Player>(options_);
    // The first thing a fresh player writes must be its ready event, within `kReadyTimeout`.
    announcement_resident::Outcome o = fresh->Next(kReadyTimeout);
    if (o.kind == Kind::kEvent && o.event.type == EventType::kReady) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once quitting, the fresh player is not kept, so the destructor finds nothing to close.
        if (!quit_) player_ = std::move(fresh);
      }
      reports_.started(generation);
      return;
    }
    error = "the player did not start: " + o.Describe();
  } catch (const announcement_resident::Error& e) {
    error = std::string("the player did not start: ") + e.what();
  }
  Log(error);
  // An ended report for the generation just tried tells the session that the start failed.
  reports_.ended(generation);
}

void ResidentPlayer::Events() {
  for (;;) {
    std::shared_ptr<announcement_resident::Player> player;
    std::uint64_t generation = 0;
    bool launch = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(
          lock, [&] { return quit_ || player_ != nullptr || start_wanted_; });
      // With a player still present, quitting waits for that player to end before the thread
      // returns.
      if (quit_ && !player_) return;
      if (player_) {
        player = player_;
      } else {
        launch = true;
        start_wanted_ = false;
        // Each launch gets a new generation, whether it succeeds or fails.
        ++generation_;
      }
      generation = generation_;
    }
    if (launch) {
      Launch(generation);
      continue;
    }
    // The bounded wait brings the loop back to `mutex_`, so a player dropped by a failed call is
    // no longer read.
    announcement_resident::Outcome o = player->Next(milliseconds(500));
    switch (o.kind) {
      case Kind::kTimeout:
        break;
      case Kind::kEvent:
        if (o.event.type == EventType::kCompleted) {
          reports_.completed(generation, o.event.id);
        } else if (o.event.type == EventType::kBusy ||
                   o.event.type == EventType::kInvalid) {
          Log("the player refused a clip: " + o.Describe());
          reports_.refused(generation, o.event.id);
        }
        break;
      case Kind::kMalformed:
        Log("the player wrote: " + o.Describe());
        break;
      case Kind::kEnded: {
        bool quitting = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          quitting = quit_;
          // Reset only if the player is still current, for the same reason as in Drop.
          if (player_ == player) player_.reset();
        }
        // When quitting, the end comes from Close, so no ended report is sent.
        if (quitting) return;
        Log("the player has ended: " + o.Describe());
        reports_.ended(generation);
        break;
      }
    }
  }
}

}  // namespace speechd
