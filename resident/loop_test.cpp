#include "resident/loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "resident/fake_graph_output.h"
#include "resident/fake_output.h"
#include "resident/test_util.h"

namespace resident {
namespace {

using Samples = std::vector<std::int16_t>;
using test::FakeOutput;

const char kNoTimingError[] =
    "TTS output latency unavailable: the sound server did not say within 2 s "
    "when the audio was played\n";

std::string Completed(std::uint32_t id) {
  return test::EventLine("completed", id, 0);
}

struct Result {
  int status;
  std::string events;
  std::string errors;
};

// A run of the loop in which the host's part is played by `host`, called on
// every Wait with the output and the number of that Wait; it may change the
// state as the reader would. Records how far the stream had been played when
// "completed" went out.
template <class Output>
struct BasicSession {
  Output output;
  State state;
  EventQueue events;
  EventQueue answers;
  test::Output err;
  std::string events_text;  // every line the loop has queued so far
  std::int64_t heard_at_completed = -1;
  std::uint32_t playing = 0;  // the id PlayClip last started
  std::function<void(BasicSession&, int wait)> host;

  Result Play() {
    output.on_wait = [this](Output& o) {
      events_text += events.TakeAll();
      if (heard_at_completed < 0 &&
          events_text.find("completed") != std::string::npos) {
        heard_at_completed = o.Heard();
      }
      if (host) host(*this, o.waits - 1);
    };
    const int status = PlayClips(output, state, events, err.stream());
    events_text += events.TakeAll();
    return {status, events_text, err.Text()};
  }

  // What the reader does for a Load and a Play of `clip` under `id`.
  // Its answers go to a queue of their own: the tests look at the loop's.
  void PlayClip(std::uint32_t id, Samples clip) {
    state.Load(id, clip, answers);
    state.Play(id, answers);
    playing = id;
  }
  void StopClip() { state.Stop(playing); }
  bool Completed() const { return heard_at_completed >= 0; }
};
using Session = BasicSession<FakeOutput>;
using GraphSession = BasicSession<test::FakeGraphOutput>;

// The clip's samples as a Stop at frame `at` leaves them: unchanged before
// it, faded over kFadeFrames from it, silent after the fade.
Samples Faded(const Samples& clip, std::size_t at) {
  Samples out = clip;
  for (std::size_t f = at; f < clip.size() / 2; ++f) {
    const double gain = FadeGain(f - at, true);
    out[2 * f] = static_cast<std::int16_t>(clip[2 * f] * gain);
    out[2 * f + 1] = static_cast<std::int16_t>(clip[2 * f + 1] * gain);
  }
  return out;
}

TEST(PlayClips, StartsAClipAtTheReadPointerAndCompletesOncePlayed) {
  const std::size_t kLengths[] = {1, 480, 960, 961, 24000};
  for (std::size_t frames : kLengths) {
    SCOPED_TRACE(frames);
    const Samples clip = test::CounterClip(frames);
    Session s;
    s.output.delay = 1500;  // the sink plays 31 ms after it reads
    std::int64_t read_at_play = -1;
    s.host = [&](Session& self, int wait) {
      if (wait == 5) {
        read_at_play = self.output.read;
        self.PlayClip(7, clip);
      }
      if (self.Completed()) self.state.quit = true;
    };

    const Result r = s.Play();

    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Completed(7), r.events);
    EXPECT_EQ("", r.errors);
    // Heard next: nothing of the silence queued before the Play is played.
    EXPECT_EQ(read_at_play, s.output.clip_start);
    const std::int64_t start = s.output.clip_start;
    const auto end = start + static_cast<std::int64_t>(frames);
    EXPECT_EQ(Samples(static_cast<std::size_t>(start) * 2, 0),
              s.output.Played(0, start));
    EXPECT_EQ(clip, s.output.Played(start, end));
    EXPECT_EQ(Samples(static_cast<std::size_t>(s.output.read - end) * 2, 0),
              s.output.Played(end, s.output.read));
    EXPECT_EQ(0, s.output.underrun_frames);
    // Not before its last frame was played, and not a whole step later.
    EXPECT_GE(s.heard_at_completed, end);
    EXPECT_LT(s.heard_at_completed, end + s.output.step);
    // The state is empty again and its clip gone.
    const Playback after = s.state.Copy();
    EXPECT_EQ(0u, after.active_id);
    EXPECT_EQ(0u, after.loaded_id);
    EXPECT_TRUE(after.pcm.empty());
  }
}

TEST(PlayClips, StopSplicesTheFadeWhereTheStreamCanStillTakeIt) {
  // Stops at the Wait numbered `stop_wait` (the clip starts at Wait 2); with
  // a step of 100 frames the stream has queued a clip block or two beyond
  // the read pointer by then, so the fade replaces queued audio.
  const struct {
    const char* name;
    std::size_t frames;
    int stop_wait;
    std::int64_t margin;
  } kCases[] = {
      {"before the first fill", 24000, 1, 48},
      {"mid-clip", 24000, 9, 48},
      {"mid-clip, wide margin", 24000, 9, 512},
      {"100 frames left after the splice", 1000 - 100 + 100, 6, 48},
      {"fade cut by the clip's end", 700, 4, 48},
      {"the clip all queued, fade spliced into it", 700, 3, 48},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Samples clip = test::CounterClip(c.frames, 1000);
    Session s;
    s.output.step = 100;
    s.output.margin = c.margin;
    s.output.delay = 700;
    std::int64_t read_at_stop = -1;
    s.host = [&](Session& self, int wait) {
      if (wait == std::min(2, c.stop_wait)) self.PlayClip(3, clip);
      if (wait == c.stop_wait) {
        read_at_stop = self.output.read;
        self.StopClip();
      }
      if (self.Completed()) self.state.quit = true;
    };

    const Result r = s.Play();

    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Completed(3), r.events);
    EXPECT_EQ(0, s.output.underrun_frames);
    EXPECT_EQ(0, s.output.lost_frames);
    const std::int64_t start = s.output.clip_start;
    // The fade starts at the first frame past the stream's read pointer and
    // margin, once the timing asked for at the Stop has come.
    const std::int64_t fade_at =
        c.stop_wait < 2 ? 0 : read_at_stop + c.margin - start;
    ASSERT_GE(fade_at, 0);
    const auto at = static_cast<std::size_t>(fade_at);
    // Everything read from the clip's start on: the clip up to the fade,
    // the fade, then silence.
    Samples expected = Faded(clip, std::min(at, c.frames));
    expected.resize(static_cast<std::size_t>(s.output.read - start) * 2, 0);
    EXPECT_EQ(expected, s.output.Played(start, s.output.read));
    const auto fade_end =
        start + static_cast<std::int64_t>(std::min(at + kFadeFrames, c.frames));
    EXPECT_GE(s.heard_at_completed, fade_end);
    EXPECT_LT(s.heard_at_completed, fade_end + s.output.step);
  }
}

