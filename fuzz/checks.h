#ifndef FUZZ_CHECKS_H_
#define FUZZ_CHECKS_H_

// What the fuzz targets check after every frame: the event lines written so
// far, and the shared state against the invariants it must keep and against
// the host's model of it. A failed check prints what broke and aborts, which
// libFuzzer reports as a crash with the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "fuzz/frame_model.h"
#include "resident/events.h"
#include "resident/state.h"

namespace fuzz {

[[noreturn]] inline void Fail(const char* check, const std::string& detail) {
  std::fprintf(stderr, "fuzz check failed: %s\n  %s\n", check, detail.c_str());
  std::abort();
}

// The detail is built only when the check fails.
#define FUZZ_CHECK(condition, detail)   \
  do {                                  \
    if (!(condition)) {                 \
      ::fuzz::Fail(#condition, detail); \
    }                                   \
  } while (false)

// An unsigned decimal without leading zeros that fits in `max`.
inline bool Decimal(std::string_view& text, unsigned long long max) {
  std::size_t n = 0;
  unsigned long long value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    const auto digit = static_cast<unsigned>(text[n] - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
    ++n;
  }
  if (n == 0 || (n > 1 && text[0] == '0')) return false;
  text.remove_prefix(n);
  return true;
}

inline bool Skip(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// One line, without its newline, exactly as {"event":"..","id":N,"frames":N}
// with a known event name, a 32-bit id and a size_t frame count.
inline bool WellFormedEvent(std::string_view line) {
  if (!Skip(line, "{\"event\":\"")) return false;
  bool named = false;
  for (std::string_view name :
       {"ready", "loaded", "busy", "invalid", "completed"}) {
    if (Skip(line, name)) {
      named = true;
      break;
    }
  }
  return named && Skip(line, "\",\"id\":") && Decimal(line, 0xffffffffull) &&
         Skip(line, ",\"frames\":") && Decimal(line, SIZE_MAX) && line == "}";
}

// The program's event lines as they are queued, read back as they come.
class EventLog {
 public:
  resident::EventQueue& queue() { return queue_; }

  // Checks that the lines queued since the last call are `expected` and
  // that they are whole, well-formed lines.
  void Expect(const std::string& expected) {
    const std::string fresh = Take();
    FUZZ_CHECK(fresh == expected,
               "events: got \"" + fresh + "\", want \"" + expected + "\"");
  }

  // The lines queued since the last call, checked to be whole, well-formed
  // lines.
  std::string Take() {
    const std::string fresh = queue_.TakeAll();
    std::string_view rest = fresh;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      FUZZ_CHECK(end != std::string_view::npos,
                 "unterminated event line: " + std::string(rest));
      FUZZ_CHECK(WellFormedEvent(rest.substr(0, end)),
                 "malformed event line: " + std::string(rest.substr(0, end)));
      rest.remove_prefix(end + 1);
    }
    return fresh;
  }

 private:
  resident::EventQueue queue_;
};

// Checks the shared state between frames: its invariants, then that it
// holds what the model says. Fails rather than waits if the mutex is held:
// nobody may hold it while the reader reads or the loop writes audio.
inline void CheckState(resident::State& shared, const ReaderModel& model) {
  resident::Playback state;
  FUZZ_CHECK(shared.TryCopy(&state),
             "the state's mutex is held between frames");
  const std::size_t frames = state.pcm.size() / 2;
  if (state.active_id != 0) {
    FUZZ_CHECK(state.active_id == state.loaded_id,
               "active id " + std::to_string(state.active_id) +
                   " differs from loaded id " +
                   std::to_string(state.loaded_id));
    FUZZ_CHECK(!state.pcm.empty(), "a clip is active with no samples");
    FUZZ_CHECK(state.position <= frames,
               "position " + std::to_string(state.position) + " beyond " +
                   std::to_string(frames) + " frames");
  }
  FUZZ_CHECK(state.pcm.size() % 2 == 0, "odd sample count");
  FUZZ_CHECK(state.loaded_id == model.loaded_id,
             "loaded id " + std::to_string(state.loaded_id) + ", want " +
                 std::to_string(model.loaded_id));
  FUZZ_CHECK(state.active_id == model.active_id,
             "active id " + std::to_string(state.active_id) + ", want " +
                 std::to_string(model.active_id));
  FUZZ_CHECK(frames == model.clip_frames,
             "clip of " + std::to_string(frames) + " frames, want " +
                 std::to_string(model.clip_frames));
  for (std::size_t i = 0; i < state.pcm.size(); ++i) {
    FUZZ_CHECK(state.pcm[i] == Le16(model.clip + 2 * i),
               "sample " + std::to_string(i) + " differs from the payload");
  }
  if (state.active_id != 0) {
    FUZZ_CHECK(state.position == model.position,
               "position " + std::to_string(state.position) + ", want " +
                   std::to_string(model.position));
    FUZZ_CHECK(state.fade_out == model.fade_out, "fade_out differs");
  }
}

}  // namespace fuzz

#endif  // FUZZ_CHECKS_H_
