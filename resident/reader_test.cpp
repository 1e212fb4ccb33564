/*
 * Runs ReadCommands over byte streams built by test_util and checks both the event lines it queues
 * and the state it leaves behind. Most cases arrange a Playback directly, read a temporary-file
 * input to its end, and then compare EventQueue::TakeAll with a copy of the state; every run must
 * also set quit. Other tests check that sample values arrive bit for bit, that storage kept after
 * Complete is reused, how many bytes are consumed before the channel ends, and that frames split
 * across pipe writes are put back together.
 */
#include "resident/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "resident/events.h"
#include "resident/protocol.h"
#include "resident/state.h"
#include "resident/test_util.h"

namespace resident {
namespace {

using test::Bytes;
using test::Concat;
using test::CounterClip;
using test::Load;
using test::Play;
using test::Stop;

constexpr auto Event = test::EventLine;

// The fields the reader may change, as a test sets them up or expects them.
struct Fields {
  // Counts stereo frames. Arranged turns it into a CounterClip of twice as many samples, and
  // ExpectFields halves pcm.size() before comparing.
  std::size_t pcm_frames = 0;
  std::uint32_t loaded_id = 0;
  std::uint32_t active_id = 0;
  std::size_t position = 0;
  bool fade_out = false;
};

// Builds the Playback directly, so a case can start Loaded or Playing without sending any frames
// first.
Playback Arranged(const Fields& f) {
  return Playback{CounterClip(f.pcm_frames), f.loaded_id, f.active_id,
                  f.position, f.fade_out};
}

void ExpectFields(const Fields& f, State& shared) {
  const Playback state = shared.Copy();
  EXPECT_EQ(f.pcm_frames, state.pcm.size() / 2);
  EXPECT_EQ(f.loaded_id, state.loaded_id);
  EXPECT_EQ(f.active_id, state.active_id);
  EXPECT_EQ(f.position, state.position);
  EXPECT_EQ(f.fade_out, state.fade_out);
}

// A frame or a run of frames, the state it meets and what it leaves.
struct FrameCase {
  const char* name;
  Fields before;
  Bytes input;
  std::string events;
  Fields after;
};

// No input ends in a Quit, so each run stops at end of input. With "busy", the 2-frame payload is
// still read and thrown away, which is why the Stop(6) after it is parsed as a frame and sets the
// fade. Under id 0, Play(0) passes State::Play's checks, but it sets active_id to 0, which means
// idle: nothing starts and no event is queued.
const FrameCase kFrameCases[] = {
    {"load while empty",
     {},
     Load(7, CounterClip(3)),
     Event("loaded", 7, 3),
     {3, 7, 0, 0, false}},
    {"load replaces the loaded clip and its id",
     {},
     Concat(
         {Load(5, CounterClip(2)), Load(6, CounterClip(3)), Play(5), Play(6)}),
     Event("loaded", 5, 2) + Event("loaded", 6, 3) + Event("invalid", 5, 0),
     {3, 6, 6, 0, false}},
    {"load while playing is busy and its payload skipped",
     {4, 6, 6, 2, false},
     Concat({Load(9, CounterClip(2)), Stop(6)}),
     Event("busy", 9, 0),
     {4, 6, 6, 2, true}},
    {"load keeps position and fade for the next play to reset",
     {4, 0, 0, 3, true},
     Load(8, CounterClip(1)),
     Event("loaded", 8, 1),
     {1, 8, 0, 3, true}},
    {"play starts from the top without fade",
     {4, 5, 0, 3, true},
     Play(5),
     "",
     {4, 5, 5, 0, false}},
    {"play while that clip plays",
     {4, 6, 6, 1, false},
     Play(6),
     Event("invalid", 6, 0),
     {4, 6, 6, 1, false}},
    {"play of another id",
     {4, 5, 0, 0, false},
     Play(4),
     Event("invalid", 4, 0),
     {4, 5, 0, 0, false}},
    {"play with nothing loaded", {}, Play(0), Event("invalid", 0, 0), {}},
    {"play of a completed clip's id", {}, Play(7), Event("invalid", 7, 0), {}},
    {"stop for another id changes nothing",
     {4, 6, 6, 1, false},
     Stop(5),
     "",
     {4, 6, 6, 1, false}},
    {"stop of the active clip",
     {4, 6, 6, 1, false},
     Stop(6),
     "",
     {4, 6, 6, 1, true}},
    {"stop for id 0 while idle only sets the flag",
     {2, 3, 0, 0, false},
     Stop(0),
     "",
     {2, 3, 0, 0, true}},
    {"a clip under id 0 loads but never starts",
     {},
     Concat({Load(0, CounterClip(2)), Play(0)}),
     Event("loaded", 0, 2),
     {2, 0, 0, 0, false}},
};

// Each case gets a fresh State, stream and queue, so no events or storage carry over from one case
// to the next.
TEST(ReadCommands, AppliesEachFrameToTheState) {
  for (const auto& c : kFrameCases) {
    SCOPED_TRACE(c.name);
    State state(Arranged(c.before));
    std::FILE* in = test::InputOf(c.input);
    EventQueue events;
    ReadCommands(in, events, state);
    std::fclose(in);
    EXPECT_EQ(c.events, events.TakeAll());
    ExpectFields(c.after, state);
    EXPECT_TRUE(state.quit);
  }
}

// The extremes, and 258 and -258 whose two bytes differ, show that each sample is put together low
// byte first and keeps its sign.
TEST(ReadCommands, LoadsExactSamples) {
  const std::vector<std::int16_t> clip = {-32768, 32767, 0, -1, 258, -258};
  State state;
  std::FILE* in = test::InputOf(Load(1, clip));
  EventQueue events;
  ReadCommands(in, events, state);
  std::fclose(in);
  EXPECT_EQ(clip, state.Copy().pcm);
}

TEST(ReadCommands, ReusesTheStorageKeptAfterACompletion) {
  // After a completion the state is empty with its capacity kept; a Load that
  // fits goes into that storage, with no fresh pages to fault in.
  Playback playing{CounterClip(100), 3, 3, 100, false};
  // The pointer is taken before the move, and moving the vector into the State keeps its buffer.
  // Complete keeps 200 samples of capacity, and the 60-frame Load needs only 120, so ClipStorage
  // reuses that buffer.
  const std::int16_t* storage = playing.pcm.data();
  State state(std::move(playing));
  EventQueue events;
  state.Complete(events);
  std::FILE* in = test::InputOf(Load(1, CounterClip(60, 7)));
  ReadCommands(in, events, state);
  std::fclose(in);
  EXPECT_EQ(CounterClip(60, 7), state.Copy().pcm);
  state.Complete(events);  // to see where the samples went
  // The second Complete empties the state again, so TakeStorage hands back the buffer now holding
  // the loaded samples.
  EXPECT_EQ(storage, state.TakeStorage().data());
}

// In consumed, 9 means the reader stopped inside the header, and 20 is the 16 header bytes plus
// the 4 payload bytes that arrived out of the 8 announced. 16 means the channel ended right after
// a header, so the payload bytes after it are never read.
TEST(ReadCommands, EndsWithoutReadingFurther) {
  // Every frame after the end would answer "loaded" if it were read.
  const Bytes after = Load(99, CounterClip(1));
  const Bytes header = test::Header(kTypeLoad, 2, 8);
  const struct {
    const char* name;
    Bytes input;
    long consumed;  // bytes read when the channel ended
  } kCases[] = {
      {"end of input", {}, 0},
      {"inside a header", Bytes(header.begin(), header.begin() + 9), 9},
      {"inside a payload", Concat({header, Bytes(4, 0x11)}), 20},
      {"quit", Concat({test::Quit(), after}), 16},
      {"quit with a length", Concat({test::Header(kTypeQuit, 1, 8), after}),
       16},
      {"bad magic", Concat({test::Header(kTypePlay, 1, 0, 0x4154534C), after}),
       16},
      {"unknown type", Concat({test::Header(5, 1, 0), after}), 16},
      {"load of odd length", Concat({test::Header(kTypeLoad, 1, 6), after}),
       16},
      {"play with a payload",
       Concat({test::Header(kTypePlay, 1, 16), Play(1), after}), 16},
      {"stop with a payload",
       Concat({test::Header(kTypeStop, 1, 16), Stop(1), after}), 16},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    State state(Arranged({2, 4, 0, 0, false}));
    std::FILE* in = test::InputOf(c.input);
    // Unbuffered, so the position is what the reader asked for.
    std::setvbuf(in, nullptr, _IONBF, 0);
    EventQueue events;
    ReadCommands(in, events, state);
    EXPECT_EQ(c.consumed, std::ftell(in));
    std::fclose(in);
    EXPECT_EQ("", events.TakeAll());
    ExpectFields({2, 4, 0, 0, false}, state);  // a cut-off Load is dropped
    EXPECT_TRUE(state.quit);
  }
}

// 24000 frames make 96000 payload bytes, written in 4093-byte pieces. Frame and header boundaries
// therefore fall inside writes, and ReadFull has to keep asking after short pipe reads.
TEST(ReadCommands, AssemblesFramesArrivingInPieces) {
  const Bytes input = Concat({Load(7, CounterClip(24000)), Play(7)});
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::thread writer([&] {
    for (std::size_t at = 0; at < input.size(); at += 4093) {
      const std::size_t n = std::min<std::size_t>(4093, input.size() - at);
      ASSERT_EQ(static_cast<ssize_t>(n), write(fds[1], input.data() + at, n));
    }
    // Closing the write end is what gives the reader end of input after Play(7), so ReadCommands
    // returns.
    close(fds[1]);
  });
  State state;
  std::FILE* in = fdopen(fds[0], "rb");
  EventQueue events;
  ReadCommands(in, events, state);
  writer.join();
  std::fclose(in);
  EXPECT_EQ(Event("loaded", 7, 24000), events.TakeAll());
  const Playback after = state.Copy();
  EXPECT_EQ(CounterClip(24000), after.pcm);
  EXPECT_EQ(7u, after.active_id);
}

}  // namespace
}  // namespace resident
