/*
 * Drives one PipeWire playback stream on the caller's thread. Open makes the loop, connects to the
 * daemon, lists its objects until the core answers a sync, connects the stream and iterates until
 * it streams, all under one 5 s deadline. Afterwards the playback loop calls Wait to run
 * PipeWire's loop, and each writer operation forwards to GraphStream once failed_ is checked.
 * OnProcess, on the data thread, fills each buffer through GraphStream::Cycle and signals an
 * eventfd when more audio is wanted. The callbacks record the first failure in failed_, and every
 * later operation returns it.
 */
#include "output/pipewire_output.h"

#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "announcement-resident/stream.h"

namespace {

using announcement_resident::kClientName;
using announcement_resident::kSinkName;
using announcement_resident::kStreamName;
constexpr std::uint32_t kFrameRate = announcement_resident::kSampleRate;
constexpr auto kFrameBytes =
    static_cast<std::int64_t>(announcement_resident::kBytesPerFrame);
// How long Open waits for the daemon to answer and to run the stream.
constexpr std::int64_t kOpenTimeoutNs = 5'000'000'000;

// Monotonic time in nanoseconds, the clock GraphStream gets its moments on: 3 s and 250 ns give
// 3,000,000,250.
std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Truncates: 256 frames at 48000 give 5,333,333 ns.
std::int64_t FramesToNs(std::uint64_t frames, std::uint64_t rate) {
  return static_cast<std::int64_t>(frames * 1'000'000'000 / rate);
}

}  // namespace

EventFd::~EventFd() {
  if (fd >= 0) close(fd);
}

PipeWireOutput::Source PipeWireOutput::AddIo(int fd,
                                             void (*on_ready)(void*, int,
                                                              std::uint32_t)) {
  return Source(
      pw_loop_add_io(loop_.get(), fd, SPA_IO_IN, false, on_ready, this),
      PwSourceFree{loop_.get()});
}

bool PipeWireOutput::Open(int* error) {
  // One deadline covers the whole open, so the listing and the wait for streaming share the 5 s.
  const std::int64_t deadline = NowNs() + kOpenTimeoutNs;
  if (!MakeLoop(error) || !ConnectToDaemon(error)) return false;
  if (!ListAudioSinks(deadline, error)) return false;
  // A daemon without any audio sink fails with -ENOENT while reachable_ is still false.
  if (!has_sink_) {
    *error = -ENOENT;
    return false;
  }
  // Set before connecting, so a later failure reports that a daemon with a sink was there.
  reachable_ = true;
  if (!ConnectStream(error)) return false;
  while (!streaming_) {
    if (!Before(deadline, error) || !Iterate(deadline, error)) return false;
  }
  *error = 0;
  return true;
}

bool PipeWireOutput::MakeLoop(int* error) {
  loop_.reset(pw_loop_new(nullptr));
  if (loop_ == nullptr) {
    *error = -errno;
    return false;
  }
  // Every callback but OnProcess runs on this thread, inside Wait.
  pw_loop_enter(loop_.get());
  // Non-blocking, so neither OnProcess's write nor OnData's read can stall its thread.
  data_fd_.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (data_fd_.fd < 0) {
    *error = -errno;
    return false;
  }
  data_source_ = AddIo(data_fd_.fd, &PipeWireOutput::OnData);
  timer_ =
      Source(pw_loop_add_timer(loop_.get(), &PipeWireOutput::OnTimer, this),
             PwSourceFree{loop_.get()});
  // Both sources are checked here, and errno comes from whichever call failed.
  if (data_source_ == nullptr || timer_ == nullptr) {
    *error = -errno;
    return false;
  }
  return true;
}

bool PipeWireOutput::ConnectToDaemon(int* error) {
  // client-rt.conf is PipeWire's stock client configuration plus the
  // module that makes the data thread real-time where it may; without it
  // PipeWire falls back to client.conf.
  context_.reset(
      pw_context_new(loop_.get(),
                     pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf",
                                       PW_KEY_APP_NAME, kClientName, nullptr),
                     0));
  if (context_ == nullptr) {
    *error = -errno;
    return false;
  }
  core_.reset(pw_context_connect(
      context_.get(), pw_properties_new(PW_KEY_APP_NAME, kClientName, nullptr),
      0));
  if (core_ == nullptr) {
    *error = -errno;
    return false;
  }
  // Static because the core keeps a pointer to the events table for as long as the listener is
  // attached.
  static const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = &PipeWireOutput::OnCoreDone;
    events.error = &PipeWireOutput::OnCoreError;
    return events;
  }();
  pw_core_add_listener(core_.get(), &core_listener_, &kCoreEvents, this);
  return true;
}

