#include "output/pulse_output.h"

#include <pulse/error.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "announcement-resident/stream.h"

namespace {

using announcement_resident::kClientName;
using announcement_resident::kSinkName;
using announcement_resident::kStreamName;
constexpr auto kFrameBytes =
    static_cast<std::int64_t>(announcement_resident::kBytesPerFrame);
constexpr auto kFrameRate =
    static_cast<std::int64_t>(announcement_resident::kSampleRate);
constexpr std::size_t kStartBytes = 3840;    // the target buffer, 20 ms
constexpr std::size_t kRequestBytes = 1920;  // what the server asks for
constexpr std::uint32_t kMaxBytes = 7680;    // 40 ms
constexpr int kSettleRequests = 3;

// A write reaches the server a fraction of a millisecond after the timing
// answer that placed it; 1 ms of margin keeps a splice clear of the read
// pointer. On pipewire-pulse the read index runs up to a 256-frame cycle
// behind, and the splice must clear two.
constexpr std::int64_t kPulseSpliceFrames = 48;
constexpr std::int64_t kPipeWireSpliceFrames = 512;
// "Played" is counted low by as much as the read index can be late.
constexpr std::int64_t kPulseHeardFrames = 48;
constexpr std::int64_t kPipeWireHeardFrames = 512;

bool Good(pa_context* context) {
  return PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
}

}  // namespace

PulseOutput::~PulseOutput() { CancelTiming(); }

bool PulseOutput::Open(int* error) {
  if (!ConnectContext(error)) return false;
  pa_operation* server = pa_context_get_server_info(
      context_.get(), &PulseOutput::OnServerInfo, this);
  if (!AwaitOperation(server, error)) return false;
  // A sink that does not exist is left for the stream to report.
  pa_operation* sink = pa_context_get_sink_info_by_name(
      context_.get(), kSinkName, &PulseOutput::OnSinkInfo, this);
  if (!AwaitOperation(sink, error)) return false;
  if (!ConnectStream(error)) return false;
  pa_stream_set_moved_callback(stream_.get(), &PulseOutput::OnMoved, this);
  // The sink's latency changes under the stream too: the remap sink's
  // master moved to another output.
  pa_context_set_subscribe_callback(context_.get(), &PulseOutput::OnSinkEvent,
                                    this);
  pa_operation* subscribe = pa_context_subscribe(
      context_.get(), PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr);
  if (subscribe != nullptr) pa_operation_unref(subscribe);
  if (!Settle(error)) return false;
  *error = 0;
  return true;
}

bool PulseOutput::ConnectContext(int* error) {
  *error = PA_ERR_INTERNAL;
  mainloop_.reset(pa_mainloop_new());
  if (!mainloop_) return false;
  context_.reset(
      pa_context_new(pa_mainloop_get_api(mainloop_.get()), kClientName));
  if (!context_) return false;
  if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) <
      0) {
    *error = pa_context_errno(context_.get());
    return false;
  }
  while (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
    if (!Iterate(error)) return false;
  }
  return true;
}

bool PulseOutput::AwaitOperation(pa_operation* operation, int* error) {
  if (operation == nullptr) {
    *error = pa_context_errno(context_.get());
    return false;
  }
  bool ok = true;
  while (ok && pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    ok = Iterate(error);
  }
  pa_operation_unref(operation);
  return ok;
}

bool PulseOutput::ConnectStream(int* error) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = kFrameRate;
  spec.channels = announcement_resident::kChannels;
  const pa_buffer_attr attr = Attributes();
  stream_.reset(pa_stream_new(context_.get(), kStreamName, &spec, nullptr));
  if (!stream_) {
    *error = pa_context_errno(context_.get());
    return false;
  }
  if (pa_stream_connect_playback(stream_.get(), kSinkName, &attr,
                                 PA_STREAM_ADJUST_LATENCY, nullptr,
                                 nullptr) < 0) {
    *error = pa_context_errno(context_.get());
    return false;
  }
  while (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
    if (!Iterate(error)) return false;
  }
  return true;
}

