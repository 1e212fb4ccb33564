#ifndef SPEECHD_MODULE_SESSION_H_
#define SPEECHD_MODULE_SESSION_H_

// The module's conversation with speech-dispatcher: what each command and
// each happening of the synthesizer and the player does in each state, and
// the only writer of replies and events. One thread calls every member (the
// session loop, session_loop.h), so a reply is written in the step that
// takes its command and no event can come between the two.
//
// States (the player plays one clip at a time; a message's audio is one clip,
// or a few for a very long message):
//   idle      nothing to say, the player free
//   speaking  a message is synthesized or played; 701 BEGIN is written just
//             before its first Play, 700 for each mark when its audio is
//             heard (Play time + output latency + frame / 48000), 702 END
//             once the player has completed its last part
//   pausing   a PAUSE came: the message goes on to its next mark of the
//             server's own ("__spd_N"), is stopped at that mark's frame and
//             ends with that mark's 700, then 704 PAUSE
//   stopping  703 STOP (or 704) is written, the player fades the clip; a
//             new message waits inside the module until "completed"
//
// Events, each written the moment it is due, never after a message's last:
//
//                 idle        speaking          pausing          stopping
//   SPEAK         200, synth  301               301              200, synth
//                 ->speaking                                     (waits)
//   STOP          -           Stop, 703         Stop, 703        703 if one
//                             ->stopping/idle   ->stopping       waits
//   PAUSE         -           to next __spd_    -                704 if one
//                             ->pausing; none                    waits
//                             left: plays on,
//                             702 after a mark
//                             past its last
//   QUIT          210, end    Stop, 210, end    Stop, 210, end   210, end
//   audio ready   -           Play when free    kept             kept
//   completed     -           next part, or     mark, 704        a waiting
//                             702 ->idle        ->idle           message
//                                                                plays
//                                                                ->speaking
//   player ended  -           703 ->idle        703 ->idle       as completed
//   refused       -           703 ->idle        703 ->idle       as completed
//   time          -           700s due          700s due; Stop   -
//                                               at the mark's
//                                               frame; at its
//                                               time 700, 704
//                                               ->stopping
// (A STOP or PAUSE before anything was played writes 701 first; a PAUSE
// then ends the message at once, as nothing has been said.)
//
// The player is started in the background (PlayerPort::Start) at INIT and
// whenever a part finds none running; the part waits for PlayerStarted
// while commands go on being answered. A start that fails ends the waiting
// message with 703. Each report names the player's generation: one from a
// player before the current one is dropped, so a late "ended" cannot cancel
// the clip of the player started after it. "busy" or "invalid" for the
// clip ("refused") means it is not heard: the message fails with 703.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "speechd_module/ports.h"
#include "speechd_module/protocol_reader.h"
#include "speechd_module/utterance.h"
#include "speechd_module/voice_settings.h"

namespace speechd {

struct SessionOptions {
  // From a Play to its first frame at the sink.
  std::chrono::microseconds output_latency{1000};
  // A PAUSE's Stop goes out this long before its mark's frame plays, so the
  // player's block and its fade are over as the text after the mark starts.
  std::chrono::microseconds stop_lead{10000};
  // DEBUG ON file (true) or DEBUG OFF (false); false if the file cannot be
  // opened.
  std::function<bool(bool on, const std::string& file)> debug;
  // The module's log, for what the module itself took per message.
  std::function<void(const std::string& line)> log;
};

class Session {
 public:
  enum class State { kIdle, kSpeaking, kPausing, kStopping };

  Session(SynthPort& synth, PlayerPort& player, LineSink& out,
          SessionOptions options = {});

  // A command line's outcome: its reply from the reader, if any, then its
  // request. False once QUIT has been answered: nothing more is written.
  // `read_at`: when its last line was read, if not `now`.
  bool Take(const Step& step, TimePoint now,
            std::optional<TimePoint> read_at = std::nullopt);
  // A part of message `message`'s audio; `ready_at`: when the synthesizer
  // handed it over, if not `now`.
  void AudioReady(std::uint64_t message, Utterance part, TimePoint now,
                  std::optional<TimePoint> ready_at = std::nullopt);
  // The player's reports, each with the generation of the player it came
  // from (ports.h).
  void PlayerStarted(std::uint64_t generation, TimePoint now);
  // A player that has gone, or one that did not start.
  void PlayerEnded(std::uint64_t generation, TimePoint now);
  void ClipCompleted(std::uint64_t generation, std::uint32_t id, TimePoint now);
  void ClipRefused(std::uint64_t generation, std::uint32_t id, TimePoint now);
  // Writes what is due by `now`; call it at NextDue().
  void Tick(TimePoint now);
  std::optional<TimePoint> NextDue() const;