bool PipeWireOutput::ListAudioSinks(std::int64_t deadline_ns, int* error) {
  static const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &PipeWireOutput::OnGlobal;
    return events;
  }();
  pw_registry* registry =
      pw_core_get_registry(core_.get(), PW_VERSION_REGISTRY, 0);
  if (registry == nullptr) {
    *error = -errno;
    return false;
  }
  // The hook lives on the stack, so it is removed before returning.
  spa_hook registry_listener{};
  pw_registry_add_listener(registry, &registry_listener, &kRegistryEvents,
                           this);
  // The core's done event for this sequence arrives after every global already present has been
  // announced, so has_sink_ is settled once synced_ is set.
  sync_seq_ = pw_core_sync(core_.get(), PW_ID_CORE, 0);
  bool ok = true;
  while (ok && !synced_)
    ok = Before(deadline_ns, error) && Iterate(deadline_ns, error);
  spa_hook_remove(&registry_listener);
  // The registry is needed only for this listing.
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  return ok;
}

bool PipeWireOutput::ConnectStream(int* error) {
  stream_.reset(pw_stream_new(
      core_.get(), kStreamName,
      pw_properties_new(
          PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
          PW_KEY_MEDIA_ROLE, "Accessibility", PW_KEY_MEDIA_CLASS,
          "Stream/Output/Audio", PW_KEY_NODE_NAME, kClientName,
          PW_KEY_NODE_DESCRIPTION, kStreamName, PW_KEY_APP_NAME, kClientName,
          PW_KEY_NODE_LATENCY, announcement_resident::kPipeWireLatency,
          PW_KEY_TARGET_OBJECT, kSinkName, nullptr)));
  if (stream_ == nullptr) {
    *error = -errno;
    return false;
  }
  static const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &PipeWireOutput::OnStateChanged;
    events.process = &PipeWireOutput::OnProcess;
    return events;
  }();
  pw_stream_add_listener(stream_.get(), &stream_listener_, &kStreamEvents,
                         this);

  // The format pod is built in this buffer and read only during pw_stream_connect.
  std::uint8_t pod[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, pod, sizeof pod);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16_LE;
  info.rate = kFrameRate;
  info.channels = announcement_resident::kChannels;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  // Only one format is offered: s16le, 48000 Hz, two channels placed front left and front right.
  const spa_pod* params[] = {
      spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  // AUTOCONNECT lets the session manager link the stream, MAP_BUFFERS maps buffer memory into
  // data.data, and RT_PROCESS runs OnProcess on the data thread.
  const int res = pw_stream_connect(
      stream_.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                   PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_RT_PROCESS),
      params, 1);
  if (res < 0) {
    *error = res;
    return false;
  }
  return true;
}

bool PipeWireOutput::Before(std::int64_t deadline_ns, int* error) {
  if (NowNs() < deadline_ns) return true;
  *error = -ETIMEDOUT;
  return false;
}

bool PipeWireOutput::Failed(int* error) const {
  if (failed_ == 0) return false;
  *error = failed_;
  return true;
}

bool PipeWireOutput::Iterate(std::int64_t deadline_ns, int* error) {
  // The timer is armed at an absolute moment, so a blocking iterate returns by the deadline
  // through OnTimer. A negative deadline disarms the timer, and the iterate waits for any event.
  if (deadline_ns >= 0) {
    timespec at{};
    at.tv_sec = deadline_ns / 1'000'000'000;
    at.tv_nsec = deadline_ns % 1'000'000'000;
    pw_loop_update_timer(loop_.get(), timer_.get(), &at, nullptr, true);
  } else {
    pw_loop_update_timer(loop_.get(), timer_.get(), nullptr, nullptr, false);
  }
  const int res = pw_loop_iterate(loop_.get(), -1);
  // An interrupted wait is not a failure; the caller simply iterates again.
  if (res < 0 && res != -EINTR) {
    *error = res;
    return false;
  }
  return !Failed(error);
}