TEST(PlayClips, AStopAfterTheClipWasReadChangesNothing) {
  const Samples clip = test::CounterClip(600);
  Session s;
  s.output.delay = 2000;
  s.host = [&](Session& self, int wait) {
    if (wait == 1) self.PlayClip(4, clip);
    if (wait == 6) self.StopClip();  // read, not yet played
    if (self.Completed()) self.state.quit = true;
  };
  const Result r = s.Play();
  EXPECT_EQ(Completed(4), r.events);
  const std::int64_t start = s.output.clip_start;
  EXPECT_EQ(clip, s.output.Played(start, start + 600));
  EXPECT_EQ(
      Samples(static_cast<std::size_t>(s.output.read - start - 600) * 2, 0),
      s.output.Played(start + 600, s.output.read));
}

TEST(PlayClips, OutputFailuresEndTheRunWithoutCompleted) {
  const struct {
    const char* name;
    int fail_write_at;
    int fail_wait_at;
    bool timing_fails;
    std::int64_t delay;
    const char* error;
  } kCases[] = {
      {"idle write", 1, -1, false, 0, "TTS output write: write refused\n"},
      {"start", 4, -1, false, 0, "TTS output write: write refused\n"},
      {"clip write", 5, -1, false, 0, "TTS output write: write refused\n"},
      {"wait", -1, 6, false, 0, "TTS output write: connection lost\n"},
      {"timing", -1, -1, true, 0,
       "TTS output latency unavailable: no timing\n"},
      {"more than 2 s from read to played", -1, -1, false, 96001,
       "TTS output latency unavailable: the sound server reports a latency "
       "above 2 s\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.output.fail_write_at = c.fail_write_at;
    s.output.fail_wait_at = c.fail_wait_at;
    s.output.timing_fails = c.timing_fails;
    s.output.delay = c.delay;
    s.host = [](Session& self, int wait) {
      if (wait == 2) self.PlayClip(5, test::CounterClip(1500));
    };
    const Result r = s.Play();
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.events);
    EXPECT_EQ(c.error, r.errors);
  }
}

TEST(PlayClips, AStreamThatStopsPlayingFailsTwoSecondsAfterTheClipWasDue) {
  Session s;
  s.host = [](Session& self, int wait) {
    if (wait == 1) {
      self.PlayClip(5, test::CounterClip(480));
      self.output.reading = false;  // a suspended sink
    }
  };
  const Result r = s.Play();
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.events);
  EXPECT_EQ(kNoTimingError, r.errors);
  EXPECT_GE(s.output.clock, 2 * 48000);
  EXPECT_LE(s.output.clock, 3 * 48000);
}

