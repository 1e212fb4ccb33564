#ifndef OUTPUT_PIPEWIRE_OUTPUT_H_
#define OUTPUT_PIPEWIRE_OUTPUT_H_

// The audio output on a PipeWire desktop: one stream of the PipeWire graph,
// s16le stereo at 48 kHz, asking for a 256-frame (5.3 ms) cycle, aimed at
// the node "kestrune_announcement" (the session manager links it to the
// default output when there is no such node). It shows as "Kestrune TTS" /
// "Resident announcements", with the media role "Accessibility".
//
// Two threads. PipeWire's real-time data thread runs OnProcess once a graph
// cycle: it takes the cycle's audio from a PlayQueue (the clip, the silence
// and the fade, exactly as the playback loop wrote them), notes when that
// audio will have been played, and wakes the loop through an eventfd when the
// queue runs low. It allocates nothing, takes no lock and waits for nothing.
// Everything else, PipeWire's own main loop included (errors, state
// changes), runs on the thread that calls Open and then Wait: the playback
// loop's. The data thread runs at real-time priority (SCHED_FIFO, through
// PipeWire's module-rt: directly where the process may, through RTKit where
// it runs) and at normal priority where neither allows it.
//
// A clip starts at the data thread's next cycle, a Stop's fade follows the
// last frame the data thread has taken, and a frame counts as played once
// the cycle that took it has gone through the graph: one cycle after the
// cycle began, plus the delay the graph reports past the stream (the sink's
// own, and that of whatever forwards to it, as far as they report it).
// Delays up to 2 s are followed at any cycle length down to 64 frames.

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "output/play_queue.h"
#include "resident/clip_timing.h"

class PipeWireOutput {
 public:
  PipeWireOutput() = default;
  ~PipeWireOutput();
  PipeWireOutput(const PipeWireOutput&) = delete;  // callbacks hold `this`
  PipeWireOutput& operator=(const PipeWireOutput&) = delete;

  // Connects to the PipeWire daemon and opens the stream, waiting until the
  // graph runs it. False with an error code in *error; Reachable() then
  // says whether a daemon that plays audio (one with an audio sink) was
  // there at all. The stream is closed when the object goes, on every path.
  bool Open(int* error);
  bool Reachable() const { return reachable_; }

  // The playback loop's output operations, as resident/audio_output.h
  // describes them.
  bool Wait(int wake_fd, std::uint64_t deadline_usec, int* error);
  static std::uint64_t NowUsec();
  std::size_t Writable();
  bool Write(const void* data, std::size_t bytes, int* error);
  bool Start(const void* data, std::size_t bytes, int* error);
  bool Splice(std::size_t frame, const void* data, std::size_t bytes,
              int* error);
  void RequestTiming(std::uint64_t after_usec);
  void RequestSplice();
  resident::TimingStatus TakeTiming(resident::ClipTiming* timing, int* error);

  // The text for an error code.
  const char* ErrorText(int error) const;

 private:
  // Runs PipeWire's main loop until something happens or, when
  // deadline_ns is not negative, until then. False once the stream failed.
  bool Iterate(std::int64_t deadline_ns, int* error);
  // False, with ETIMEDOUT, from deadline_ns on.
  static bool Before(std::int64_t deadline_ns, int* error);
  bool Failed(int* error) const;
  std::int64_t TimingDue() const;  // -1 when no timing is asked for
  static void OnProcess(void* self);
  static void OnData(void* self, int fd, std::uint32_t mask);
  static void OnWake(void* self, int fd, std::uint32_t mask);
  static void OnTimer(void* self, std::uint64_t expirations);
  static void OnStateChanged(void* self, pw_stream_state old,
                             pw_stream_state state, const char* error);
  static void OnCoreError(void* self, std::uint32_t id, int seq, int res,
                          const char* message);
  static void OnCoreDone(void* self, std::uint32_t id, int seq);
  static void OnGlobal(void* self, std::uint32_t id, std::uint32_t permissions,
                       const char* type, std::uint32_t version,
                       const spa_dict* props);

  pw_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook core_listener_{};
  spa_hook stream_listener_{};
  int data_fd_ = -1;  // eventfd: the data thread asks for audio
  spa_source* data_source_ = nullptr;
  spa_source* timer_ = nullptr;  // wakes Wait when a timing is due
  spa_source* wake_source_ = nullptr;
  int wake_fd_ = -1;

  bool reachable_ = false;
  bool has_sink_ = false;  // the registry listed an audio sink
  int sync_seq_ = -1;      // the core's answer to this ends the listing
  bool synced_ = false;
  bool streaming_ = false;
  int failed_ = 0;  // the stream's failure, a negative errno; 0 while fine
  std::string error_text_;

  PlayQueue queue_;
  // The stream's latency past the graph (the sink's delay and what a
  // resampler holds) as of the data thread's last cycle.
  std::atomic<std::int64_t> latency_ns_{0};

  // The timing asked for: at due_ns_ (or once Heard next moves after it),
  // or at once for a splice.
  bool timing_wanted_ = false;
  bool splice_wanted_ = false;
  std::int64_t due_ns_ = 0;
};

#endif  // OUTPUT_PIPEWIRE_OUTPUT_H_
