/*
 * Tests Session by feeding it commands, synthesized audio and player reports by hand, then
 * comparing, step by step, the lines it writes and the calls it makes on fakes that all log into
 * one shared Record. Fixture turns short script lines into those calls, owns the clock the fake
 * player reads, and returns only what each step produced. Tables of scenarios drive the speaking,
 * stopping, pausing and player-failure paths. Separate tests check the replies to the other
 * commands, the per-message timing log and a failed INIT. The last test runs SessionLoop with the
 * reports posted from threads of their own.
 */
#include "speechd_module/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "speechd_module/session_loop.h"

namespace speechd {
namespace {

using std::chrono::milliseconds;
using Out = std::vector<std::string>;

// Everything the session does, in order: the lines it writes, and its calls
// on the synthesizer and the player as "> ..." entries.
struct Record : LineSink {
  // Session lines and the fakes' "> ..." entries land in this one vector, so a test sees the
  // replies and the port calls interleaved in the order they happened.
  Out log;
  void Lines(const std::vector<std::string>& lines) override {
    log.insert(log.end(), lines.begin(), lines.end());
  }
};

// Synthesizes nothing: Start only logs the call and remembers the message number, so that a later
// audio step can be addressed to the most recent message.
struct FakeSynth : SynthPort {
  explicit FakeSynth(Record& r) : record(r) {}
  Record& record;
  // Cleared to make Open fail and hand back "no voice", which InitThatCannotLoadTheSynthesizer
  // expects to see in the 399 reply.
  bool opens = true;
  std::vector<VoiceInfo> voices;
  std::uint64_t started = 0;

  bool Open(std::string* error) override {
    if (!opens) *error = "no voice";
    return opens;
  }
  std::vector<VoiceInfo> Voices() override { return voices; }
  void Start(std::uint64_t number, RequestType, const std::string&,
             const VoiceSettings&) override {
    // Overwritten on each Start. Audio steps always go to this number, so audio for a message the
    // session has already ended still reaches it, as late audio.
    started = number;
    record.log.push_back("> synth " + std::to_string(number));
  }
  void Cancel(std::uint64_t number) override {
    record.log.push_back("> cancel " + std::to_string(number));
  }
};

// Plays nothing: each call is logged, and the ids and sizes it is given are kept for the steps and
// checks that follow.
struct FakePlayer : PlayerPort {
  FakePlayer(Record& r, TimePoint& clock) : record(r), now(clock) {}
  Record& record;
  // A reference to the fixture's clock, so Play reports whatever time the script set with its last
  // at step.
  TimePoint& now;
  // While set, every Load reports failure, as the scenarios use for a player found gone.
  bool fails = false;
  // The id of the last Play; completed and refused steps report on this clip.
  std::uint32_t played = 0;

  void Start() override { record.log.emplace_back("> start"); }
  std::vector<std::size_t> loaded;  // each clip's frames
  bool Load(std::uint32_t id, const std::vector<std::int16_t>& pcm) override {
    record.log.push_back("> load " + std::to_string(id));
    // Two int16 values per frame, as the fixture builds its audio: audio 4800 hands over 9600
    // values and records 4800 here.
    loaded.push_back(pcm.size() / 2);
    return !fails;
  }
  std::optional<TimePoint> Play(std::uint32_t id) override {
    record.log.push_back("> play " + std::to_string(id));
    played = id;
    return now;
  }
  void Stop(std::uint32_t id) override {
    record.log.push_back("> stop " + std::to_string(id));
  }
};

// A request of the given type with every other member empty; tests fill in text, settings or words
// as they need.
Request Command(RequestType type) { return Request{type, {}, {}, {}}; }

// A session after INIT, at time 0, driven by lines of a small script:
//   SPEAK | STOP | PAUSE | QUIT          the commands
//   audio FRAMES [quiet=N] [tail=N] [NAME@FRAME ...]
//                                       the started message's audio, whole,
//                                       silent for its first or last N
//                                       frames
//   part FRAMES [quiet=N] [NAME@FRAME ...]
//                                       a part of it, more to come
//   started                             the player started: the next
//                                       generation
//   completed [G] | refused [G]         the player's clip done, or "busy"
//                                       or "invalid" for it
//   ended [G]                           the player gone, or did not start
//   fail | mend                         the player's Loads fail from now
//                                       on, or no longer
//   at MS                               the clock at MS; what is due
// G is a player generation, by default the last started. The player of
// generation 1 has started after INIT. Output latency 1 ms, a PAUSE's Stop
// 10 ms ahead of its mark.
struct Fixture {
  // Declared before synth, player and session, and now before player, because those members take
  // references to them in their initializers, which run in declaration order.
  Record record;
  TimePoint start = Clock::now();
  TimePoint now = start;
  FakeSynth synth{record};
  FakePlayer player{record, now};
  Session session{synth, player, record, SessionOptions{}};