bool PulseOutput::Settle(int* error) {
  // A sink that can rewind may still rewind over a new stream's first
  // moments, and a clip started at the read pointer then loses its first
  // frames (about 1 ms, on a null sink). The stream counts as open once the
  // server has taken three requests' worth of silence, some 20 ms.
  std::array<char, kStartBytes> silence{};
  if (!Write(silence.data(), silence.size(), error)) return false;
  for (int taken = 0; taken < kSettleRequests; ++taken) {
    while (Writable() < kRequestBytes) {
      if (!Iterate(error)) return false;
    }
    if (!Write(silence.data(), kRequestBytes, error)) return false;
  }
  return true;
}

pa_buffer_attr PulseOutput::Attributes() const {
  pa_buffer_attr attr{};
  attr.maxlength = kMaxBytes;   // 40 ms
  attr.tlength = kStartBytes;   // 20 ms: two blocks
  attr.prebuf = 0;              // start at once, never wait for a full buffer
  attr.minreq = kRequestBytes;  // 10 ms: one block
  attr.fragsize = static_cast<std::uint32_t>(-1);  // the server's choice
  // A sink with a fixed latency (a network sink, or a remap sink in front
  // of one) cannot take audio back and takes it in large pieces, up to
  // its latency's worth at once. The queue holds that latency and two
  // blocks, as the server sizes the target for such a sink: with 40 ms, a
  // piece larger than what is queued runs the stream dry and drops the
  // frames written after it. A clip still starts at the read pointer.
  const auto fixed = static_cast<std::uint32_t>(
      fixed_latency_usec_ * kFrameRate / 1'000'000 * kFrameBytes +
      2 * kRequestBytes);
  if (fixed_latency_usec_ != 0 && fixed > kMaxBytes) {
    attr.maxlength = fixed;
    attr.tlength = fixed;
  }
  return attr;
}

void PulseOutput::OnSinkInfo(pa_context*, const pa_sink_info* info, int eol,
                             void* self) {
  if (eol != 0 || info == nullptr) return;
  auto* output = static_cast<PulseOutput*>(self);
  output->fixed_latency_usec_ = (info->flags & PA_SINK_DYNAMIC_LATENCY) != 0
                                    ? 0
                                    : info->configured_latency;
  // What such a sink has taken is gone for good, even the part it has not
  // played: a fade goes beyond the largest piece it may take at once.
  const auto fixed_frames = static_cast<std::int64_t>(
      output->fixed_latency_usec_ * kFrameRate / 1'000'000);
  output->splice_margin_ =
      std::max(output->base_splice_margin_, fixed_frames / 2);
}

void PulseOutput::OnMoved(pa_stream* stream, void* self) {
  auto* output = static_cast<PulseOutput*>(self);
  pa_operation* op = pa_context_get_sink_info_by_index(
      output->context_.get(), pa_stream_get_device_index(stream),
      &PulseOutput::OnMovedSinkInfo, self);
  if (op != nullptr) pa_operation_unref(op);
}

void PulseOutput::OnSinkEvent(pa_context* context,
                              pa_subscription_event_type_t type,
                              std::uint32_t index, void* self) {
  auto* output = static_cast<PulseOutput*>(self);
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) !=
          PA_SUBSCRIPTION_EVENT_CHANGE ||
      index != pa_stream_get_device_index(output->stream_.get())) {
    return;
  }
  pa_operation* op = pa_context_get_sink_info_by_index(
      context, index, &PulseOutput::OnChangedSinkInfo, self);
  if (op != nullptr) pa_operation_unref(op);
}

void PulseOutput::OnChangedSinkInfo(pa_context* context,
                                    const pa_sink_info* info, int eol,
                                    void* self) {
  if (eol != 0 || info == nullptr) return;
  auto* output = static_cast<PulseOutput*>(self);
  const pa_usec_t before = output->fixed_latency_usec_;
  OnSinkInfo(context, info, eol, self);
  if (output->fixed_latency_usec_ != before) output->Refit();
}

void PulseOutput::OnMovedSinkInfo(pa_context* context, const pa_sink_info* info,
                                  int eol, void* self) {
  if (eol != 0 || info == nullptr) return;
  OnSinkInfo(context, info, eol, self);
  // The server has sized the stream for the new sink from the first
  // request, which was meant for the old one.
  static_cast<PulseOutput*>(self)->Refit();
}

