/*
 * Speaks one message at a time through a resident player, using a synthesis thread and a playback
 * thread that share mutex_, changed_ and job_. Speak, Stop and Pause only change job_ under the
 * lock and wake both threads. The synthesis thread takes pending_ and appends utterances to
 * job_.pieces. The playback thread loads and plays the pieces in order and writes the 70x event
 * lines. Every job carries a number, and work tagged with an older number is dropped, so a new
 * Speak supersedes the old job without waiting for either thread.
 */
#include "speechd_module/speaker.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "announcement-resident/error.h"
#include "announcement-resident/protocol.h"

namespace speechd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Kind = announcement_resident::Outcome::Kind;

constexpr milliseconds kReadyTimeout{5000};
constexpr milliseconds kLoadedTimeout{5000};
// On top of a piece's own length before its "completed" is overdue.
constexpr milliseconds kCompletionMargin{5000};

void Log(const std::string& line) {
  std::fprintf(stderr, "sd_announcement-resident: %s\n", line.c_str());
  std::fflush(stderr);
}

// Time remaining until `until`, clamped at zero so Next never gets a negative wait; a deadline 30
// ms past gives 0.
milliseconds Left(Clock::time_point until) {
  const auto left =
      std::chrono::duration_cast<milliseconds>(until - Clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

}  // namespace

// The threads are declared last, so every other member is constructed before they start running.
Speaker::Speaker(Synthesizer& synthesizer,
                 announcement_resident::PlayerOptions player, LineWriter& out)
    : synthesizer_(synthesizer),
      player_options_(std::move(player)),
      out_(out),
      synthesis_([this] { SynthesisThread(); }),
      playback_([this] { PlaybackThread(); }) {}

// Flags are set under the lock and waiters are woken after it is released; the playback thread
// destroys the player before the join returns.
Speaker::~Speaker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    job_.stop = true;
    StopPlaying();
  }
  changed_.notify_all();
  synthesis_.join();
  playback_.join();
}

bool Speaker::Busy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return job_.active;
}

void Speaker::Speak(Message message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Raising the number makes the synthesis callbacks ignore the previous job and gives the
    // playback thread a number it has not yet played.
    job_ = Job{job_.number + 1, true, false, false, false, {}};
    pending_ = std::move(message);
  }
  changed_.notify_all();
}

void Speaker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no job active there is nothing to report, so no stray 703 is written.
    if (!job_.active) return;
    job_.stop = true;
    StopPlaying();
  }
  changed_.notify_all();
}

void Speaker::StopPlaying() {
  // The fade starts with the player's next block; "completed" follows.
  if (playing_ == 0 || !player_) return;
  try {
    player_->Stop(playing_);
  } catch (const announcement_resident::Error&) {
    // The playback thread sees the player end and reports it.
  }
}

void Speaker::Pause() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (job_.active) job_.pause = true;
  }
  changed_.notify_all();
}

void Speaker::SynthesisThread() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The lock is held only while waiting and taking the message; it is released for the whole
    // synthesis so commands and playback keep running.
    changed_.wait(lock, [&] { return quit_ || pending_.has_value(); });
    if (quit_) return;
    Message message = std::move(*pending_);
    pending_.reset();
    const std::uint64_t number = job_.number;
    lock.unlock();

    auto deliver = [&](Utterance piece) {
      {
        std::lock_guard<std::mutex> g(mutex_);
        // Pieces from a superseded job are discarded.
        if (job_.number != number) return;
        job_.pieces.push_back(std::move(piece));
      }
      changed_.notify_all();
    };
    // A paused message is not synthesized further either: the server sends
    // the rest again.
    auto cancelled = [&] {
      std::lock_guard<std::mutex> g(mutex_);
      return quit_ || job_.number != number || job_.stop || !job_.active;
    };
    synthesizer_.Speak(message.type, message.text, message.settings, deliver,
                       cancelled);

    lock.lock();
    // Only the job that is still current is marked complete, which lets PlayJob end with 702 once
    // its queue is empty.
    if (job_.number == number) job_.synthesized = true;
    changed_.notify_all();
  }
}

