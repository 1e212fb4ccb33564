#ifndef FUZZ_FRAME_MODEL_H_
#define FUZZ_FRAME_MODEL_H_

// What a host expects of the command reader, written apart from the reader
// itself: where a byte stream splits into frames, which frames end the
// channel, and what each of the others does to the shared state and to the
// event lines. The fuzz targets hold the program to this, frame by frame.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "announcement-resident/protocol.h"
#include "resident/test_util.h"

namespace fuzz {

// The wire's sizes, and event lines written as the tests expect them.
using announcement_resident::kHeaderBytes;
using announcement_resident::kMaxLoadBytes;
using resident::test::EventLine;

inline std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) |
         static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::int16_t Le16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(
      static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8));
}

// kEnd is a Quit or a malformed frame: either ends the channel once its
// header has been read, and nothing after the header is read.
enum class Kind { kLoad, kPlay, kStop, kEnd };

// The frame at the front of a byte stream.
struct Frame {
  const std::uint8_t* start = nullptr;
  Kind kind = Kind::kEnd;
  std::uint32_t id = 0;
  const std::uint8_t* payload = nullptr;  // a Load's PCM
  std::size_t payload_bytes = 0;
  std::size_t bytes = kHeaderBytes;  // what the reader takes: header, payload
  std::size_t available = 0;         // how many of those the stream holds

  bool complete() const { return available == bytes; }
  // The channel ends with this frame: Quit, malformed, or cut short.
  bool ends_channel() const { return kind == Kind::kEnd || !complete(); }
};

inline Frame NextFrame(const std::uint8_t* data, std::size_t size) {
  Frame f;
  f.start = data;
  if (size >= kHeaderBytes) {
    const std::uint32_t type = Le32(data + 4);
    const std::uint32_t length = Le32(data + 12);
    f.id = Le32(data + 8);
    if (std::memcmp(data, "KSTA", 4) == 0) {
      if (type == 1 && length >= 4 && length <= kMaxLoadBytes &&
          length % 4 == 0) {
        f.kind = Kind::kLoad;
        f.payload = data + kHeaderBytes;
        f.payload_bytes = length;
        f.bytes += length;
      } else if (type == 2 && length == 0) {
        f.kind = Kind::kPlay;
      } else if (type == 3 && length == 0) {
        f.kind = Kind::kStop;
      }
    }
  }
  f.available = std::min(f.bytes, size);
  return f;
}

// A Load cut short by the end of input still makes the reader allocate and
// zero its whole declared payload first: up to 64 MiB, which takes a
// sanitized run the better part of a second. Inputs that declare much more
// than they hold are skipped to keep the fuzzer fast; the seed corpus keeps
// that path covered with a short declared shortfall.
inline constexpr std::size_t kMaxShortfall = 256 << 10;

inline bool CostlyCut(const Frame& f) {
  return f.kind == Kind::kLoad && f.bytes - f.available > kMaxShortfall;
}

// The shared state as a host can infer it from what it sent and heard.
struct ReaderModel {
  std::uint32_t loaded_id = 0;
  std::uint32_t active_id = 0;
  const std::uint8_t* clip = nullptr;  // the loaded clip's PCM, in the input
  std::size_t clip_frames = 0;         // 0: nothing loaded
  std::size_t position = 0;            // meaningful while a clip is active
  bool fade_out = false;

  // Applies a complete frame that does not end the channel; returns the
  // event lines it must produce.
  std::string Apply(const Frame& f) {
    switch (f.kind) {
      case Kind::kLoad:
        if (active_id != 0) return EventLine("busy", f.id, 0);
        loaded_id = f.id;
        clip = f.payload;
        clip_frames = f.payload_bytes / 4;
        return EventLine("loaded", f.id, clip_frames);
      case Kind::kPlay:
        if (active_id != 0 || loaded_id != f.id || clip_frames == 0) {
          return EventLine("invalid", f.id, 0);
        }
        active_id = f.id;  // a clip loaded under id 0 stays idle
        position = 0;
        fade_out = false;
        return "";
      case Kind::kStop:
        if (f.id == active_id) fade_out = true;
        return "";
      case Kind::kEnd:
        break;
    }
    return "";
  }

  // The playback loop finished the active clip: it is gone.
  void Complete() {
    loaded_id = active_id = 0;
    clip = nullptr;
    clip_frames = 0;
  }
};

}  // namespace fuzz

#endif  // FUZZ_FRAME_MODEL_H_
