#ifndef OUTPUT_PULSE_OUTPUT_H_
#define OUTPUT_PULSE_OUTPUT_H_

// The program's one audio output: a playback stream on the default
// PulseAudio server, into the sink "kestrune_announcement", s16le stereo at
// 48 kHz, with a 20 ms target buffer, 10 ms requests and no pre-buffering.
//
// It runs libpulse's asynchronous API on its own main loop, which only Wait
// turns: every call, and every callback, runs on the thread that calls Wait
// (the playback loop's), so nothing here locks. A clip starts at the
// stream's read pointer; where the server has put it, and how far the stream
// has been played, come from timing updates asked for explicitly, the only
// moment libpulse's timing information is fresh.

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "resident/clip_timing.h"

struct PaMainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct PaContextFree {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct PaStreamFree {
  void operator()(pa_stream* s) const {
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};

class PulseOutput {
 public:
  PulseOutput() = default;
  ~PulseOutput();
  PulseOutput(const PulseOutput&) = delete;  // callbacks hold `this`
  PulseOutput& operator=(const PulseOutput&) = delete;

  // Connects to the server and opens the stream; false with the server's
  // code in *error. The stream is closed (without draining) when the object
  // goes, on every path.
  bool Open(int* error);

  // The output operations of resident/audio_output.h.
  bool Wait(int wake_fd, std::uint64_t deadline_usec, int* error);
  static std::uint64_t NowUsec();
  std::size_t Writable();
  bool Write(const void* data, std::size_t bytes, int* error);
  bool Start(const void* data, std::size_t bytes, int* error);
  bool Splice(std::size_t frame, const void* data, std::size_t bytes,
              int* error);
  void RequestTiming(std::uint64_t after_usec);
  // A write lands before the server reads past the margin in splice_from.
  void RequestSplice() { RequestTiming(0); }
  resident::TimingStatus TakeTiming(resident::ClipTiming* timing, int* error);

  // The server's text for an error code.
  const char* ErrorText(int error) const;

 private:
  // The steps of Open, in order; each is false with a code in *error.
  // The main loop and a context connected to the server.
  bool ConnectContext(int* error);
  // Runs the main loop until `operation` is done (a null one could not be
  // started), and unreferences it.
  bool AwaitOperation(pa_operation* operation, int* error);
  // The stream to the sink, connected and ready.
  bool ConnectStream(int* error);
  // Writes silence until the server has taken the stream's first 20 ms, past
  // the moments it may still rewind over.
  bool Settle(int* error);

  // Runs the main loop once: until something happens or, when
  // deadline_usec (on NowUsec's clock) is not 0, until then.
  bool Iterate(int* error, std::uint64_t deadline_usec = 0);
  bool Put(const void* data, std::size_t bytes, std::int64_t offset,
           pa_seek_mode_t seek, int* error);
  void CancelTiming();
  pa_buffer_attr Attributes() const;
  // The stream's sink, when it opens and after a move: whether it has a
  // fixed latency, which sets the queue's size and the splice margin.
  static void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol,
                         void* self);
  static void OnMoved(pa_stream* stream, void* self);
  static void OnMovedSinkInfo(pa_context*, const pa_sink_info* info, int eol,
                              void* self);
  static void OnSinkEvent(pa_context* context,
                          pa_subscription_event_type_t type,
                          std::uint32_t index, void* self);
  static void OnChangedSinkInfo(pa_context*, const pa_sink_info* info, int eol,
                                void* self);
  // Asks the server to size the stream for the sink as last seen.
  void Refit();
  void AskTiming();
  static void OnTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                      void* self);
  static void OnTiming(pa_stream* stream, int success, void* self);
  static void OnServerInfo(pa_context*, const pa_server_info* info, void* self);
  static void OnWake(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t,
                     void*) {}

  std::unique_ptr<pa_mainloop, PaMainloopFree> mainloop_;
  std::unique_ptr<pa_context, PaContextFree> context_;
  std::unique_ptr<pa_stream, PaStreamFree> stream_;
  pa_io_event* wake_event_ = nullptr;
  int wake_fd_ = -1;

  // pipewire-pulse reports its read index up to a graph cycle late, so the
  // margins for splicing and for "played" are a few cycles there.
  std::int64_t base_splice_margin_ = 0;  // frames
  std::int64_t splice_margin_ = 0;       // frames
  pa_usec_t fixed_latency_usec_ = 0;     // 0: the sink can rewind
  std::int64_t heard_margin_ = 0;        // frames

  // Where the clip started by the last Start sits in the stream: unknown
  // until the first timing update after it (a write at the read pointer
  // leaves the write index to the server).
  std::int64_t clip_written_ = 0;  // bytes, from the clip's frame 0
  std::int64_t clip_start_ = 0;    // the stream's byte index of frame 0
  bool clip_start_known_ = false;

  pa_operation* timing_op_ = nullptr;
  pa_time_event* timing_timer_ = nullptr;
  bool timing_wanted_ = false;
  resident::TimingStatus timing_status_ = resident::TimingStatus::kPending;
  resident::ClipTiming timing_{};
  int timing_error_ = 0;
};

#endif  // OUTPUT_PULSE_OUTPUT_H_