// Drains the eventfd counter so it stops being readable; returning from the iterate is the wake
// itself.
void PipeWireOutput::OnData(void*, int fd, std::uint32_t) {
  std::uint64_t count = 0;
  static_cast<void>(read(fd, &count, sizeof count));
}

// The timer and the wake fd only need to end pw_loop_iterate, so their callbacks do nothing.
void PipeWireOutput::OnTimer(void*, std::uint64_t) {}

void PipeWireOutput::OnWake(void*, int, std::uint32_t) {}

void PipeWireOutput::OnCoreDone(void* self, std::uint32_t id, int seq) {
  auto* output = static_cast<PipeWireOutput*>(self);
  if (id == PW_ID_CORE && seq == output->sync_seq_) output->synced_ = true;
}

void PipeWireOutput::OnCoreError(void* self, std::uint32_t id, int, int res,
                                 const char*) {
  auto* output = static_cast<PipeWireOutput*>(self);
  // Errors about other objects come back through the stream's state.
  if (id == PW_ID_CORE && output->failed_ == 0) {
    // Only the first core error is kept, and a non-negative code becomes -EPIPE.
    output->failed_ = res < 0 ? res : -EPIPE;
  }
}

void PipeWireOutput::OnGlobal(void* self, std::uint32_t, std::uint32_t,
                              const char* type, std::uint32_t,
                              const spa_dict* props) {
  auto* output = static_cast<PipeWireOutput*>(self);
  if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) {
    return;
  }
  const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
  // Any node of class Audio/Sink counts, whatever its name.
  if (media_class != nullptr && std::strcmp(media_class, "Audio/Sink") == 0) {
    output->has_sink_ = true;
  }
}

void PipeWireOutput::OnStateChanged(void* self, pw_stream_state,
                                    pw_stream_state state, const char* error) {
  auto* output = static_cast<PipeWireOutput*>(self);
  switch (state) {
    case PW_STREAM_STATE_STREAMING:
      output->streaming_ = true;
      break;
    case PW_STREAM_STATE_ERROR:
      // The first failure wins, and the stream's message is kept for ErrorText.
      if (output->failed_ == 0) {
        output->failed_ = -EIO;
        if (error != nullptr) output->error_text_ = error;
      }
      break;
    case PW_STREAM_STATE_UNCONNECTED:
      // A disconnected stream counts as a broken pipe unless a failure is already recorded.
      if (output->failed_ == 0) output->failed_ = -EPIPE;
      break;
    default:
      break;
  }
}

void PipeWireOutput::OnProcess(void* self) {
  auto* output = static_cast<PipeWireOutput*>(self);
  pw_buffer* buffer = pw_stream_dequeue_buffer(output->stream_.get());
  // With no free buffer the cycle is skipped; with unmapped memory the buffer goes back unfilled.
  if (buffer == nullptr) return;
  spa_data& data = buffer->buffer->datas[0];
  if (data.data == nullptr) {
    pw_stream_queue_buffer(output->stream_.get(), buffer);
    return;
  }
  // Capped by what the graph requested: maxsize 8192 gives 2048 frames, and a request of 256 cuts
  // that to 256.
  std::uint64_t frames = data.maxsize / kFrameBytes;
  if (buffer->requested != 0) frames = std::min(frames, buffer->requested);

  // The graph hands this cycle's audio on at the end of the cycle, and the
  // sink plays it `delay` later; the resampler, if any, holds `buffered`.
  pw_time time{};
  pw_stream_get_time_n(output->stream_.get(), &time, sizeof time);
  // Falls back to the monotonic clock when the stream reports no time yet.
  const std::int64_t now = time.now > 0 ? time.now : NowNs();
  // Frames held by a resampler plus the graph's delay in rate units: a delay of 1024 at rate
  // 1/48000 adds 21,333,333 ns.
  std::int64_t latency = FramesToNs(time.buffered, kFrameRate);
  if (time.delay > 0 && time.rate.denom != 0) {
    latency += static_cast<std::int64_t>(
        static_cast<std::uint64_t>(time.delay) * time.rate.num * 1'000'000'000 /
        time.rate.denom);
  }
  const bool low =
      output->graph_.Cycle(static_cast<std::int16_t*>(data.data),
                           static_cast<std::int64_t>(frames), now, latency);
  data.chunk->offset = 0;
  data.chunk->stride = kFrameBytes;
  // The chunk covers exactly the frames that Cycle filled.
  data.chunk->size = static_cast<std::uint32_t>(frames * kFrameBytes);
  pw_stream_queue_buffer(output->stream_.get(), buffer);
  if (low) {
    const std::uint64_t one = 1;
    // Wakes the loop thread, where OnData drains the counter and Wait returns.
    static_cast<void>(write(output->data_fd_.fd, &one, sizeof one));
  }
}