void Speaker::PlaybackThread() {
  // Called before taking the lock, because EnsurePlayer locks mutex_ itself.
  EnsurePlayer();  // warm, so the first message needs no start
  std::unique_lock<std::mutex> lock(mutex_);
  std::uint64_t done = 0;
  for (;;) {
    changed_.wait(
        lock, [&] { return quit_ || (job_.active && job_.number != done); });
    if (quit_) break;
    // `done` keeps one job from being played twice while it stays active.
    done = job_.number;
    lock.unlock();
    PlayJob(done);
    lock.lock();
  }
  // The player is moved out under the lock but destroyed after unlocking, because destruction
  // waits for the player.
  std::shared_ptr<announcement_resident::Player> player = std::move(player_);
  lock.unlock();
  player.reset();  // closes its input and waits for it
}

void Speaker::PlayJob(std::uint64_t number) {
  bool begun = false;
  // A player that cannot start still gives the message 701 then 703, so the server sees it end.
  const bool have_player = EnsurePlayer();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!have_player) {
    Finish(lock, begun, "703 STOP");
    return;
  }
  for (;;) {
    changed_.wait(lock, [&] {
      return quit_ || job_.stop || !job_.pieces.empty() || job_.synthesized;
    });
    if (quit_) return;
    if (job_.stop) {
      Finish(lock, begun, "703 STOP");
      return;
    }
    // The wait only returns with an empty queue once `synthesized` is set, so this is the normal
    // end.
    if (job_.pieces.empty()) {  // synthesized and all played
      Finish(lock, begun, "702 END");
      return;
    }
    Utterance piece = std::move(job_.pieces.front());
    job_.pieces.pop_front();
    lock.unlock();
    bool paused = false;
    const bool ok = PlayPiece(piece, number, begun, paused);
    lock.lock();
    if (!ok) {
      Finish(lock, begun, "703 STOP");
      return;
    }
    // If a Stop came during the pause, the next pass reports 703 instead of 704.
    if (paused && !job_.stop) {
      Finish(lock, begun, "704 PAUSE");
      return;
    }
  }
}

bool Speaker::PlayPiece(Utterance& piece, std::uint64_t number, bool& begun,
                        bool& paused) {
  // A piece with no audio only carries marks; they are reported at once, with BEGIN first if it is
  // still due.
  if (piece.pcm.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (job_.number != number || job_.stop) return true;
    if (!begun) out_.Line("701 BEGIN");
    begun = true;
    for (const MarkAt& m : piece.marks) Marks({m.name});
    return true;
  }
  std::shared_ptr<announcement_resident::Player> player;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    player = player_;
  }
  // next_id_ is touched only on this thread, so no lock is needed.
  const std::uint32_t id = next_id_++;
  try {
    player->Load(id, piece.pcm);
    announcement_resident::Outcome o = player->Next(kLoadedTimeout);
    if (o.kind != Kind::kEvent ||
        o.event.type != announcement_resident::EventType::kLoaded ||
        o.event.id != id) {
      DropPlayer("no \"loaded\" for a piece: " + o.Describe());
      return false;
    }
    Clock::time_point played_at;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The loaded clip is never played and no BEGIN is written for it.
      if (job_.number != number || job_.stop) return true;  // never heard
      if (!begun) out_.Line("701 BEGIN");
      begun = true;
      // Play and playing_ are set under one lock, so a concurrent Stop either sees this id or runs
      // before the clip starts.
      player->Play(id);
      played_at = Clock::now();
      playing_ = id;
    }
    // For example, with pcm.size() equal to 2 * kSampleRate, length is 1000 ms and "completed" is
    // overdue 6000 ms after Play.
    const milliseconds length{piece.pcm.size() / 2 * 1000 /
                              announcement_resident::kSampleRate};
    const Clock::time_point overdue = played_at + length + kCompletionMargin;
    // Each mark when the audio after it reaches the sink. A pause stops the
    // clip at the server's next own mark, reported first, so that the
    // server resumes after it.
    std::size_t next_mark = 0;
    for (;;) {
      const bool marks_left = next_mark < piece.marks.size();
      // The deadline for the next mark: a mark at frame kSampleRate / 2 falls 25 + 500 = 525 ms
      // after Play.
      const Clock::time_point until =
          marks_left ? played_at + kOutputDelay +
                           milliseconds(piece.marks[next_mark].frame * 1000 /
                                        announcement_resident::kSampleRate)
                     : overdue;
      o = player->Next(Left(until));
      // A timeout with marks left means the mark's time has come, not that the player failed.
      if (o.kind == Kind::kTimeout && marks_left) {
        std::lock_guard<std::mutex> lock(mutex_);
        // After a Stop the remaining marks are skipped, and the loop waits only for "completed".
        if (job_.stop) {
          next_mark = piece.marks.size();
          continue;
        }
        const std::string& name = piece.marks[next_mark++].name;
        Marks({name});
        // The mark is written before the clip is stopped, so the server resumes after it.
        if (job_.pause && name.starts_with("__spd_")) {
          paused = true;
          next_mark = piece.marks.size();
          player->Stop(id);
        }
        continue;
      }
      if (o.kind == Kind::kEvent &&
          o.event.type == announcement_resident::EventType::kCompleted &&
          o.event.id == id) {
        break;
      }
      // Anything other than this clip's "completed" counts as failure, including a timeout past
      // `overdue` and the player ending.
      std::lock_guard<std::mutex> lock(mutex_);
      playing_ = 0;
      DropPlayer("no \"completed\" for a piece: " + o.Describe());
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    playing_ = 0;
    // Marks at the very end of the clip; none after a stop.
    if (!job_.stop) {
      for (; next_mark < piece.marks.size(); ++next_mark) {
        Marks({piece.marks[next_mark].name});
      }
    }
    return true;
  } catch (const announcement_resident::Error& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    playing_ = 0;
    DropPlayer(e.what());
    return false;
  }
}

