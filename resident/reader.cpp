#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "resident/protocol.h"
#include "resident/state.h"

namespace resident {
namespace {

// Reads exactly `size` bytes, asking again for whatever is still missing. A
// read that delivers nothing (end of input or an error) fails the whole read.
bool ReadFull(std::FILE* in, void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t got = 0;
  while (got < size) {
    std::size_t n = std::fread(bytes + got, 1, size - got, in);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

// Reads a Load payload straight into a fresh sample buffer, the one that will
// become the state's pcm. Empty on end of input or allocation failure.
std::vector<std::int16_t> ReadClip(std::FILE* in, std::uint32_t length) {
  std::vector<std::int16_t> samples;
  try {
    samples.resize(length / sizeof(std::int16_t));
  } catch (const std::bad_alloc&) {
    return {};
  }
  if (!ReadFull(in, samples.data(), length)) return {};
  if constexpr (std::endian::native == std::endian::big) {
    for (auto& s : samples) {
      auto u = static_cast<std::uint16_t>(s);
      s = static_cast<std::int16_t>((u >> 8) | (u << 8));
    }
  }
  return samples;
}

void ApplyLoad(State& state, std::FILE* out, std::uint32_t id,
               std::vector<std::int16_t>& clip) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.active_id != 0) {
    WriteEvent(out, "busy", id, 0);
    return;  // the caller frees the refused clip after the unlock
  }
  state.loaded_id = id;
  state.pcm.swap(clip);  // the caller frees the old clip after the unlock
  WriteEvent(out, "loaded", id, state.pcm.size() / 2);
}

void ApplyPlay(State& state, std::FILE* out, std::uint32_t id) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.active_id != 0 || state.loaded_id != id || state.pcm.empty()) {
    WriteEvent(out, "invalid", id, 0);
    return;
  }
  state.active_id = id;
  state.position = 0;
  state.fade_out = false;
}

void ApplyStop(State& state, std::uint32_t id) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (id == state.active_id) state.fade_out = true;
}

// Reads and applies one frame. False when the channel ends.
bool ReadFrame(std::FILE* in, std::FILE* out, State& state) {
  unsigned char bytes[kHeaderBytes];
  if (!ReadFull(in, bytes, sizeof bytes)) return false;
  const Header header = DecodeHeader(bytes);
  switch (Classify(header)) {
    case Command::kLoad: {
      std::vector<std::int16_t> clip = ReadClip(in, header.length);
      if (clip.empty()) return false;
      ApplyLoad(state, out, header.id, clip);
      return true;
    }
    case Command::kPlay:
      ApplyPlay(state, out, header.id);
      return true;
    case Command::kStop:
      ApplyStop(state, header.id);
      return true;
    case Command::kQuit:
    case Command::kMalformed:
      return false;
  }
  return false;
}

}  // namespace

void ReadCommands(std::FILE* in, std::FILE* out, State& state) {
  while (ReadFrame(in, out, state)) {
  }
  state.quit = true;
}

void Commands(std::shared_ptr<State> state, std::FILE* in, std::FILE* out) {
  ReadCommands(in, out, *state);
}

}  // namespace resident
