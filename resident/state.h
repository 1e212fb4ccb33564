#ifndef RESIDENT_STATE_H_
#define RESIDENT_STATE_H_

// The one state the command reader (its own thread) and the playback loop
// (the main thread) share, and the only way either changes it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "resident/block.h"
#include "resident/wakeup.h"

namespace resident {

class EventQueue;

// What the state guards, as a plain record.
//
// Empty:   active_id == 0 and pcm is empty (initial, and after each clip).
// Loaded:  active_id == 0 and pcm holds the clip loaded under loaded_id.
// Playing: active_id != 0; then active_id == loaded_id, pcm is not empty and
//          position <= pcm.size() / 2. Only the loop leaves this state.
struct Playback {
  std::vector<std::int16_t> pcm;  // interleaved left/right, as received
  std::uint32_t loaded_id = 0;    // id under which pcm was loaded
  std::uint32_t active_id = 0;    // clip being played; 0 means idle
  std::size_t position = 0;       // next frame of pcm to play
  bool fade_out = false;          // a Stop for the active clip arrived
};

// The loop creates the state and hands the reader a counted reference;
// whichever side lets go last destroys it.
//
// Locking: every operation takes the state's mutex for its own span and
// returns with it released; nothing outside this class can take it. Under it
// an operation copies samples or swaps buffers and may queue one event line
// (a push that never waits, so the line keeps its place among the other
// side's); it never reads input, writes audio or standard output, or frees a
// clip. Lock order: this mutex, then the event queue's; never the other way
// round.
class State {
 public:
  explicit State(Playback initial = {});
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Set once by the reader when the control channel ends; the loop returns
  // when it sees it. Not guarded: an atomic.
  std::atomic<bool> quit{false};

  // Notified by the operations the loop must act on at once (an accepted
  // Play, a Stop of the active clip)
  // and by the reader at the end of the channel, so the loop need not wait
  // for its next block.
  Wakeup wakeup;

  // --- The reader's operations.
  // REQUIRES: called on the reader thread.

  // The storage the last clip left behind (its capacity kept) when the
  // state is Empty; otherwise no storage. Only the reader makes the state
  // Loaded, so it stays Empty until the Load that takes it is applied.
  std::vector<std::int16_t> TakeStorage();

  // A Load of `clip` under `id`: while Playing, queues "busy" and leaves
  // `clip` alone; otherwise `clip` becomes the loaded clip, "loaded" is
  // queued and `clip` holds the clip it replaced. Either way the caller
  // frees what `clip` holds, after the call.
  void Load(std::uint32_t id, std::vector<std::int16_t>& clip,
            EventQueue& events);

  // A Play of `id`: starts the loaded clip from its first frame when it is
  // loaded under `id` and nothing plays, and notifies the loop; otherwise
  // queues "invalid" and leaves the loop alone.
  void Play(std::uint32_t id, EventQueue& events);

  // A Stop of `id`: asks for the fade when `id` is the active clip's and no
  // fade was asked for yet, and then notifies the loop; otherwise nothing.
  void Stop(std::uint32_t id);

  // --- The loop's operations.
  // REQUIRES: called on the loop's thread.

  // Takes the active clip's first `blocks` blocks (fewer when the clip ends
  // sooner) into `start` (blocks * kBlockSamples samples, already silent),
  // faded when a Stop came first; *fade says whether it was. The fill of
  // the last block taken, id 0 when nothing plays.
  BlockFill TakeStart(std::int16_t* start, std::size_t blocks, bool* fade);

  // Takes the active clip's next block, unfaded, into `block`
  // (kBlockSamples samples, already silent).
  BlockFill TakeFrames(std::int16_t* block);

  // Whether a Stop for the active clip has come.
  bool StopRequested();

  // Rewinds the clip to frame `splice_from` when it has been taken beyond
  // it (to 0 when negative) and takes the fade block from there into
  // `block`. *written is how far the clip had been taken, *at where the
  // fade now starts.
  BlockFill RewindToFade(std::int64_t splice_from, std::int16_t* block,
                         std::size_t* at, std::size_t* written);

  // The active clip has been played out: the state becomes Empty (the
  // samples' storage is kept for the next Load) and "completed" is queued
  // for it.
  void Complete(EventQueue& events);

  // --- For tests and checks: a copy of what the state guards. TryCopy
  // fails rather than waits when someone holds the mutex.
  Playback Copy();
  bool TryCopy(Playback* copy);

 private:
  std::mutex mutex_;
  Playback playback_;  // guarded by mutex_
};

}  // namespace resident

#endif  // RESIDENT_STATE_H_
