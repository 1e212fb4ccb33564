// Feeds arbitrary bytes to the command reader as its standard input. The
// bytes reach it through a stream that hands them out one frame at a time,
// so each time the reader asks for the next frame's header the frame before
// it can be checked: the shared state keeps its invariants and matches the
// host's model, and the event lines are exactly the expected, well-formed
// ones. Also checks that nothing after a Quit or a malformed header is read.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/checks.h"
#include "fuzz/frame_model.h"
#include "resident/protocol.h"
#include "resident/reader.h"
#include "resident/state.h"

namespace {

struct Session {
  Session(const std::uint8_t* input, std::size_t input_size)
      : data(input), size(input_size) {}

  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;       // bytes handed to the reader so far
  std::size_t boundary = 0;  // end of the frame being read
  std::optional<fuzz::Frame> reading;
  resident::State state;
  fuzz::ReaderModel model;
  fuzz::EventLog events;

  // The reader has taken a whole frame and asks for more: check what it did.
  void FrameDone(const fuzz::Frame& frame) {
    FUZZ_CHECK(!frame.ends_channel(),
               "the reader asked for input after the channel had ended");
    events.Expect(model.Apply(frame));
    fuzz::CheckState(state, model);
  }

  // The stream's read function: never hands out bytes past the current
  // frame, so every frame boundary passes through here.
  ssize_t Read(char* buffer, std::size_t wanted) {
    if (pos == boundary) {
      if (reading) {
        if (!reading->complete()) return 0;  // cut short: end of input
        FrameDone(*reading);
        reading.reset();
      }
      if (pos == size) return 0;
      reading = fuzz::NextFrame(data + pos, size - pos);
      boundary = pos + reading->available;
    }
    const std::size_t n = std::min(wanted, boundary - pos);
    std::memcpy(buffer, data + pos, n);
    pos += n;
    return static_cast<ssize_t>(n);
  }
};

ssize_t ReadSession(void* cookie, char* buffer, std::size_t wanted) {
  return static_cast<Session*>(cookie)->Read(buffer, wanted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  for (std::size_t pos = 0; pos < size;) {
    const fuzz::Frame frame = fuzz::NextFrame(data + pos, size - pos);
    if (fuzz::CostlyCut(frame)) return -1;
    if (frame.ends_channel()) break;
    pos += frame.available;
  }
  Session session(data, size);
  std::FILE* in =
      fopencookie(&session, "rb", {ReadSession, nullptr, nullptr, nullptr});
  FUZZ_CHECK(in != nullptr, "fopencookie failed");

  resident::ReadCommands(in, session.events.queue(), session.state);
  std::fclose(in);

  // The frame that ended the channel: a Quit or malformed header, read in
  // full and no further, or a frame cut short by the end of input. Neither
  // changes the state or answers.
  FUZZ_CHECK(session.state.quit, "the reader returned without raising quit");
  if (session.reading) {
    FUZZ_CHECK(session.reading->ends_channel(),
               "the reader stopped inside a frame that does not end it");
    FUZZ_CHECK(session.pos == session.boundary,
               "the reader stopped before the end of the frame's header");
  } else {
    FUZZ_CHECK(session.pos == size, "the reader stopped between frames");
  }
  session.events.Expect("");
  fuzz::CheckState(session.state, session.model);
  return 0;
}
