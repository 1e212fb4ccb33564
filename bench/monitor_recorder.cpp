// Records a PulseAudio source (by default the announcement sink's monitor)
// and writes what arrives to stdout as records, each stamped on arrival:
//
//   u64 arrival time, CLOCK_MONOTONIC nanoseconds (little-endian)
//   u32 payload bytes (whole s16le stereo frames)
//   u32 flags: 1 = a hole the server reported, payload is zeros in its place
//   payload
//
// The stream asks for fragments of about 0.5 ms. That request also sets the
// null sink's latency, so the sink renders in 0.5 ms steps and each record
// says within about half a millisecond when its audio reached the sink.
// Runs until stdout closes or a signal ends it; prints "recording" on stderr
// once the stream is connected.
//
//   monitor_recorder [SOURCE [FRAGMENT_BYTES]]

#include <pulse/pulseaudio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "announcement-resident/stream.h"

namespace {

constexpr const char* kDefaultSource = announcement_resident::kSinkMonitorName;
constexpr std::uint32_t kDefaultFragmentBytes = 96;  // 24 frames, 0.5 ms
constexpr std::uint32_t kHoleFlag = 1;

struct Recorder {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::string source;
  std::uint32_t fragment_bytes = kDefaultFragmentBytes;
  std::vector<unsigned char> out;  // records of one callback, written at once
};

std::uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(t.tv_nsec);
}

void Put(std::vector<unsigned char>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
}

bool WriteAll(const std::vector<unsigned char>& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        write(STDOUT_FILENO, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Fail(Recorder& r, const char* what) {
  std::fprintf(stderr, "monitor_recorder: %s: %s\n", what,
               pa_strerror(pa_context_errno(r.context)));
  pa_mainloop_quit(r.loop, 1);
}

void OnRead(pa_stream* stream, std::size_t /*bytes*/, void* userdata) {
  auto& r = *static_cast<Recorder*>(userdata);
  // Stamped before anything else, so the time is the arrival's.
  const std::uint64_t now = NowNs();
  r.out.clear();
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &data, &size) < 0) {
      Fail(r, "peek");
      return;
    }
    if (size == 0) break;
    Put(r.out, now, 8);
    Put(r.out, size, 4);
    Put(r.out, data ? 0 : kHoleFlag, 4);
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (bytes) {
      r.out.insert(r.out.end(), bytes, bytes + size);
    } else {
      r.out.insert(r.out.end(), size, 0);
    }
    pa_stream_drop(stream);
  }
  if (!WriteAll(r.out)) pa_mainloop_quit(r.loop, 0);  // the reader went away
}

void OnStreamState(pa_stream* stream, void* userdata) {
  auto& r = *static_cast<Recorder*>(userdata);
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      std::fprintf(stderr, "recording\n");
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      Fail(r, "record stream");
      break;
    default:
      break;
  }
}

void StartStream(Recorder& r) {
  pa_sample_spec sample{};
  sample.format = PA_SAMPLE_S16LE;
  sample.rate = announcement_resident::kSampleRate;
  sample.channels = announcement_resident::kChannels;
  r.stream = pa_stream_new(r.context, "monitor-recorder", &sample, nullptr);
  if (!r.stream) return Fail(r, "stream");
  pa_stream_set_state_callback(r.stream, OnStreamState, &r);
  pa_stream_set_read_callback(r.stream, OnRead, &r);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = r.fragment_bytes;
  if (pa_stream_connect_record(r.stream, r.source.c_str(), &attr,
                               PA_STREAM_ADJUST_LATENCY) < 0) {
    Fail(r, "connect record");
  }
}

void OnContextState(pa_context* context, void* userdata) {
  auto& r = *static_cast<Recorder*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      StartStream(r);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      Fail(r, "context");
      break;
    default:
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Recorder r;
  r.source = argc > 1 ? argv[1] : kDefaultSource;
  if (argc > 2) {
    r.fragment_bytes = static_cast<std::uint32_t>(std::atoi(argv[2]));
  }
  r.loop = pa_mainloop_new();
  r.context =
      pa_context_new(pa_mainloop_get_api(r.loop), "bench monitor recorder");
  pa_context_set_state_callback(r.context, OnContextState, &r);
  if (pa_context_connect(r.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) <
      0) {
    Fail(r, "connect");
    return 1;
  }
  int result = 1;
  pa_mainloop_run(r.loop, &result);
  if (r.stream) pa_stream_unref(r.stream);
  pa_context_disconnect(r.context);
  pa_context_unref(r.context);
  pa_mainloop_free(r.loop);
  return result;
}