void PulseOutput::Refit() {
  const pa_buffer_attr attr = Attributes();
  pa_operation* op =
      pa_stream_set_buffer_attr(stream_.get(), &attr, nullptr, nullptr);
  if (op != nullptr) pa_operation_unref(op);
}

void PulseOutput::OnServerInfo(pa_context*, const pa_server_info* info,
                               void* self) {
  auto* output = static_cast<PulseOutput*>(self);
  const bool pipewire = info != nullptr && info->server_name != nullptr &&
                        std::strstr(info->server_name, "PipeWire") != nullptr;
  output->base_splice_margin_ =
      pipewire ? kPipeWireSpliceFrames : kPulseSpliceFrames;
  output->splice_margin_ = output->base_splice_margin_;
  output->heard_margin_ = pipewire ? kPipeWireHeardFrames : kPulseHeardFrames;
}

bool PulseOutput::Iterate(int* error, std::uint64_t deadline_usec) {
  int timeout = -1;  // microseconds
  if (deadline_usec != 0) {
    const pa_usec_t now = pa_rtclock_now();
    timeout = deadline_usec <= now ? 0
                                   : static_cast<int>(std::min<std::uint64_t>(
                                         deadline_usec - now, 1'000'000'000));
  }
  if (pa_mainloop_prepare(mainloop_.get(), timeout) < 0 ||
      pa_mainloop_poll(mainloop_.get()) < 0 ||
      pa_mainloop_dispatch(mainloop_.get()) < 0 || !Good(context_.get()) ||
      (stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get())))) {
    *error = pa_context_errno(context_.get());
    if (*error == 0) *error = PA_ERR_CONNECTIONTERMINATED;
    return false;
  }
  return true;
}

bool PulseOutput::Wait(int wake_fd, std::uint64_t deadline_usec, int* error) {
  if (wake_fd != wake_fd_) {
    pa_mainloop_api* api = pa_mainloop_get_api(mainloop_.get());
    if (wake_event_ != nullptr) api->io_free(wake_event_);
    wake_event_ = api->io_new(api, wake_fd, PA_IO_EVENT_INPUT,
                              &PulseOutput::OnWake, this);
    wake_fd_ = wake_fd;
  }
  return Iterate(error, deadline_usec);
}

std::uint64_t PulseOutput::NowUsec() { return pa_rtclock_now(); }

std::size_t PulseOutput::Writable() {
  const std::size_t n = pa_stream_writable_size(stream_.get());
  return n == static_cast<std::size_t>(-1) ? 0 : n;
}

bool PulseOutput::Put(const void* data, std::size_t bytes, std::int64_t offset,
                      pa_seek_mode_t seek, int* error) {
  if (pa_stream_write(stream_.get(), data, bytes, nullptr, offset, seek) < 0) {
    *error = pa_context_errno(context_.get());
    return false;
  }
  return true;
}

bool PulseOutput::Write(const void* data, std::size_t bytes, int* error) {
  if (!Put(data, bytes, 0, PA_SEEK_RELATIVE, error)) return false;
  clip_written_ += static_cast<std::int64_t>(bytes);
  return true;
}

bool PulseOutput::Start(const void* data, std::size_t bytes, int* error) {
  // Whatever was asked about the clip before is about another one.
  CancelTiming();
  timing_wanted_ = false;
  timing_status_ = resident::TimingStatus::kPending;
  if (!Put(data, bytes, 0, PA_SEEK_RELATIVE_ON_READ, error)) return false;
  clip_written_ = static_cast<std::int64_t>(bytes);
  clip_start_known_ = false;
  AskTiming();  // where the server put it
  return true;
}

bool PulseOutput::Splice(std::size_t frame, const void* data, std::size_t bytes,
                         int* error) {
  const std::int64_t at = static_cast<std::int64_t>(frame) * kFrameBytes;
  if (!Put(data, bytes, at - clip_written_, PA_SEEK_RELATIVE, error)) {
    return false;
  }
  clip_written_ = at + static_cast<std::int64_t>(bytes);
  return true;
}

