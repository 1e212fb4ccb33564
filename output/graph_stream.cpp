/*
 * Adapts PlayQueue's frame-based calls to the byte-based output operations and keeps at most one
 * pending timing request. RequestTiming or RequestSplice records the request, TimingDue and
 * TakeTiming answer it on the writer's thread, and Start drops it. Cycle, on the real-time thread,
 * stores the graph's latency for TakeTiming and tells PlayQueue when the cycle's frames count as
 * heard.
 */
#include "output/graph_stream.h"

#include <algorithm>

#include "announcement-resident/stream.h"

namespace {

constexpr auto kFrameBytes =
    static_cast<std::int64_t>(announcement_resident::kBytesPerFrame);

// Counts whole frames only: 10 bytes give 2 frames, and the trailing 2 bytes are dropped.
std::int64_t Frames(std::size_t bytes) {
  return static_cast<std::int64_t>(bytes) / kFrameBytes;
}

const std::int16_t* Samples(const void* data) {
  return static_cast<const std::int16_t*>(data);
}

}  // namespace

std::size_t GraphStream::Writable() const {
  return static_cast<std::size_t>(queue_.Wanted() * kFrameBytes);
}

bool GraphStream::Write(const void* data, std::size_t bytes) {
  const bool ok = queue_.Append(Samples(data), Frames(bytes));
  queue_.Release();
  return ok;
}

bool GraphStream::Start(const void* data, std::size_t bytes) {
  // A request made before a new clip starts is dropped with the old clip.
  timing_wanted_ = false;
  splice_wanted_ = false;
  return queue_.Start(Samples(data), Frames(bytes));
}

bool GraphStream::Splice(std::size_t frame, const void* data,
                         std::size_t bytes) {
  return queue_.Splice(static_cast<std::int64_t>(frame), Samples(data),
                       Frames(bytes));
}

void GraphStream::RequestTiming(std::int64_t now_ns, std::uint64_t after_usec) {
  timing_wanted_ = true;
  splice_wanted_ = false;
  // Microseconds become nanoseconds on the caller's clock: 20000 us asked at 1 s is due at
  // 1,020,000,000 ns. A pending splice request is replaced.
  due_ns_ = now_ns + static_cast<std::int64_t>(after_usec) * 1000;
}

void GraphStream::RequestSplice() {
  timing_wanted_ = true;
  splice_wanted_ = true;
}

std::int64_t GraphStream::TimingDue() const {
  if (!timing_wanted_) return -1;
  if (splice_wanted_) return 0;
  // Heard moves only at the moments the cycles noted; asked for between
  // two, the answer would be that of the earlier one.
  const std::int64_t next = queue_.NextHeardAt(due_ns_);
  return next >= 0 ? next : due_ns_;
}

bool GraphStream::TakeTiming(std::int64_t now_ns,
                             resident::ClipTiming* timing) {
  if (!timing_wanted_) return false;
  std::int64_t read = 0;
  // A splice takes the held position at once; a plain timing waits until TimingDue has passed.
  if (splice_wanted_) {
    read = queue_.Hold();
  } else {
    if (now_ns < TimingDue()) return false;
    read = queue_.Read();
  }
  // Relaxed is enough because only this one value crosses threads. A negative latency is reported
  // as 0 us.
  const std::int64_t latency = latency_ns_.load(std::memory_order_relaxed);
  *timing = resident::ClipTiming{
      read, read, queue_.Heard(now_ns),
      static_cast<std::uint64_t>(now_ns / 1000),
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, latency) / 1000)};
  timing_wanted_ = false;
  splice_wanted_ = false;
  return true;
}

bool GraphStream::Cycle(std::int16_t* out, std::int64_t frames,
                        std::int64_t now_ns, std::int64_t latency_ns) {
  latency_ns_.store(latency_ns, std::memory_order_relaxed);
  // 256 frames at 48 kHz give 5,333,333 ns, so the frames count as heard at now + 5.33 ms +
  // latency + 0.5 ms.
  const std::int64_t cycle_ns =
      frames * 1'000'000'000 / announcement_resident::kSampleRate;
  return queue_.Pull(out, frames, now_ns,
                     now_ns + cycle_ns + latency_ns + kHeardMarginNs);
}