  std::uint64_t generation = 1;

  // Brings the session to the state every scenario assumes: initialized, with player generation 1
  // started, and with INIT's reply cleared from the log.
  Fixture() {
    session.Take(Step{"", Command(RequestType::kInit)}, now);
    session.PlayerStarted(generation, now);
    record.log.clear();
  }

  // Returns only this step's output, because the log is cleared first; an empty result means the
  // step wrote and called nothing.
  Out Run(const std::string& line) {
    record.log.clear();
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "SPEAK") {
      Request r = Command(RequestType::kSpeak);
      r.text = "text";
      session.Take(Step{"", r}, now);
    } else if (word == "STOP") {
      session.Take(Step{"", Command(RequestType::kStop)}, now);
    } else if (word == "PAUSE") {
      session.Take(Step{"", Command(RequestType::kPause)}, now);
    } else if (word == "QUIT") {
      session.Take(Step{"", Command(RequestType::kQuit)}, now);
    } else if (word == "audio" || word == "part") {
      Utterance u;
      std::size_t frames = 0;
      in >> frames;
      // Every value is 100, so the clip is sound throughout until quiet= or tail= zero part of it;
      // frames * 2 values make FRAMES frames.
      u.pcm.assign(frames * 2, 100);
      for (std::string mark; in >> mark;) {
        if (mark.starts_with("quiet=")) {
          const std::size_t quiet = std::stoul(mark.substr(6));
          // Zeroes the first N frames, that is 2 * N values: quiet=4800 silences the first 100 ms
          // of a 48000-frame clip.
          std::fill_n(u.pcm.begin(), 2 * quiet, 0);
          continue;
        }
        if (mark.starts_with("tail=")) {
          const std::size_t quiet = std::stoul(mark.substr(5));
          // Zeroes the last N frames, counted back from the end of pcm.
          std::fill_n(u.pcm.end() - static_cast<long>(2 * quiet), 2 * quiet, 0);
          continue;
        }
        // A mark word splits at its '@' into a name and a frame number: b@4800 is mark b at frame
        // 4800.
        const std::size_t at = mark.find('@');
        u.marks.push_back(
            {mark.substr(0, at), std::stoul(mark.substr(at + 1))});
      }
      // Only an audio step ends the message; a part step leaves more parts to come.
      u.last = word == "audio";
      // Addressed to synth.started, the last message the session asked for, whatever the session
      // has done with that message since.
      session.AudioReady(synth.started, std::move(u), now);
    } else if (word == "started") {
      // Each started step reports the next generation, so the first one after construction is
      // generation 2.
      session.PlayerStarted(++generation, now);
    } else if (word == "completed" || word == "refused" || word == "ended") {
      std::uint64_t g = generation;
      in >> g;
      if (word == "completed") session.ClipCompleted(g, player.played, now);
      if (word == "refused") session.ClipRefused(g, player.played, now);
      if (word == "ended") session.PlayerEnded(g, now);
    } else if (word == "fail" || word == "mend") {
      player.fails = word == "fail";
    } else if (word == "at") {
      int ms = 0;
      in >> ms;
      // Absolute, measured from the fixture's start: at 500 followed by at 501 moves the clock by
      // 1 ms, not by 501.
      now = start + milliseconds(ms);
      // As the loop does: due times reached one after another.
      while (session.NextDue() && *session.NextDue() <= now) {
        // Ticks at each due time itself rather than at now, so the session sees every due time
        // reached in turn even when one at step jumps past several.
        session.Tick(*session.NextDue());
      }
      // A last tick at the step's own time, after every earlier due time has been handled.
      session.Tick(now);
    } else {
      ADD_FAILURE() << "unknown step " << line;
    }
    return record.log;
  }
};

// A named run of script steps, each paired with exactly the output Run must return for it.
struct Scenario {
  const char* name;
  std::vector<std::pair<std::string, Out>> steps;
};

// A mark is reported as two lines: a 700- continuation carrying its name, then the closing 700
// INDEX MARK.
const Out kMark(const std::string& name) {
  return {"700-" + name, "700 INDEX MARK"};
}

// Concatenates in order, for steps whose expected output is several marks followed by an event
// line.
Out Join(std::initializer_list<Out> parts) {
  Out all;
  for (const Out& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(SessionTest, EventsForEachStateAndInput) {
  // Times here follow from 48 frames per millisecond, counted from the Play, plus the 1 ms output
  // latency. a@24000 played at 0 is heard at 501. A PAUSE aimed at __spd_0@96000 stops the clip at
  // 1990, 10 ms ahead of 2000, with its mark and 704 at 2001.
  const Scenario kScenarios[] = {
      {"a message: BEGIN just before its Play, marks as heard, END after "
       "completed",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 96000 a@24000 b@72000", {"> load 1", "701 BEGIN", "> play 1"}},
        {"at 500", {}},
        {"at 501", kMark("a")},
        {"at 1501", kMark("b")},
        {"completed", {"702 END"}}}},
      {"marks not yet due when the clip completes come before END",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 48000 a@48000", {"> load 1", "701 BEGIN", "> play 1"}},
        {"at 1000", {}},
        {"completed", Join({kMark("a"), {"702 END"}})}}},
      {"STOP answered at once; no mark after it; the next message waits "
       "for completed",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 96000 a@48000", {"> load 1", "701 BEGIN", "> play 1"}},
        {"at 100", {}},
        {"STOP", {"> stop 1", "> cancel 1", "703 STOP"}},
        {"at 2000", {}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 2"}},
        {"audio 4800", {}},
        {"completed", {"> load 2", "701 BEGIN", "> play 2"}},
        {"completed", {"702 END"}}}},
      {"a STOP for the message that waits for the player",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 96000", {"> load 1", "701 BEGIN", "> play 1"}},
        {"STOP", {"> stop 1", "> cancel 1", "703 STOP"}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 2"}},
        {"STOP", {"> cancel 2", "701 BEGIN", "703 STOP"}},
        {"audio 4800", {}},
        {"completed", {}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 3"}},
        {"audio 4800", {"> load 2", "701 BEGIN", "> play 2"}}}},
      {"STOP before the audio is ready: BEGIN then STOP; late audio dropped",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"STOP", {"> cancel 1", "701 BEGIN", "703 STOP"}},
        {"audio 4800", {}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 2"}},
        {"audio 4800", {"> load 1", "701 BEGIN", "> play 1"}}}},
      {"STOP and PAUSE while idle say nothing; SPEAK while speaking is "
       "refused",
       {{"STOP", {}},
        {"PAUSE", {}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"SPEAK", {"301 ERROR CANT SPEAK: STILL SPEAKING"}}}},
      {"PAUSE goes on to the next server mark, past a client's; Stop at "
       "its frame, then its 700 and 704 when heard",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 480000 c1@24000 __spd_0@96000 c2@120000 __spd_1@192000",
         {"> load 1", "701 BEGIN", "> play 1"}},
        {"at 600", kMark("c1")},
        {"PAUSE", {}},
        {"at 1989", {}},
        {"at 1990", {"> stop 1"}},
        {"at 2001", Join({kMark("__spd_0"), {"704 PAUSE"}})},
        {"at 4100", {}},
        {"completed", {}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 2"}},
        {"audio 4800", {"> load 2", "701 BEGIN", "> play 2"}}}},
      {"PAUSE too late for a mark's Stop takes the next server mark",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 480000 __spd_0@96000 c@120000 __spd_1@192000",
         {"> load 1", "701 BEGIN", "> play 1"}},
        {"at 1995", {}},
        {"PAUSE", {}},
        {"at 2001", kMark("__spd_0")},
        {"at 2501", kMark("c")},
        {"at 3990", {"> stop 1"}},
        {"at 4001", Join({kMark("__spd_1"), {"704 PAUSE"}})}}},
      {"PAUSE with no server mark left: the message plays on to END, "
       "after a server mark past its last, so a RESUME finds nothing left",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 96000 c@24000 __spd_0@24000 __spd_1@24100",
         {"> load 1", "701 BEGIN", "> play 1"}},
        {"at 600", Join({kMark("c"), kMark("__spd_0"), kMark("__spd_1")})},
        {"PAUSE", {}},
        {"at 2100", {}},
        {"completed", Join({kMark("__spd_2"), {"702 END"}})},
        {"SPEAK", {"200 OK SPEAKING", "> synth 2"}},
        {"audio 4800", {"> load 2", "701 BEGIN", "> play 2"}},
        {"completed", {"702 END"}}}},
      {"the same in a message without server marks",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 96000", {"> load 1", "701 BEGIN", "> play 1"}},
        {"PAUSE", {}},
        {"completed", Join({kMark("__spd_0"), {"702 END"}})}}},
      {"PAUSE before anything was heard ends the message at once",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"PAUSE", {"> cancel 1", "701 BEGIN", "704 PAUSE"}},
        {"audio 4800", {}}}},
      {"STOP while pausing: 703 and nothing of the pause",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 480000 __spd_0@96000", {"> load 1", "701 BEGIN", "> play 1"}},
        {"PAUSE", {}},
        {"at 1990", {"> stop 1"}},
        {"STOP", {"> cancel 1", "703 STOP"}},
        {"at 2100", {}},
        {"completed", {}}}},
      {"a long message in parts: one BEGIN, each part when the one before "
       "completed, END after the last",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"part 48000 a@0", {"> load 1", "701 BEGIN", "> play 1"}},
        {"audio 48000 b@24000", {}},
        {"at 1", kMark("a")},
        {"at 1010", {}},
        {"completed", {"> load 2", "> play 2"}},
        {"at 1511", kMark("b")},
        {"completed", {"702 END"}}}},
      {"a later part starts in a pause: as much of it is left out as the "
       "part before took to complete after its last frame, its marks moved "
       "with it",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"part 48000", {"> load 1", "701 BEGIN", "> play 1"}},
        {"audio 48000 quiet=4800 b@4800", {}},
        {"at 1030", {}},
        {"completed", {"> load 2", "> play 2"}},
        // 30 ms of the 100 ms pause left out: "b" is heard 70 ms on.
        {"at 1100", {}},
        {"at 1101", kMark("b")},
        {"completed", {"702 END"}}}},
      {"never more than the pause: the sound after it stays",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"part 48000", {"> load 1", "701 BEGIN", "> play 1"}},
        {"audio 48000 quiet=480 b@480", {}},
        {"at 1030", {}},
        {"completed", {"> load 2", "> play 2"}},
        {"at 1031", kMark("b")}}},
      {"PAUSE in a part without server marks stops at the next part's",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"part 48000", {"> load 1", "701 BEGIN", "> play 1"}},
        {"at 10", {}},
        {"PAUSE", {}},
        {"audio 96000 __spd_0@48000", {}},
        {"completed", {"> load 2", "> play 2"}},
        {"at 1000", {"> stop 2"}},
        {"at 1011", Join({kMark("__spd_0"), {"704 PAUSE"}})}}},
      {"the player ends mid-message: STOP; the next message plays on a "
       "new one",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 96000 a@48000", {"> load 1", "701 BEGIN", "> play 1"}},
        {"ended", {"> cancel 1", "703 STOP"}},
        {"at 2000", {}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 2"}},
        {"audio 4800", {"> start"}},
        {"started", {"> load 2", "701 BEGIN", "> play 2"}}}},
      {"the player ends while fading a stopped clip: the next one plays",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 96000", {"> load 1", "701 BEGIN", "> play 1"}},
        {"STOP", {"> stop 1", "> cancel 1", "703 STOP"}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 2"}},
        {"audio 4800", {}},
        {"ended", {"> start"}},
        {"started", {"> load 2", "701 BEGIN", "> play 2"}}}},
      {"a player found gone at a Load: another is started and the part "
       "plays on it",
       {{"fail", {}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 4800 a@0", {"> load 1", "> start"}},
        {"mend", {}},
        {"started", {"> load 2", "701 BEGIN", "> play 2"}},
        {"at 2", kMark("a")},
        {"completed", {"702 END"}}}},
      {"a Load that fails on the fresh player too ends the message",
       {{"fail", {}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 4800", {"> load 1", "> start"}},
        {"started", {"> load 2", "> cancel 1", "701 BEGIN", "703 STOP"}}}},
      {"a player that does not start: the waiting message ends with STOP",
       {{"ended", {}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 4800", {"> start"}},
        {"ended 2", {"> cancel 1", "701 BEGIN", "703 STOP"}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 2"}},
        {"audio 4800", {"> start"}},
        {"started", {"> load 1", "701 BEGIN", "> play 1"}}}},
      {"STOP, PAUSE and QUIT are answered while a player starts",
       {{"ended", {}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 4800", {"> start"}},
        {"STOP", {"> cancel 1", "701 BEGIN", "703 STOP"}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 2"}},
        {"audio 4800", {}},
        {"PAUSE", {"> cancel 2", "701 BEGIN", "704 PAUSE"}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 3"}},
        {"QUIT", {"> cancel 3", "210 OK QUIT"}},
        {"started", {}}}},
      {"a late report of the player before does not touch the new one's "
       "clip",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"part 4800", {"> load 1", "701 BEGIN", "> play 1"}},
        {"audio 4800 a@0", {}},
        {"fail", {}},
        {"completed", {"> load 2", "> start"}},
        {"mend", {}},
        {"started", {"> load 3", "> play 3"}},
        {"ended 1", {}},
        {"completed 1", {}},
        {"at 1", kMark("a")},
        {"completed", {"702 END"}}}},
      {"busy or invalid for the clip: not heard, so STOP and no mark",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 96000 a@0", {"> load 1", "701 BEGIN", "> play 1"}},
        {"refused", {"> cancel 1", "703 STOP"}},
        {"at 100", {}},
        {"SPEAK", {"200 OK SPEAKING", "> synth 2"}},
        {"audio 4800", {"> load 2", "701 BEGIN", "> play 2"}}}},
      {"QUIT while speaking: silence, the reply, and nothing after it",
       {{"SPEAK", {"200 OK SPEAKING", "> synth 1"}},
        {"audio 96000 a@48000", {"> load 1", "701 BEGIN", "> play 1"}},
        {"QUIT", {"> stop 1", "> cancel 1", "210 OK QUIT"}},
        {"at 2000", {}},
        {"completed", {}},
        {"SPEAK", {}}}},
  };
  // Each scenario gets a fresh Fixture, so no state carries from one to the next; a failure names
  // both the scenario and the step.
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    Fixture f;
    for (const auto& [step, expected] : s.steps) {
      EXPECT_EQ(expected, f.Run(step)) << step;
    }
  }
}

TEST(SessionTest, AMessagesEndingSilenceIsShortenedByWhatThePlayerAdds) {
  Fixture f;
  // Each clip reported 31 ms after its last frame was due, 1 ms of it the
  // output latency: played right after the one before, it started 30 ms
  // late (the first one, from idle, says nothing of that).
  for (int i = 0; i < 4; ++i) {
    f.Run("SPEAK");
    // tail=4800 makes the last 100 ms of each 1000 ms clip silent, so there is silence to take the
    // 30 ms, 30 * 48 = 1440 frames, out of.
    f.Run("audio 48000 tail=4800");
    f.Run("at " + std::to_string(1031 * (i + 1)));
    f.Run("completed");
  }
  f.Run("SPEAK");
  f.Run("audio 48000 tail=4800 end@48000");
  // The silence is 1440 frames shorter, never the sound; a mark in it
  // comes at the new end.
  f.Run("SPEAK");
  f.Run("audio 48000 tail=1000");
  EXPECT_EQ((std::vector<std::size_t>{48000, 48000, 46560, 46560, 46560}),
            f.player.loaded);
  EXPECT_EQ(kMark("end"), f.Run("at 5125"));
  EXPECT_EQ(Out{"702 END"}, f.Run("completed"));
  f.Run("SPEAK");
  f.Run("audio 48000 tail=1000");
  // tail=1000 leaves only 1000 silent frames, fewer than the 1440 to cut, so the whole silence
  // goes and 48000 - 1000 = 47000 frames remain.
  EXPECT_EQ(47000u, f.player.loaded.back());
}

TEST(SessionTest, RepliesToTheOtherCommands) {
  // Builds a request carrying name-value settings, as the AUDIO and SET cases need.
  auto settings = [](RequestType type,
                     std::vector<std::pair<std::string, std::string>> s) {
    Request r = Command(type);
    r.settings = std::move(s);
    return r;
  };
  // Builds a request carrying words, as the LIST VOICES and DEBUG cases need.
  auto words = [](RequestType type, std::vector<std::string> w) {
    Request r = Command(type);
    r.words = std::move(w);
    return r;
  };
  const struct {
    const char* name;
    Request request;
    Out replies;
  } kCases[] = {
      {"server audio refused",
       settings(RequestType::kAudio, {{"audio_output_method", "server"}}),
       {"300-announcement-resident plays its audio through the resident "
        "player, not through the server",
        "300 MODULE ERROR"}},
      {"the audio settings that follow",
       settings(RequestType::kAudio, {{"audio_output_method", "pulse"},
                                      {"audio_pulse_device", "default"},
                                      {"audio_pulse_min_length", "10"}}),
       {"203 OK AUDIO INITIALIZED"}},
      {"an unknown audio setting",
       settings(RequestType::kAudio, {{"audio_volume", "1"}}),
       {"303 ERROR INVALID PARAMETER OR VALUE"}},
      {"the settings the server sends",
       settings(RequestType::kSet, {{"pitch", "0"},
                                    {"pitch_range", "0"},
                                    {"rate", "-20"},
                                    {"volume", "100"},
                                    {"punctuation_mode", "some"},
                                    {"spelling_mode", "off"},
                                    {"cap_let_recogn", "none"},
                                    {"voice", "female2"},
                                    {"language", "en"},
                                    {"synthesis_voice", "NULL"}}),
       {"203 OK SETTINGS RECEIVED"}},
      {"an unknown setting",
       settings(RequestType::kSet, {{"rate", "10"}, {"loudness", "3"}}),
       {"303 ERROR INVALID PARAMETER OR VALUE"}},
      {"an unknown voice type",
       settings(RequestType::kSet, {{"voice", "robot"}}),
       {"303 ERROR INVALID PARAMETER OR VALUE"}},
      {"spelling neither on nor off",
       settings(RequestType::kSet, {{"spelling_mode", "yes"}}),
       {"303 ERROR INVALID PARAMETER OR VALUE"}},
      {"a rate out of range",
       settings(RequestType::kSet, {{"rate", "101"}}),
       {"303 ERROR INVALID PARAMETER OR VALUE"}},
      {"all voices",
       words(RequestType::kListVoices, {}),
       {"200-English\ten-gb\tnone", "200-German\tde\tnone",
        "200-English (America)\ten-us\tnone", "200-German+Annie\tde\tAnnie",
        "200 OK VOICE LIST SENT"}},
      {"voices of a language, each variant",
       words(RequestType::kListVoices, {"de"}),
       {"200-German\tde\tnone", "200-German+Annie\tde\tAnnie",
        "200 OK VOICE LIST SENT"}},
      {"voices of a language",
       words(RequestType::kListVoices, {"EN"}),
       {"200-English\ten-gb\tnone", "200-English (America)\ten-us\tnone",
        "200 OK VOICE LIST SENT"}},
      {"voices of a language and region",
       words(RequestType::kListVoices, {"en-US"}),
       {"200-English (America)\ten-us\tnone", "200 OK VOICE LIST SENT"}},
      {"voices of a language and variant",
       words(RequestType::kListVoices, {"de", "annie"}),
       {"200-German+Annie\tde\tAnnie", "200 OK VOICE LIST SENT"}},
      {"no voice of that language",
       words(RequestType::kListVoices, {"fr"}),
       {"304 CANT LIST VOICES"}},
      {"no voice of that variant",
       words(RequestType::kListVoices, {"de", "male1"}),
       {"304 CANT LIST VOICES"}},
      {"debugging on",
       words(RequestType::kDebug, {"ON", "/tmp/good"}),
       {"200 OK DEBUGGING ON"}},
      {"debugging into a file that cannot be opened",
       words(RequestType::kDebug, {"ON", "/nonexistent/x"}),
       {"303 CANT OPEN CUSTOM DEBUG FILE"}},
      {"debugging off",
       words(RequestType::kDebug, {"OFF"}),
       {"200 OK DEBUGGING OFF"}},
      {"INIT again",
       Command(RequestType::kInit),
       {"299-announcement-resident: already initialized",
        "299 OK LOADED SUCCESSFULLY"}},
  };
  // Each case gets its own session after a successful INIT, with four voices (two English, two
  // German, one with a variant) and with the INIT reply cleared.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Record record;
    TimePoint now = Clock::now();
    FakeSynth synth(record);
    synth.voices.resize(4);
    synth.voices[0].name = "English";
    synth.voices[0].language = "en-gb";
    synth.voices[1].name = "German";
    synth.voices[1].language = "de";
    synth.voices[2].name = "English (America)";
    synth.voices[2].language = "en-us";
    synth.voices[3].name = "German+Annie";
    synth.voices[3].language = "de";
    synth.voices[3].variant = "Annie";
    FakePlayer player(record, now);
    SessionOptions options;
    // Accepts turning debugging off, or turning it on only into /tmp/good, so the two DEBUG ON
    // cases get opposite replies.
    options.debug = [](bool on, const std::string& file) {
      return !on || file == "/tmp/good";
    };
    Session session(synth, player, record, options);
    session.Take(Step{"", Command(RequestType::kInit)}, now);
    record.log.clear();
    session.Take(Step{"", c.request}, now);
    EXPECT_EQ(c.replies, record.log);
  }
}

