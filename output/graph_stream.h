#ifndef OUTPUT_GRAPH_STREAM_H_
#define OUTPUT_GRAPH_STREAM_H_

// The logic of a stream that a sound server's graph pulls one cycle at a
// time (PipeWire's), apart from the server: what each cycle is handed, how a
// Stop holds the clip until its fade is spliced in, and when a frame counts
// as heard. Every moment is passed in, on one monotonic clock in
// nanoseconds, so the same code runs under the real graph and under a test's
// clock.
//
// Two threads, as PlayQueue's. The loop's thread (the "writer") makes every
// call but Cycle; the server's real-time thread calls Cycle once a graph
// cycle. Cycle takes no lock, allocates nothing and waits for nothing.
//
// A clip starts at the next cycle; a frame counts as heard once the cycle
// that took it has gone through the graph: the cycle's own length after it
// began, plus the latency the graph reports past the stream, plus a margin.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "output/play_queue.h"
#include "resident/clip_timing.h"

class GraphStream {
 public:
  // A cycle's audio reaches the sink within a fraction of a millisecond of
  // the moment the cycle reports; this much more keeps "heard" from ever
  // being counted early.
  static constexpr std::int64_t kHeardMarginNs = 500'000;

  // --- Writer: the output operations of resident/audio_output.h, less the
  // waiting and the server's failures, with the time given.

  // Bytes to append to keep PlayQueue::kTarget queued.
  std::size_t Writable() const;
  // Append, Start and Splice as PlayQueue's, in bytes; false when the ring
  // has no room. A Write ends a hold: a fade appended where the clip was
  // held goes on from there.
  bool Write(const void* data, std::size_t bytes);
  bool Start(const void* data, std::size_t bytes);
  bool Splice(std::size_t frame, const void* data, std::size_t bytes);
  void RequestTiming(std::int64_t now_ns, std::uint64_t after_usec);
  void RequestSplice();
  // When the timing asked for can be had: -1 when none is asked for, 0 at
  // once (a splice), else the moment `heard` moves at or after the one
  // asked for (nothing is learnt before it), or that moment itself when no
  // cycle is due then.
  std::int64_t TimingDue() const;
  // The timing asked for, once TimingDue has come by `now_ns`: true with
  // *timing, and the request is done. A splice's timing holds the player
  // where it stands until the Splice or Write that follows.
  bool TakeTiming(std::int64_t now_ns, resident::ClipTiming* timing);

  // --- Player: one graph cycle of `frames` frames into `out`, beginning at
  // `now_ns`, whose audio is played `latency_ns` after the cycle ends. True
  // when the writer should be woken to append more.
  bool Cycle(std::int16_t* out, std::int64_t frames, std::int64_t now_ns,
             std::int64_t latency_ns);

 private:
  PlayQueue queue_;
  // The latency past the graph as of the last cycle.
  std::atomic<std::int64_t> latency_ns_{0};
  // The timing asked for: at due_ns_ (or once Heard next moves after it),
  // or at once for a splice.
  bool timing_wanted_ = false;
  bool splice_wanted_ = false;
  std::int64_t due_ns_ = 0;
};

#endif  // OUTPUT_GRAPH_STREAM_H_
