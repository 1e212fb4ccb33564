#include "resident/reader.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "resident/events.h"
#include "resident/prefault.h"
#include "resident/protocol.h"
#include "resident/state.h"

namespace resident {
namespace {

// Reads exactly `size` bytes, asking again for whatever is still missing. A
// read that delivers nothing (end of input or an error) fails the whole read.
// The reader is its stream's only user, so it takes no stream lock: the
// process's exit, which may lock every stream to flush it, never waits on a
// read the host may never answer.
bool ReadFull(std::FILE* in, void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t got = 0;
  while (got < size) {
    std::size_t n = fread_unlocked(bytes + got, 1, size - got, in);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

// Storage for a Load of `samples` samples, zero-filled. After a completion the
// state is empty but keeps its storage's capacity; that storage is taken when
// nothing is loaded or playing (only this thread loads or starts a clip, so
// the state stays empty until the Load is applied). A loaded clip is never
// taken: a cut-off Load leaves it as it was. Otherwise, or when the kept
// storage is too small, fresh storage faulted in at once. So at most two
// clips' storage exist: the state's and the one being read.
std::vector<std::int16_t> ClipStorage(State& state, std::size_t samples) {
  std::vector<std::int16_t> storage = state.TakeStorage();
  if (storage.capacity() < samples) {
    storage = {};  // too small: let it go before taking more
    storage.reserve(samples);
    Prefault(storage.data(), samples * sizeof(std::int16_t));
  }
  storage.resize(samples);
  return storage;
}

// Reads a Load payload straight into the sample buffer that will become the
// state's pcm. Empty on end of input or allocation failure.
std::vector<std::int16_t> ReadClip(std::FILE* in, State& state,
                                   std::uint32_t length) {
  std::vector<std::int16_t> samples;
  try {
    samples = ClipStorage(state, length / sizeof(std::int16_t));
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

// Reads and applies one frame. False when the channel ends.
// A frame that may be answered waits first for room among the waiting
// lines: a host that reads no events stops being read itself.
bool ReadFrame(std::FILE* in, EventQueue& events, State& state) {
  unsigned char bytes[kHeaderBytes];
  if (!ReadFull(in, bytes, sizeof bytes)) return false;
  const Header header = DecodeHeader(bytes);
  switch (Classify(header)) {
    case Command::kLoad: {
      std::vector<std::int16_t> clip = ReadClip(in, state, header.length);
      if (clip.empty() || !events.WaitForRoom()) return false;
      state.Load(header.id, clip, events);
      return true;  // `clip`, refused or replaced, is freed here
    }
    case Command::kPlay:
      if (!events.WaitForRoom()) return false;
      state.Play(header.id, events);
      return true;
    case Command::kStop:
      state.Stop(header.id);
      return true;
    case Command::kQuit:
    case Command::kMalformed:
      return false;
  }
  return false;
}

}  // namespace

void ReadCommands(std::FILE* in, EventQueue& events, State& state) {
  while (ReadFrame(in, events, state)) {
  }
  state.quit = true;
  state.wakeup.Notify();
}

void Commands(std::shared_ptr<State> state, std::shared_ptr<EventQueue> events,
              std::FILE* in) {
  ReadCommands(in, *events, *state);
}

}  // namespace resident