bool Speaker::EnsurePlayer() {
  std::shared_ptr<announcement_resident::Player> player;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    player = player_;
  }
  if (player) {
    // Whatever came while idle: an end means the player has to be replaced.
    for (;;) {
      // A zero wait drains outcomes queued while idle; a timeout means the queue is empty and the
      // player is still alive.
      announcement_resident::Outcome o = player->Next(milliseconds(0));
      if (o.kind == Kind::kTimeout) return true;
      if (o.kind == Kind::kEnded) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    DropPlayer("the player has ended: " +
               player->Next(milliseconds(0)).Describe());
  }
  try {
    auto fresh =
        std::make_shared<announcement_resident::Player>(player_options_);
    // A player that does not send "ready" within kReadyTimeout is destroyed when `fresh` goes out
    // of scope.
    announcement_resident::Outcome o = fresh->Next(kReadyTimeout);
    if (o.kind != Kind::kEvent ||
        o.event.type != announcement_resident::EventType::kReady) {
      Log("the player did not start: " + o.Describe());
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    player_ = std::move(fresh);
    return true;
  } catch (const announcement_resident::Error& e) {
    Log(std::string("the player did not start: ") + e.what());
    return false;
  }
}

// The next EnsurePlayer starts a new player, because player_ is null.
void Speaker::DropPlayer(const std::string& why) {
  Log(why);
  // Destroyed by whoever holds the last reference, outside the lock.
  player_.reset();
}

// `lock` is unused; it only records that mutex_ must be held.
void Speaker::Finish(std::unique_lock<std::mutex>& lock, bool begun,
                     const char* event) {
  (void)lock;
  if (begun) {
    out_.Line(event);
  } else {
    out_.Lines({"701 BEGIN", event});
  }
  // Clearing `active` lets Busy return false, and leftover pieces of a stopped or failed job are
  // discarded.
  job_.active = false;
  job_.pieces.clear();
}

// Each mark is written as two lines: "700-" plus its name, then "700 INDEX MARK".
void Speaker::Marks(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    out_.Lines({"700-" + name, "700 INDEX MARK"});
  }
}

}  // namespace speechd