TEST(SessionTest, LogsWhatTheModuleTookFromSpeakReadToPlayWritten) {
  Record record;
  const TimePoint start = Clock::now();
  TimePoint now = start;
  FakeSynth synth(record);
  FakePlayer player(record, now);
  SessionOptions options;
  Out log;
  options.log = [&log](const std::string& line) { log.push_back(line); };
  Session session(synth, player, record, options);
  session.Take(Step{"", Command(RequestType::kInit)}, now);
  session.PlayerStarted(1, now);
  Request speak = Command(RequestType::kSpeak);
  speak.text = "x";
  // Read at 0, taken at 1 ms, its audio handed over at 2 ms and taken at
  // 3 ms, played at once.
  session.Take(Step{"", speak}, start + milliseconds(1), start);
  now = start + milliseconds(3);
  Utterance u;
  u.pcm.assign(960, 100);
  session.AudioReady(synth.started, std::move(u), now, start + milliseconds(2));
  // The 3000 us run from the read at 0 to the Play at 3 ms; the 480 frames are the clip's 960
  // values, two per frame.
  EXPECT_EQ(Out{"message 1: SPEAK read -> Play written 3000 us (first part "
                "synthesized 2000, taken 1000, waited 0, Load 0 us, 480 "
                "frames)"},
            log);
}