  State state() const { return state_; }

 private:
  // The message being spoken, or waiting for the player.
  struct Message {
    std::uint64_t number = 0;
    bool begun = false;         // 701 written
    bool all_parts = false;     // the part with `last` has come
    int last_server_mark = -1;  // the highest N of its "__spd_N" marks
    // When the last frame of the part played before the waiting one was
    // due at the sink, less the output latency; unset for the first part.
    std::optional<TimePoint> part_ended;
    TimePoint read_at;  // its SPEAK's last line read
    // When its first part was handed over and taken: the module's share
    // in the log, split by step.
    std::optional<TimePoint> first_ready;
    std::optional<TimePoint> first_taken;
    std::deque<Utterance> parts;  // synthesized, not yet played
  };
  // The clip in the player.
  struct Clip {
    std::uint32_t id = 0;
    std::uint64_t generation = 0;  // the player's
    TimePoint played;
    std::size_t frames = 0;
    bool follows_clip = false;  // played right after one was reported
    std::vector<MarkAt> marks;
    std::size_t next_mark = 0;  // the first mark not yet written
    bool last = true;           // the message's last part
    bool stopped = false;       // Stop sent
  };

  void Handle(const Request& r, TimePoint now, TimePoint read_at);
  void Speak(const Request& r, TimePoint read_at);
  void Stop();
  void Pause(TimePoint now);
  void Set(const Request& r);
  void Audio(const Request& r);
  void ListVoices(const Request& r);
  void Init();

  // Plays the message's next part if the player is free; starts a player
  // if none runs.
  void PlayNext(TimePoint now);
  // The clip is gone unheard: the message ends with 703 (stopping: the
  // next message plays).
  void ClipLost(TimePoint now);
  // Chooses the mark a PAUSE stops at: the next "__spd_" mark of the clip
  // whose Stop time has not passed.
  std::optional<std::size_t> PauseMark(TimePoint now) const;
  TimePoint HeardAt(const Clip& clip, std::size_t frame) const;
  TimePoint StopAt(const Clip& clip, std::size_t frame) const;
  // Writes the marks heard by `now` (up to, not including, `until`).
  void WriteMarks(TimePoint now, std::size_t until);
  // Logs what the module took from SPEAK to the first Play, by step: the
  // first part's synthesis, its hand-over, a wait for the player, the Load
  // and Play (from `now`).
  void LogShare(TimePoint now, TimePoint played) const;
  // Ends the message heard to its end with 702.
  void EndMessage();
  // Ends the message with `event` (701 first if none was written).
  void Finish(const char* event);
  void Write(std::vector<std::string> lines);

  SynthPort& synth_;
  PlayerPort& player_;
  LineSink& out_;
  SessionOptions options_;

  State state_ = State::kIdle;
  bool initialized_ = false;
  bool quit_ = false;
  VoiceSettings settings_;
  std::optional<Message> message_;
  std::optional<Clip> clip_;
  std::optional<std::size_t> pause_mark_;  // pausing: the mark it stops at
  // speaking: a PAUSE found no mark of the server's left to stop at
  bool pause_wanted_ = false;
  std::uint64_t next_message_ = 1;
  std::uint32_t next_clip_ = 1;
  // The newest player generation reported, whether it runs, and whether a
  // start has been asked for and not yet reported.
  std::uint64_t player_generation_ = 0;
  bool player_ready_ = false;
  bool player_starting_ = false;
  // Plays of the waiting part that found the player gone; the second ends
  // the message rather than starting players without end.
  int failed_plays_ = 0;
  // When the player last reported a clip.
  std::optional<TimePoint> completed_at_;
  // When the last message ended by itself (its END).
  std::optional<TimePoint> ended_at_;
  // How long after their last frame was heard the player reported the last
  // clips that followed another and played to their end.
  std::array<std::chrono::microseconds, 4> drains_{};
  std::size_t next_drain_ = 0;
};

}  // namespace speechd

#endif  // SPEECHD_MODULE_SESSION_H_
