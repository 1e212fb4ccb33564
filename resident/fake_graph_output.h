#ifndef RESIDENT_FAKE_GRAPH_OUTPUT_H_
#define RESIDENT_FAKE_GRAPH_OUTPUT_H_

// A stand-in for a graph that pulls the stream one cycle at a time
// (PipeWire's), for the playback loop's tests and fuzz target: the real
// GraphStream, driven by a clock of its own instead of a real-time thread.
// Each Wait moves the clock to the next cycle, or less, to the moment a
// requested timing can be had or to the Wait's deadline; at a cycle's start
// it hands GraphStream `cycle` frames to fill and records them (what a
// sink's monitor would have recorded), with the moment they are played:
// the cycle's end plus `delay` frames. `on_wait` runs first, on the loop's
// thread, to play the host's part, and when it leaves the wake fd readable
// the Wait returns at once, the clock unmoved.

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "output/graph_stream.h"
#include "resident/audio_output.h"
#include "resident/block.h"
#include "resident/clip_timing.h"

namespace resident::test {

struct FakeGraphOutput {
  static constexpr std::int64_t kMaxCycle = 2048;

  // Settings.
  std::int64_t cycle = 256;  // frames a cycle takes, at most kMaxCycle
  std::int64_t delay = 0;    // frames from a cycle's end until it is played
  int fail_write_at = -1;    // index of the write call that fails
  std::function<void(FakeGraphOutput&)> on_wait;

  GraphStream graph;
  std::int64_t now_ns = 0;
  std::int64_t next_cycle_ns = 0;
  std::vector<std::int16_t> sink;  // every frame the cycles took, interleaved
  // Per cycle: the sink frame it ended at, and when that was played.
  std::vector<std::int64_t> cycle_end;
  std::vector<std::int64_t> cycle_played_ns;
  int writes = 0;
  int waits = 0;

  bool Wait(int wake_fd, std::uint64_t deadline_usec, int*) {
    ++waits;
    if (on_wait) on_wait(*this);
    pollfd wake{wake_fd, POLLIN, 0};
    if (poll(&wake, 1, 0) == 1) return true;
    std::int64_t next = next_cycle_ns;
    const std::int64_t due = graph.TimingDue();
    if (due >= 0) next = std::min(next, std::max(due, now_ns));
    if (deadline_usec != 0) {
      next = std::min(
          next,
          std::max(static_cast<std::int64_t>(deadline_usec) * 1000, now_ns));
    }
    now_ns = next;
    if (now_ns >= next_cycle_ns) RunCycle();
    return true;
  }

  std::uint64_t NowUsec() const {
    return static_cast<std::uint64_t>(now_ns / 1000);
  }

  std::size_t Writable() const { return graph.Writable(); }

  bool Write(const void* data, std::size_t bytes, int* error) {
    if (Failing(error)) return false;
    return Done(graph.Write(data, bytes), error);
  }
  bool Start(const void* data, std::size_t bytes, int* error) {
    if (Failing(error)) return false;
    return Done(graph.Start(data, bytes), error);
  }
  bool Splice(std::size_t frame, const void* data, std::size_t bytes,
              int* error) {
    if (Failing(error)) return false;
    return Done(graph.Splice(frame, data, bytes), error);
  }

  void RequestTiming(std::uint64_t after_usec) {
    graph.RequestTiming(now_ns, after_usec);
  }
  void RequestSplice() { graph.RequestSplice(); }

  TimingStatus TakeTiming(ClipTiming* timing, int*) {
    return graph.TakeTiming(now_ns, timing) ? TimingStatus::kFresh
                                            : TimingStatus::kPending;
  }

  const char* ErrorText(int error) const {
    return error == 7 ? "write refused" : error == 28 ? "no room" : "OK";
  }

  // Sink frames played by now.
  std::int64_t Heard() const {
    std::int64_t heard = 0;
    for (std::size_t i = 0; i < cycle_end.size(); ++i) {
      if (cycle_played_ns[i] <= now_ns) heard = cycle_end[i];
    }
    return heard;
  }

  std::int64_t Frames() const {
    return static_cast<std::int64_t>(sink.size() / 2);
  }

  // The sink's samples from frame `from` up to frame `to`.
  std::vector<std::int16_t> Played(std::int64_t from, std::int64_t to) const {
    return {sink.begin() + from * 2, sink.begin() + to * 2};
  }

  // The first sink frame that is not silent; Frames() when none is.
  std::int64_t FirstSound() const {
    const auto it = std::find_if(sink.begin(), sink.end(),
                                 [](std::int16_t s) { return s != 0; });
    return static_cast<std::int64_t>(it - sink.begin()) / 2;
  }

 private:
  static std::int64_t FramesToNs(std::int64_t frames) {
    return frames * 1'000'000'000 / static_cast<std::int64_t>(kFrameRate);
  }

  bool Failing(int* error) {
    if (writes++ != fail_write_at) return false;
    *error = 7;
    return true;
  }
  static bool Done(bool ok, int* error) {
    if (!ok) *error = 28;
    return ok;
  }

  void RunCycle() {
    std::array<std::int16_t, kMaxCycle * 2> out{};
    const std::int64_t frames = std::min(cycle, kMaxCycle);
    graph.Cycle(out.data(), frames, now_ns, FramesToNs(delay));
    sink.insert(sink.end(), out.begin(), out.begin() + frames * 2);
    cycle_end.push_back(Frames());
    // Played once the cycle has gone through the graph and the delay past it.
    cycle_played_ns.push_back(now_ns + FramesToNs(frames + delay));
    next_cycle_ns = now_ns + FramesToNs(frames);
  }
};

static_assert(AudioOutput<FakeGraphOutput>);

}  // namespace resident::test

#endif  // RESIDENT_FAKE_GRAPH_OUTPUT_H_
