/*
 * Implements each State operation as one lock_guard span over playback_. Event lines are pushed
 * while the lock is held, and wakeup is notified only after the lock is released. Load, Play and
 * Stop move the state from Empty to Loaded to Playing and ask for a fade. The loop's operations
 * advance position through FillBlock, and Complete returns the state to Empty.
 */
#include "resident/state.h"

#include <utility>

#include "resident/events.h"

namespace resident {

State::State(Playback initial) : playback_(std::move(initial)) {}

std::vector<std::int16_t> State::TakeStorage() {
  std::vector<std::int16_t> storage;
  std::lock_guard<std::mutex> lock(mutex_);
  // In the Loaded state pcm is not empty, so a loaded clip is never handed out; the caller gets an
  // empty vector instead.
  if (playback_.active_id == 0 && playback_.pcm.empty()) {
    storage.swap(playback_.pcm);
  }
  return storage;
}

void State::Load(std::uint32_t id, std::vector<std::int16_t>& clip,
                 EventQueue& events) {
  std::lock_guard<std::mutex> lock(mutex_);
  // While Playing, the id is answered with busy and clip is left as it was, so the caller frees
  // the payload it just read.
  if (playback_.active_id != 0) {
    events.Push("busy", id, 0);
    return;
  }
  playback_.loaded_id = id;
  // The swap leaves the replaced clip in the caller's vector, so it is freed after the lock is
  // released.
  playback_.pcm.swap(clip);
  // Frames are samples divided by 2: a CounterClip(3) has 6 samples and is announced as "loaded"
  // with 3.
  events.Push("loaded", id, playback_.pcm.size() / 2);
}

// Play and Stop wake the loop only when they change what it plays: a host
// that floods the player with refused frames must not keep the loop busy.
void State::Play(std::uint32_t id, EventQueue& events) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (playback_.active_id != 0 || playback_.loaded_id != id ||
        playback_.pcm.empty()) {
      events.Push("invalid", id, 0);
      return;
    }
    playback_.active_id = id;
    playback_.position = 0;
    playback_.fade_out = false;
  }
  wakeup.Notify();
}

void State::Stop(std::uint32_t id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated Stop while the fade is already set returns here without notifying, so the loop is
    // not woken again.
    if (id != playback_.active_id || playback_.fade_out) return;
    playback_.fade_out = true;
  }
  wakeup.Notify();
}

BlockFill State::TakeStart(std::int16_t* start, std::size_t blocks,
                           bool* fade) {
  std::lock_guard<std::mutex> lock(mutex_);
  *fade = playback_.fade_out;
  BlockFill fill{};
  // Stops after the block whose fill reports finished. fill keeps that last block's result, and
  // blocks == 0 returns a default BlockFill.
  for (std::size_t b = 0; b < blocks && !fill.finished; ++b) {
    fill = FillBlock(playback_, start + b * kBlockSamples, *fade);
  }
  return fill;
}

BlockFill State::TakeFrames(std::int16_t* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  return FillBlock(playback_, block, false);
}

bool State::StopRequested() {
  std::lock_guard<std::mutex> lock(mutex_);
  return playback_.fade_out;
}

BlockFill State::RewindToFade(std::int64_t splice_from, std::int16_t* block,
                              std::size_t* at, std::size_t* written) {
  std::lock_guard<std::mutex> lock(mutex_);
  *written = playback_.position;
  // Rewinding only ever moves backward. With written 500, splice_from 320 gives position 320, and
  // -5 gives 0. A splice_from of 600 leaves position at 500.
  if (splice_from < static_cast<std::int64_t>(*written)) {
    playback_.position =
        static_cast<std::size_t>(splice_from < 0 ? 0 : splice_from);
  }
  *at = playback_.position;
  return FillBlock(playback_, block, true);
}

void State::Complete(EventQueue& events) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The id is read before it is cleared, so "completed" names the clip that played.
  const std::uint32_t id = playback_.active_id;
  playback_.loaded_id = 0;
  playback_.active_id = 0;
  playback_.pcm.clear();  // its storage is kept for the next Load
  // Under the lock, so it goes out ahead of the answer to any frame that
  // finds the state empty.
  events.Push("completed", id, 0);
}

Playback State::Copy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return playback_;
}

bool State::TryCopy(Playback* copy) {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  *copy = playback_;
  return true;
}

}  // namespace resident
