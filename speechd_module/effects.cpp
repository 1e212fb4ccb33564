/*
 * Writes log lines to stderr and to an optional debug file, runs espeak-ng synthesis on its own
 * thread, and keeps a resident player open, turning its events into callbacks. EspeakSynth holds
 * at most one pending job, which each Start replaces; its thread runs jobs one at a time outside
 * the mutex and checks a cancel number that only ever rises. ResidentPlayer shares player_ under
 * mutex_ with an events thread that waits for a player and then polls Next every 500 ms. When the
 * player ends, that thread clears player_, so the next Load opens a fresh one.
 */
#include "speechd_module/effects.h"

#include <cstdio>
#include <utility>

#include "announcement-resident/error.h"
#include "announcement-resident/protocol.h"

namespace speechd {
namespace {

using std::chrono::milliseconds;
using Kind = announcement_resident::Outcome::Kind;
using announcement_resident::EventType;

constexpr milliseconds kReadyTimeout{5000};

std::mutex log_mutex;
// Guarded by log_mutex.
std::FILE* debug_file = nullptr;  // log_mutex

}  // namespace

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fprintf(stderr, "sd_announcement-resident: %s\n", line.c_str());
  std::fflush(stderr);
  if (debug_file != nullptr) {
    std::fprintf(debug_file, "%s\n", line.c_str());
    std::fflush(debug_file);
  }
}

// fopen runs before the lock, so when it fails the old file stays in use and false is returned.
// With on false, the current file is closed and logging to a file stops.
bool SetDebugFile(bool on, const std::string& file) {
  std::FILE* opened = nullptr;
  if (on) {
    opened = std::fopen(file.c_str(), "w+");
    if (opened == nullptr) return false;
  }
  std::lock_guard<std::mutex> lock(log_mutex);
  if (debug_file != nullptr) std::fclose(debug_file);
  debug_file = opened;
  return true;
}

// --- espeak-ng ---------------------------------------------------------

EspeakSynth::EspeakSynth(std::string default_voice, Deliver deliver)
    : default_voice_(std::move(default_voice)),
      deliver_(std::move(deliver)),
      thread_([this] { Thread(); }) {}

// quit_ is set under the mutex so the wait predicate cannot miss it. A job still inside Speak sees
// it through the cancelled check and finishes early before join.
EspeakSynth::~EspeakSynth() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool EspeakSynth::Open(std::string* error) {
  // Before any message, so before the synthesis thread uses espeak-ng.
  std::lock_guard<std::mutex> lock(mutex_);
  return synthesizer_.Open(default_voice_, error);
}

std::vector<VoiceInfo> EspeakSynth::Voices() { return synthesizer_.Voices(); }

void EspeakSynth::Start(std::uint64_t number, RequestType type,
                        const std::string& text,
                        const VoiceSettings& settings) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Overwrites any job the thread has not yet taken, so of several quick Starts only the latest
    // is synthesized.
    job_ = Job{number, type, text, settings};
  }
  changed_.notify_all();
}

void EspeakSynth::Cancel(std::uint64_t number) {
  // Only ever raises cancelled_: the compare-exchange retries until cancelled_ is at least number.
  // From 5, Cancel(3) leaves 5 and Cancel(8) sets 8; every job numbered at or below it counts as
  // cancelled.
  std::uint64_t seen = cancelled_.load();
  while (seen < number && !cancelled_.compare_exchange_weak(seen, number)) {
  }
}

void EspeakSynth::Thread() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return quit_ || job_.has_value(); });
    if (quit_) return;
    Job job = std::move(*job_);
    job_.reset();
    // Synthesis runs without the mutex, so Start and Cancel are never blocked by a long utterance.
    lock.unlock();

    const std::uint64_t number = job.number;
    // Checks the lock-free cancel number first and takes the mutex only to read quit_. This cannot
    // deadlock, because the thread released the lock before calling Speak.
    auto cancelled = [&] {
      if (cancelled_.load() >= number) return true;
      std::lock_guard<std::mutex> g(mutex_);
      return quit_;
    };
    synthesizer_.Speak(
        job.type, job.text, job.settings,
        [&](Utterance part) {
          if (!cancelled()) deliver_(number, std::move(part));
        },
        cancelled);
    // Taken again before the loop waits, since changed_.wait needs the lock held.
    lock.lock();
  }
}