bool PipeWireOutput::Wait(int wake_fd, std::uint64_t deadline_usec,
                          int* error) {
  // A different wake fd replaces the old source, so only the latest fd is watched.
  if (wake_fd != wake_fd_) {
    wake_source_.reset();
    wake_source_ = AddIo(wake_fd, &PipeWireOutput::OnWake);
    wake_fd_ = wake_fd;
  }
  if (Failed(error)) return false;
  // The earlier of the pending timing and the caller's deadline; a deadline_usec of 0 means no
  // deadline, and -1 from TimingDue means no timing.
  std::int64_t due = graph_.TimingDue();
  if (deadline_usec != 0) {
    const auto deadline = static_cast<std::int64_t>(deadline_usec) * 1000;
    if (due < 0 || deadline < due) due = deadline;
  }
  // Already due, for example a splice with due 0: one non-blocking pass handles pending events, so
  // the caller can take the timing without sleeping.
  if (due >= 0 && due <= NowNs()) {
    const int res = pw_loop_iterate(loop_.get(), 0);
    if (res < 0 && res != -EINTR) {
      *error = res;
      return false;
    }
    return !Failed(error);
  }
  return Iterate(due, error);
}

std::size_t PipeWireOutput::Writable() {
  // Nothing is writable once the stream has failed.
  if (failed_ != 0) return 0;
  return graph_.Writable();
}

bool PipeWireOutput::Write(const void* data, std::size_t bytes, int* error) {
  if (Failed(error)) return false;
  if (graph_.Write(data, bytes)) return true;
  *error = -ENOSPC;
  return false;
}

bool PipeWireOutput::Start(const void* data, std::size_t bytes, int* error) {
  if (Failed(error)) return false;
  if (graph_.Start(data, bytes)) return true;
  *error = -ENOSPC;
  return false;
}

bool PipeWireOutput::Splice(std::size_t frame, const void* data,
                            std::size_t bytes, int* error) {
  if (Failed(error)) return false;
  if (graph_.Splice(frame, data, bytes)) return true;
  *error = -ENOSPC;
  return false;
}

void PipeWireOutput::RequestTiming(std::uint64_t after_usec) {
  // after_usec counts from now on the monotonic clock.
  graph_.RequestTiming(NowNs(), after_usec);
}

void PipeWireOutput::RequestSplice() { graph_.RequestSplice(); }

resident::TimingStatus PipeWireOutput::TakeTiming(resident::ClipTiming* timing,
                                                  int* error) {
  // A failure is reported before any pending or fresh timing.
  if (Failed(error)) return resident::TimingStatus::kFailed;
  return graph_.TakeTiming(NowNs(), timing) ? resident::TimingStatus::kFresh
                                            : resident::TimingStatus::kPending;
}

std::uint64_t PipeWireOutput::NowUsec() {
  return static_cast<std::uint64_t>(NowNs() / 1000);
}

const char* PipeWireOutput::ErrorText(int error) const {
  // The stream's own message is used only for the code it was stored with; any other code gets
  // spa_strerror's text.
  if (error == failed_ && !error_text_.empty()) return error_text_.c_str();
  return spa_strerror(error);
}