TEST(SessionTest, InitThatCannotLoadTheSynthesizer) {
  Record record;
  TimePoint now = Clock::now();
  FakeSynth synth(record);
  // Makes Open fail with "no voice", which the 399 continuation line carries.
  synth.opens = false;
  FakePlayer player(record, now);
  Session session(synth, player, record);
  session.Take(Step{"", Command(RequestType::kInit)}, now);
  EXPECT_EQ(
      (Out{"399-announcement-resident: no voice", "399 ERR CANT INIT MODULE"}),
      record.log);
  record.log.clear();
  Request speak = Command(RequestType::kSpeak);
  speak.text = "x";
  // A SPEAK after the failed INIT is refused without asking the synthesizer, so no "> synth" entry
  // appears.
  session.Take(Step{"", speak}, now);
  EXPECT_EQ(Out{"401 ERROR NOT INITIALIZED"}, record.log);
}

// The loop with the synthesizer's and the player's reports coming from
// threads of their own, as in the program (and under ThreadSanitizer).
TEST(SessionLoopTest, ReportsFromOtherThreadsKeepEachMessagesEventsInOrder) {
  // Collects lines from the loop's thread under a lock and counts ended messages, so the test
  // thread can wait for each one.
  struct Waitable : LineSink {
    std::mutex mutex;
    std::condition_variable changed;
    Out log;
    int ended = 0;  // messages ended (702 or 703)
    void Lines(const std::vector<std::string>& lines) override {
      std::lock_guard<std::mutex> lock(mutex);
      for (const std::string& l : lines) {
        log.push_back(l);
        if (l == "702 END" || l == "703 STOP") ++ended;
      }
      changed.notify_all();
    }
    void WaitEnded(int count) {
      std::unique_lock<std::mutex> lock(mutex);
      // Bounded at ten seconds, so a lost report fails the test instead of hanging it.
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return ended >= count; }));
    }
  };
  // Owns the report threads and joins them all when it goes out of scope.
  struct Threads {
    std::vector<std::thread> all;
    ~Threads() {
      for (std::thread& t : all) t.join();
    }
  };
  struct ThreadedSynth : SynthPort {
    SessionLoop& loop;
    Threads& threads;
    ThreadedSynth(SessionLoop& l, Threads& t) : loop(l), threads(t) {}
    bool Open(std::string*) override { return true; }
    std::vector<VoiceInfo> Voices() override { return {}; }
    void Start(std::uint64_t number, RequestType, const std::string&,
               const VoiceSettings&) override {
      // Each Start posts one 480-frame clip with a mark at frame 0 from a new thread, so the audio
      // reaches the loop concurrently with the test's own posts.
      threads.all.emplace_back([this, number] {
        Utterance u;
        u.pcm.assign(960, 1);
        u.marks = {{"m", 0}};
        loop.Post(AudioReadyInput{number, std::move(u)});
      });
    }
    void Cancel(std::uint64_t) override {}
  };
  struct ThreadedPlayer : PlayerPort {
    SessionLoop& loop;
    Threads& threads;
    ThreadedPlayer(SessionLoop& l, Threads& t) : loop(l), threads(t) {}
    // Posted on the calling thread, the loop's own, which works because Run does not hold the
    // mutex while the session handles an input; the report queues behind that input.
    void Start() override { loop.Post(PlayerStartedInput{1}); }
    bool Load(std::uint32_t, const std::vector<std::int16_t>&) override {
      return true;
    }
    std::optional<TimePoint> Play(std::uint32_t id) override {
      threads.all.emplace_back([this, id] {
        // The completion is posted from another thread at once, so it races with the next command
        // the test posts.
        loop.Post(CompletedInput{1, id});
      });
      return Clock::now();
    }
    void Stop(std::uint32_t) override {}
  };

  SessionLoop loop;
  Waitable out;
  Threads threads;
  ThreadedSynth synth(loop, threads);
  ThreadedPlayer player(loop, threads);
  Session session(synth, player, out);
  // Run returns once QUIT has been handled, which lets the join below finish.
  std::thread runner([&] { loop.Run(session); });
  loop.Post(Step{"", Command(RequestType::kInit)});
  constexpr int kMessages = 30;
  for (int i = 0; i < kMessages; ++i) {
    Request speak = Command(RequestType::kSpeak);
    speak.text = "text";
    loop.Post(Step{"", speak});
    // Every third message is stopped right after its SPEAK is posted. The STOP may land before or
    // after its audio, which is why the check below lets the mark be missing.
    if (i % 3 == 0) loop.Post(Step{"", Command(RequestType::kStop)});
    // Waiting for each message to end keeps the next SPEAK from meeting a message that is still
    // speaking and being refused.
    out.WaitEnded(i + 1);
  }
  loop.Post(Step{"", Command(RequestType::kQuit)});
  runner.join();

  // Each message: its reply, BEGIN, its mark perhaps, then END or STOP;
  // nothing between one message's end and the next one's reply.
  Out expected_end = {"210 OK QUIT"};
  std::size_t i = 1;  // after INIT's reply lines
  while (i < out.log.size() && out.log[i] != "299 OK LOADED SUCCESSFULLY") ++i;
  ++i;
  for (int m = 0; m < kMessages; ++m) {
    SCOPED_TRACE(m);
    // Makes sure the reply, BEGIN and the line after them exist before they are read.
    ASSERT_LT(i + 2, out.log.size());
    EXPECT_EQ("200 OK SPEAKING", out.log[i++]);
    EXPECT_EQ("701 BEGIN", out.log[i++]);
    if (out.log[i] == "700-m") {
      EXPECT_EQ("700 INDEX MARK", out.log[i + 1]);
      i += 2;
    }
    // Messages 0, 3, 6 and so on had a STOP posted and end in 703; the others complete and end in
    // 702.
    EXPECT_EQ(m % 3 == 0 ? "703 STOP" : "702 END", out.log[i++]);
  }
  // After the last message, only QUIT's reply may follow.
  EXPECT_EQ(expected_end,
            Out(out.log.begin() + static_cast<long>(i), out.log.end()));
}

}  // namespace
}  // namespace speechd
