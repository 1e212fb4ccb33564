#ifndef RESIDENT_LOOP_H_
#define RESIDENT_LOOP_H_

// The resident mode's main loop, written against an output type that offers
//   bool Write(const void* data, std::size_t bytes, int* error);
//   bool Latency(std::uint64_t* usec, int* error);
//   const char* ErrorText(int error) const;
// Write takes one whole block and blocks while the output's buffer is full,
// which paces the loop at the playback rate.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "resident/block.h"
#include "resident/protocol.h"
#include "resident/state.h"

namespace resident {

// Writes one block of audio after another to `output` until state.quit is
// seen: silence while idle, the active clip once a Play has been accepted.
// After a clip's last block it waits out the output's latency with silence,
// resets the state and writes "completed" to `out`. The latency is the one
// read then, unless the readings taken while idle (every block for the
// stream's first second, then every 10th) over the last 5 s of idle and drain
// blocks show it to be low (DrainLatency).
// Returns 0 when it saw quit, 1 after a failed write or a failed latency query
// at a drain, reported on `err`. Holds state.mutex only to fill a block and to
// reset; allocates nothing per block.
template <class Output>
int PlayBlocks(Output& output, State& state, std::FILE* out, std::FILE* err) {
  std::array<std::int16_t, kBlockSamples> block;
  std::array<std::int16_t, kBlockSamples> silence;
  LatencyHistory history;
  int error = 0;
  while (!state.quit) {
    block.fill(0);
    BlockFill fill;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      fill = FillBlock(state, block.data());
    }
    error = 0;
    if (!output.Write(block.data(), kBlockBytes, &error)) {
      std::fprintf(err, "TTS output write: %s\n", output.ErrorText(error));
      return 1;
    }
    if (!fill.finished) {
      // Idle blocks keep the recent readings a drain checks its own against.
      // A failed reading is left out: the next write reports a dead stream.
      // A clip's blocks do not age them, so a clip longer than the window
      // still ends with the readings taken before it.
      if (fill.id == 0) {
        std::uint64_t reading = 0;
        if (history.ReadingDue() &&
            (!output.Latency(&reading, &error) || reading > kMaxLatencyUsec)) {
          reading = 0;
        }
        history.Add(reading);
      }
      continue;
    }

    std::uint64_t latency_usec = 0;
    error = 0;
    if (!output.Latency(&latency_usec, &error) ||
        latency_usec > kMaxLatencyUsec) {
      std::fprintf(err, "TTS output latency unavailable: %s\n",
                   output.ErrorText(error));
      return 1;
    }
    history.Add(latency_usec);
    silence.fill(0);
    for (std::size_t n = DrainBlocks(DrainLatency(latency_usec, history));
         n > 0; --n) {
      error = 0;
      if (!output.Write(silence.data(), kBlockBytes, &error)) {
        std::fprintf(err, "TTS output write: %s\n", output.ErrorText(error));
        return 1;
      }
      history.Add(0);
    }
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.loaded_id = 0;
      state.active_id = 0;
      state.pcm.clear();
    }
    WriteEvent(out, "completed", fill.id, 0);
  }
  return 0;
}

// The resident run: creates the shared state, starts the command reader on
// `in` in a detached thread, writes "ready" and plays until the control
// channel ends (0) or the output fails (1). The reader may outlive the call;
// it keeps its own reference to the state.
template <class Output>
int Run(Output& output, std::FILE* in = stdin, std::FILE* out = stdout,
        std::FILE* err = stderr) {
  auto state = std::make_shared<State>();
  std::thread(Commands, state, in, out).detach();
  WriteEvent(out, "ready", 0, 0);
  return PlayBlocks(output, *state, out, err);
}

}  // namespace resident

#endif  // RESIDENT_LOOP_H_
