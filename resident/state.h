#ifndef RESIDENT_STATE_H_
#define RESIDENT_STATE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "resident/wakeup.h"

namespace resident {

// The one record the command reader (its own thread) and the playback loop
// (the main thread) share. The loop creates it and hands the reader a
// counted reference; whichever side lets go last destroys it.
//
// Empty:   active_id == 0 and pcm is empty (initial, and after each clip).
// Loaded:  active_id == 0 and pcm holds the clip loaded under loaded_id.
// Playing: active_id != 0; then active_id == loaded_id, pcm is not empty and
//          position <= pcm.size() / 2. Only the loop leaves this state.
struct State {
  // Guards every field below except `quit`. Nothing blocks while holding it
  // except the reader writing an event line; no audio, no input.
  std::mutex mutex;

  // Set once by the reader, without the mutex, when the control channel
  // ends; the loop returns when it sees it.
  std::atomic<bool> quit{false};

  std::vector<std::int16_t> pcm;  // interleaved left/right, as received
  std::uint32_t loaded_id = 0;    // id under which pcm was loaded
  std::uint32_t active_id = 0;    // clip being played; 0 means idle
  std::size_t position = 0;       // next frame of pcm to play
  bool fade_out = false;          // a Stop for the active clip arrived

  // Notified by the reader after a Play, a Stop and the end of the channel,
  // so the loop acts on them at once instead of at its next block.
  Wakeup wakeup;
};

}  // namespace resident

#endif  // RESIDENT_STATE_H_