// --- the resident player -----------------------------------------------

ResidentPlayer::ResidentPlayer(announcement_resident::PlayerOptions options,
                               std::function<void(std::uint32_t)> completed,
                               std::function<void()> ended)
    : options_(std::move(options)),
      completed_(std::move(completed)),
      ended_(std::move(ended)),
      events_([this] { Events(); }) {}

ResidentPlayer::~ResidentPlayer() {
  std::shared_ptr<announcement_resident::Player> player;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    // The player is copied under the lock and closed outside it. The events thread then reads
    // kEnded, sees quit_ and returns. With no player, its wait predicate is met by quit_ alone,
    // and it returns at the null check.
    player = player_;
  }
  changed_.notify_all();
  // Its input closed, the player ends and the events thread sees it.
  if (player) player->Close();
  events_.join();
}

std::shared_ptr<announcement_resident::Player> ResidentPlayer::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  return player_;
}

bool ResidentPlayer::Open(std::string* error) {
  if (Current()) return true;
  try {
    auto fresh = std::make_shared<announcement_resident::Player>(options_);
    // Waits up to 5 seconds for the fresh process's first outcome; anything but a ready event
    // fails Open, and the fresh player is dropped without being published.
    announcement_resident::Outcome o = fresh->Next(kReadyTimeout);
    if (o.kind != Kind::kEvent || o.event.type != EventType::kReady) {
      *error = "the player did not start: " + o.Describe();
      Log(*error);
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      player_ = std::move(fresh);
    }
    // Publishing player_ and notifying is what lets the events thread start reading this player.
    changed_.notify_all();
    return true;
  } catch (const announcement_resident::Error& e) {
    *error = std::string("the player did not start: ") + e.what();
    Log(*error);
    return false;
  }
}

bool ResidentPlayer::Load(std::uint32_t id,
                          const std::vector<std::int16_t>& pcm) {
  // A player that ended while idle may only be found out now: one more try
  // with a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    if (!Open(&error)) return false;
    std::shared_ptr<announcement_resident::Player> player = Current();
    // The events thread may clear player_ between Open and Current; the loop then tries again with
    // another Open.
    if (!player) continue;
    try {
      player->Load(id, pcm);
      return true;
    } catch (const announcement_resident::Error& e) {
      // Drop clears player_, so the second attempt's Open starts a fresh process; at most two
      // players are tried per Load.
      Drop(player, e.what());
    }
  }
  return false;
}

std::optional<TimePoint> ResidentPlayer::Play(std::uint32_t id) {
  std::shared_ptr<announcement_resident::Player> player = Current();
  if (!player) return std::nullopt;
  try {
    player->Play(id);
    // The time Play was sent, taken after the call returns.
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
  // Only clears player_ if it still holds this player, so a fresh one opened in the meantime is
  // kept.
  if (player_ == player) player_.reset();
}

void ResidentPlayer::Events() {
  for (;;) {
    std::shared_ptr<announcement_resident::Player> player;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return quit_ || player_ != nullptr; });
      // The wait ends with player_ null only when quit_ is set.
      if (!player_) return;  // quit
      player = player_;
    }
    // Runs without the mutex, so Load, Play and Stop can still read player_ while this waits up to
    // 500 ms.
    announcement_resident::Outcome o = player->Next(milliseconds(500));
    switch (o.kind) {
      case Kind::kTimeout:
        break;
      case Kind::kEvent:
        if (o.event.type == EventType::kCompleted) {
          completed_(o.event.id);
        } else if (o.event.type == EventType::kBusy ||
                   o.event.type == EventType::kInvalid) {
          // Never heard, so never completed: the message goes on.
          Log("the player refused a clip: " + o.Describe());
          completed_(o.event.id);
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
          // Cleared only if it is still the same player, so the next Open creates a fresh one.
          if (player_ == player) player_.reset();
        }
        // During destruction the end is expected, so it is neither logged nor reported through
        // ended_.
        if (quitting) return;
        Log("the player has ended: " + o.Describe());
        ended_();
        break;
      }
    }
  }
}

}  // namespace speechd