TEST(PlayClips, QuitEndsTheRunUnlessTheClipIsPlayingOut) {
  const struct {
    const char* name;
    int quit_wait;  // the clip, 2,000 frames, starts at Wait 1
    const char* events;
  } kCases[] = {
      {"before anything", 0, ""},
      {"while the clip is written", 2, ""},
      {"once the clip is all written", 5, "completed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.host = [&](Session& self, int wait) {
      if (wait == 1) self.PlayClip(6, test::CounterClip(2000));
      if (wait == c.quit_wait) self.state.quit = true;
    };
    const Result r = s.Play();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(*c.events ? Completed(6) : "", r.events);
    EXPECT_EQ("", r.errors);
  }
}

TEST(PlayClips, CompletesOnTimeAtAnyLatencyUpToTheLimit) {
  // `step` stands for the graph's cycle; `delay` for the latency the sink
  // reports, 0, 100 ms and the 2 s limit itself.
  for (std::int64_t step : {64, 256}) {
    for (std::int64_t delay : {0, 4800, 96000}) {
      SCOPED_TRACE(testing::Message() << step << " frames, delay " << delay);
      Session s;
      s.output.step = step;
      s.output.delay = delay;
      s.host = [](Session& self, int wait) {
        if (wait == 3) self.PlayClip(8, test::CounterClip(9600));
        if (self.Completed()) self.state.quit = true;
      };
      const Result r = s.Play();
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(Completed(8), r.events);
      EXPECT_EQ("", r.errors);
      const std::int64_t end = s.output.clip_start + 9600;
      EXPECT_GE(s.heard_at_completed, end);
      EXPECT_LE(s.heard_at_completed, end + step);
    }
  }
}

TEST(PlayClips, AnOutputThatNeverAnswersEndsTheRunWithinTheLimit) {
  // The output takes audio but never says when it was played. A quit ends
  // the run with 0; without one the run fails 2 s into the wait.
  const struct {
    const char* name;
    std::size_t frames;  // the clip starts at Wait 1
    int stop_wait;       // -1: none
    int quit_wait;       // -1: none
    int status;
    std::int64_t wait_from;  // the Wait the limit counts from
  } kCases[] = {
      {"quit while the clip is written", 24000, -1, 4, 0, 4},
      {"quit while a Stop waits for its timing", 24000, 3, 5, 0, 5},
      {"quit while the clip plays out", 480, -1, 4, 0, 4},
      {"a Stop's timing never comes", 24000, 3, -1, 1, 3},
      {"the clip's timing never comes", 480, -1, -1, 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.output.silent = true;
    std::int64_t clock_from = -1;
    s.host = [&](Session& self, int wait) {
      if (wait == 1) self.PlayClip(6, test::CounterClip(c.frames));
      if (wait == c.stop_wait) self.StopClip();
      if (wait == c.quit_wait) {
        self.state.quit = true;
        self.state.wakeup.Notify();
      }
      if (wait == c.wait_from) clock_from = self.output.clock;
    };
    const Result r = s.Play();
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ("", r.events);
    EXPECT_EQ(c.status == 0 ? "" : kNoTimingError, r.errors);
    EXPECT_LE(s.output.clock - clock_from,
              static_cast<std::int64_t>(2 * kFrameRate + kBlockFrames));
  }
}

TEST(PlayClips, APlayRightAfterACompletionStartsTheNextClip) {
  Session s;
  int completions_seen = 0;
  s.host = [&](Session& self, int wait) {
    if (wait == 1) self.PlayClip(1, test::CounterClip(500, 1));
    const std::string& text = self.events_text;
    if (text == Completed(1) && completions_seen == 0) {
      completions_seen = 1;
      self.PlayClip(2, test::CounterClip(500, 2000));
    }
    if (text == Completed(1) + Completed(2)) self.state.quit = true;
  };
  const Result r = s.Play();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Completed(1) + Completed(2), r.events);
  EXPECT_EQ(2, s.output.starts);
  const std::int64_t start = s.output.clip_start;
  EXPECT_EQ(test::CounterClip(500, 2000), s.output.Played(start, start + 500));
}

