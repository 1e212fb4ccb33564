#ifndef OUTPUT_PIPEWIRE_OUTPUT_H_
#define OUTPUT_PIPEWIRE_OUTPUT_H_

// The audio output on a PipeWire desktop: one stream of the PipeWire graph,
// s16le stereo at 48 kHz, asking for a 256-frame (5.3 ms) cycle, aimed at
// the node "kestrune_announcement" (the session manager links it to the
// default output when there is no such node). It shows as "Kestrune TTS" /
// "Resident announcements", with the media role "Accessibility".
//
// Two threads. PipeWire's real-time data thread runs OnProcess once a graph
// cycle: it reads the graph's clock and latency and has a GraphStream
// (graph_stream.h) copy the cycle's audio (the clip, the silence and the
// fade, exactly as the playback loop wrote them) and note when it will have
// been played, and wakes the loop through an eventfd when the queue runs
// low. It allocates nothing, takes no lock and waits for nothing.
// Everything else, PipeWire's own main loop included (errors, state
// changes), runs on the thread that calls Open and then Wait: the playback
// loop's. The data thread runs at real-time priority (SCHED_FIFO, through
// PipeWire's module-rt: directly where the process may, through RTKit where
// it runs) and at normal priority where neither allows it.
//
// The latency a cycle reports is the delay the graph has past the stream
// (the sink's own, and that of whatever forwards to it, as far as they
// report it) and what a resampler holds. Delays up to 2 s are followed at
// any cycle length down to 64 frames.

#include <pipewire/pipewire.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "output/graph_stream.h"
#include "resident/clip_timing.h"

// Owners of PipeWire's handles, each freed by the call that goes with it.
struct PwLibrary {  // pw_init for as long as it lives
  PwLibrary() { pw_init(nullptr, nullptr); }
  ~PwLibrary() { pw_deinit(); }
  PwLibrary(const PwLibrary&) = delete;
  PwLibrary& operator=(const PwLibrary&) = delete;
};
struct PwLoopFree {  // the loop was entered right after it was made
  void operator()(pw_loop* loop) const {
    pw_loop_leave(loop);
    pw_loop_destroy(loop);
  }
};
struct PwSourceFree {
  pw_loop* loop = nullptr;
  void operator()(spa_source* source) const {
    pw_loop_destroy_source(loop, source);
  }
};
struct PwContextFree {
  void operator()(pw_context* context) const { pw_context_destroy(context); }
};
struct PwCoreFree {
  void operator()(pw_core* core) const { pw_core_disconnect(core); }
};
struct PwStreamFree {
  void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};
struct EventFd {
  int fd = -1;
  EventFd() = default;
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
};

class PipeWireOutput {
 public:
  PipeWireOutput() = default;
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
  // The steps of Open, in order. Each is false with an error code in *error.
  // The loop PipeWire's callbacks run on, entered on this thread, with the
  // data thread's eventfd and the timing timer on it.
  bool MakeLoop(int* error);
  // A context and a connection to the daemon, errors reported to this.
  bool ConnectToDaemon(int* error);
  // Lists the daemon's objects until its answer, by deadline_ns; has_sink_
  // then says whether there is an audio sink. A daemon that only carries
  // video (as on some desktops whose sound server is PulseAudio) has none,
  // and the stream would never play.
  bool ListAudioSinks(std::int64_t deadline_ns, int* error);
  // Makes the stream, aimed at the sink, and connects it in s16le stereo;
  // the graph runs it some time later (streaming_).
  bool ConnectStream(int* error);

  // Runs PipeWire's main loop until something happens or, when
  // deadline_ns is not negative, until then. False once the stream failed.
  bool Iterate(std::int64_t deadline_ns, int* error);
  // False, with ETIMEDOUT, from deadline_ns on.
  static bool Before(std::int64_t deadline_ns, int* error);
  bool Failed(int* error) const;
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

  using Source = std::unique_ptr<spa_source, PwSourceFree>;
  Source AddIo(int fd, void (*on_ready)(void*, int, std::uint32_t));

  spa_hook core_listener_{};
  spa_hook stream_listener_{};
  int wake_fd_ = -1;

  bool reachable_ = false;
  bool has_sink_ = false;  // the registry listed an audio sink
  int sync_seq_ = -1;      // the core's answer to this ends the listing
  bool synced_ = false;
  bool streaming_ = false;
  int failed_ = 0;  // the stream's failure, a negative errno; 0 while fine
  std::string error_text_;

  // What each cycle plays, holds and splices, and when it is heard.
  GraphStream graph_;

  // The handles, last so that they go first, in reverse order: the stream
  // (and with it the data thread's use of everything above) before the
  // core, the core before the context, the context before the loop's
  // sources, those before the loop, and the loop before the library.
  PwLibrary library_;
  std::unique_ptr<pw_loop, PwLoopFree> loop_;
  EventFd data_fd_;  // the data thread asks for audio
  Source data_source_;
  Source timer_;  // wakes Wait when a timing is due
  Source wake_source_;
  std::unique_ptr<pw_context, PwContextFree> context_;
  std::unique_ptr<pw_core, PwCoreFree> core_;
  std::unique_ptr<pw_stream, PwStreamFree> stream_;
};

#endif  // OUTPUT_PIPEWIRE_OUTPUT_H_
