// A bare native PipeWire stream with the parameters of the player's own
// (s16le, 2 channels, 48 kHz, node.latency 256/48000, real-time process
// callback where allowed, aimed at the announcement sink) that hands out
// silence every graph cycle until killed: the cost of keeping such a stream
// in the graph, without any player around it. Prints "ready" on stdout once
// the graph runs it.

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "announcement-resident/stream.h"

namespace {

using announcement_resident::kChannels;
using announcement_resident::kPipeWireLatency;
using announcement_resident::kSampleRate;
using announcement_resident::kSinkName;

struct Bare {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  bool ready = false;
};

void OnProcess(void* data) {
  auto* bare = static_cast<Bare*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(bare->stream);
  if (buffer == nullptr) return;
  spa_data& d = buffer->buffer->datas[0];
  if (d.data != nullptr) {
    std::uint64_t frames = d.maxsize / 4;
    if (buffer->requested != 0 && buffer->requested < frames) {
      frames = buffer->requested;
    }
    std::memset(d.data, 0, frames * 4);
    d.chunk->offset = 0;
    d.chunk->stride = 4;
    d.chunk->size = static_cast<std::uint32_t>(frames * 4);
  }
  pw_stream_queue_buffer(bare->stream, buffer);
}

void OnStateChanged(void* data, pw_stream_state, pw_stream_state state,
                    const char* error) {
  auto* bare = static_cast<Bare*>(data);
  if (state == PW_STREAM_STATE_STREAMING && !bare->ready) {
    bare->ready = true;
    std::printf("ready\n");
    std::fflush(stdout);
  } else if (state == PW_STREAM_STATE_ERROR ||
             state == PW_STREAM_STATE_UNCONNECTED) {
    std::fprintf(stderr, "bare_pw_stream: %s\n", error ? error : "closed");
    pw_main_loop_quit(bare->loop);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The stream's own context reads this configuration: the stock one with
  // the real-time module, as the player's.
  setenv("PIPEWIRE_CONFIG_NAME", "client-rt.conf", 1);
  pw_init(&argc, &argv);
  Bare bare;
  bare.loop = pw_main_loop_new(nullptr);
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = OnStateChanged;
  events.process = OnProcess;
  bare.stream = pw_stream_new_simple(
      pw_main_loop_get_loop(bare.loop), "bare stream",
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                        "Playback", PW_KEY_MEDIA_ROLE, "Accessibility",
                        PW_KEY_NODE_LATENCY, kPipeWireLatency,
                        PW_KEY_TARGET_OBJECT, kSinkName, nullptr),
      &events, &bare);
  std::uint8_t pod[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, pod, sizeof pod);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16_LE;
  info.rate = kSampleRate;
  info.channels = kChannels;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[] = {
      spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  if (pw_stream_connect(
          bare.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                       PW_STREAM_FLAG_MAP_BUFFERS |
                                       PW_STREAM_FLAG_RT_PROCESS),
          params, 1) < 0) {
    std::fprintf(stderr, "bare_pw_stream: cannot connect\n");
    return 1;
  }
  pw_main_loop_run(bare.loop);
  pw_stream_destroy(bare.stream);
  pw_main_loop_destroy(bare.loop);
  return 1;
}