// The same loop on a stream that a graph pulls a cycle at a time.
TEST(PlayClipsOnAGraph, StartsAtTheNextCycleAndCompletesOnceHeard) {
  const struct {
    std::int64_t cycle;
    std::int64_t delay;
    std::size_t frames;
  } kCases[] = {
      {64, 0, 1},       {256, 0, 24000},   {256, 4800, 961},
      {1024, 480, 700}, {64, 90000, 5000}, {2048, 90000, 24000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "cycle " << c.cycle << ", delay " << c.delay << ", "
                 << c.frames << " frames");
    const Samples clip = test::CounterClip(c.frames);
    GraphSession s;
    s.output.cycle = c.cycle;
    s.output.delay = c.delay;
    std::int64_t sink_at_play = -1;
    s.host = [&](GraphSession& self, int wait) {
      if (wait == 5) {
        sink_at_play = self.output.Frames();
        self.PlayClip(7, clip);
      }
      if (self.Completed()) self.state.quit = true;
    };

    const Result r = s.Play();

    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Completed(7), r.events);
    EXPECT_EQ("", r.errors);
    const std::int64_t start = s.output.FirstSound();
    EXPECT_EQ(sink_at_play, start);
    const auto end = start + static_cast<std::int64_t>(c.frames);
    ASSERT_LE(end, s.output.Frames());
    EXPECT_EQ(clip, s.output.Played(start, end));
    EXPECT_EQ(Samples(static_cast<std::size_t>(s.output.Frames() - end) * 2, 0),
              s.output.Played(end, s.output.Frames()));
    // Not before its last frame was played, and within a cycle of it.
    EXPECT_GE(s.heard_at_completed, end);
    EXPECT_LE(s.heard_at_completed, end + 2 * c.cycle);
  }
}

TEST(PlayClipsOnAGraph, StopFadesFromTheFirstFrameNotYetTaken) {
  const struct {
    std::int64_t cycle;
    int stop_wait;  // the clip starts at Wait 2
    std::size_t frames;
  } kCases[] = {
      {256, 2, 24000},    // before its first cycle
      {256, 3, 24000},    // after one cycle
      {64, 40, 24000},    // mid-clip
      {1024, 30, 24000},  // mid-clip, long cycles
      {256, 5, 1000},     // fade cut by the clip's end
      {256, 9, 1000},     // the clip all taken: nothing changes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "cycle " << c.cycle << ", stop at wait " << c.stop_wait);
    const Samples clip = test::CounterClip(c.frames, 1000);
    GraphSession s;
    s.output.cycle = c.cycle;
    s.output.delay = 2400;
    std::int64_t start = -1;
    std::int64_t taken = -1;
    s.host = [&](GraphSession& self, int wait) {
      if (wait == 2) {
        start = self.output.Frames();
        self.PlayClip(3, clip);
      }
      if (wait == c.stop_wait) {
        taken = self.output.Frames() - start;
        self.StopClip();
      }
      if (self.Completed()) self.state.quit = true;
    };

    const Result r = s.Play();

    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Completed(3), r.events);
    ASSERT_GE(taken, 0);
    const auto at = std::min(static_cast<std::size_t>(taken), c.frames);
    // The clip up to what the graph had taken, the fade, then silence.
    Samples expected = Faded(clip, at);
    expected.resize(static_cast<std::size_t>(s.output.Frames() - start) * 2, 0);
    EXPECT_EQ(expected, s.output.Played(start, s.output.Frames()));
    const auto fade_end =
        start + static_cast<std::int64_t>(std::min(at + kFadeFrames, c.frames));
    EXPECT_GE(s.heard_at_completed, fade_end);
  }
}

TEST(Run, ServesTheHostFromReadyToCompleted) {
  // The host's frames are there before the run starts: "ready" still comes
  // first.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::FILE* in = fdopen(fds[0], "rb");
  const test::Bytes frames =
      test::Concat({test::Load(7, test::CounterClip(300)), test::Play(7)});
  ASSERT_EQ(static_cast<ssize_t>(frames.size()),
            write(fds[1], frames.data(), frames.size()));
  FakeOutput output;
  output.on_wait = [&](FakeOutput& o) {
    if (o.starts == 1 && fds[1] >= 0) {
      close(fds[1]);  // end of input while the clip plays out
      fds[1] = -1;
    }
    std::this_thread::yield();
  };
  test::Output out, err;

  const int status = resident::Run(output, in, out.fd(), err.stream());

  EXPECT_EQ(0, status);
  EXPECT_EQ(
      "{\"event\":\"ready\",\"id\":0,\"frames\":0}\n"
      "{\"event\":\"loaded\",\"id\":7,\"frames\":300}\n" +
          Completed(7),
      out.Text());
  EXPECT_EQ("", err.Text());
  const std::int64_t start = output.clip_start;
  EXPECT_EQ(test::CounterClip(300), output.Played(start, start + 300));
  std::fclose(in);
}

}  // namespace
}  // namespace resident