void PulseOutput::RequestTiming(std::uint64_t after_usec) {
  CancelTiming();
  timing_wanted_ = true;
  timing_status_ = resident::TimingStatus::kPending;
  if (after_usec == 0) {
    AskTiming();
    return;
  }
  timing_timer_ =
      pa_context_rttime_new(context_.get(), pa_rtclock_now() + after_usec,
                            &PulseOutput::OnTimer, this);
  if (timing_timer_ == nullptr) {  // the timing would never come
    timing_error_ = PA_ERR_INTERNAL;
    timing_status_ = resident::TimingStatus::kFailed;
  }
}

resident::TimingStatus PulseOutput::TakeTiming(resident::ClipTiming* timing,
                                               int* error) {
  const resident::TimingStatus status = timing_status_;
  if (status == resident::TimingStatus::kFresh) {
    *timing = timing_;
    timing_status_ = resident::TimingStatus::kPending;
  } else if (status == resident::TimingStatus::kFailed) {
    *error = timing_error_;
  }
  return status;
}

void PulseOutput::CancelTiming() {
  if (timing_timer_ != nullptr) {
    pa_mainloop_api* api = pa_mainloop_get_api(mainloop_.get());
    api->time_free(timing_timer_);
    timing_timer_ = nullptr;
  }
  if (timing_op_ != nullptr) {
    pa_operation_cancel(timing_op_);
    pa_operation_unref(timing_op_);
    timing_op_ = nullptr;
  }
}

void PulseOutput::AskTiming() {
  if (timing_op_ != nullptr) {
    pa_operation_cancel(timing_op_);
    pa_operation_unref(timing_op_);
  }
  timing_op_ =
      pa_stream_update_timing_info(stream_.get(), &PulseOutput::OnTiming, this);
  if (timing_op_ == nullptr) {
    timing_error_ = pa_context_errno(context_.get());
    timing_status_ = resident::TimingStatus::kFailed;
  }
}

void PulseOutput::OnTimer(pa_mainloop_api* api, pa_time_event* event,
                          const struct timeval*, void* self) {
  auto* output = static_cast<PulseOutput*>(self);
  api->time_free(event);
  output->timing_timer_ = nullptr;
  output->AskTiming();
}

void PulseOutput::OnTiming(pa_stream* stream, int success, void* self) {
  auto* output = static_cast<PulseOutput*>(self);
  pa_operation_unref(output->timing_op_);
  output->timing_op_ = nullptr;
  const pa_timing_info* info =
      success ? pa_stream_get_timing_info(stream) : nullptr;
  if (info == nullptr) {
    output->timing_error_ = pa_context_errno(output->context_.get());
    output->timing_status_ = resident::TimingStatus::kFailed;
    return;
  }
  if (info->write_index_corrupt || info->read_index_corrupt) {
    output->AskTiming();  // a write at the read pointer crossed the answer
    return;
  }
  // libpulse has added the writes made since the question to write_index,
  // so the clip's own bytes lead back to its frame 0.
  if (!output->clip_start_known_) {
    output->clip_start_ = info->write_index - output->clip_written_;
    output->clip_start_known_ = true;
  }
  if (!output->timing_wanted_) return;
  const std::int64_t read =
      (info->read_index - output->clip_start_) / kFrameBytes;
  const auto sink_frames = static_cast<std::int64_t>(
      (info->sink_usec * kFrameRate + 999'999) / 1'000'000);
  // The read index is as of the server's answer; by the time a splice
  // placed from it arrives, the server has read on for the answer's trip
  // back and the write's trip there. On a busy machine those trips alone
  // can outgrow the 1 ms margin, and a fade placed behind the read index
  // loses its head. A sink that takes fixed pieces has a margin of half
  // its latency, far beyond the trips, and its splice stays on the piece
  // boundary it falls on.
  const auto trips_frames = static_cast<std::int64_t>(
      (2 * info->transport_usec * kFrameRate + 999'999) / 1'000'000);
  const std::int64_t margin = std::max(
      output->splice_margin_, output->base_splice_margin_ + trips_frames);
  output->timing_ = resident::ClipTiming{
      read, read + margin, read - sink_frames - output->heard_margin_,
      pa_rtclock_now(), info->sink_usec};
  output->timing_wanted_ = false;
  output->timing_status_ = resident::TimingStatus::kFresh;
}

const char* PulseOutput::ErrorText(int error) const {
  return pa_strerror(error);
}
