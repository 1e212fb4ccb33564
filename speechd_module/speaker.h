#ifndef SPEECHD_MODULE_SPEAKER_H_
#define SPEECHD_MODULE_SPEAKER_H_

// Speaks one message at a time through one resident player. Two threads:
// the synthesis thread synthesizes the message (synthesizer.h: normally one
// utterance), the playback thread loads each utterance as soon as the player
// has completed the one before and reports the message's events:
//
//   701 BEGIN        just before the first utterance's Play
//   700 INDEX MARK   for each mark, when the audio after it reaches the
//                    sink: Play + kOutputDelay + its frame's time
//   702 END          after "completed" for the last utterance
//   703 STOP         after Stop(): the player fades the clip out, then
//                    "completed"; also when the player fails (with a line on
//                    stderr), and the next message starts a fresh player
//   704 PAUSE        after Pause(): at the server's next own mark (__spd_),
//                    which is reported first, so the server resumes after
//                    it; the clip is stopped there
//
// The player is started with the Speaker and kept; one that has ended is
// replaced when the next message starts.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "announcement-resident/player.h"
#include "speechd_module/line_writer.h"
#include "speechd_module/synthesizer.h"

namespace speechd {

// From Play to the clip's first frame at the sink: the player's next block
// (0-10 ms) plus its 20 ms stream buffer, at the middle.
inline constexpr std::chrono::milliseconds kOutputDelay{25};

struct Message {
  RequestType type = RequestType::kSpeak;
  std::string text;
  VoiceSettings settings;
};

class Speaker {
 public:
  // Starts both threads; the playback thread starts the player at once.
  // `synthesizer` must be open and outlive the Speaker; `out` too.
  Speaker(Synthesizer& synthesizer, announcement_resident::PlayerOptions player,
          LineWriter& out);
  ~Speaker();  // stops what is spoken (without events) and the player
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  // Called on the command thread. Speak returns false (and does nothing)
  // while a message is still being spoken; call it after "200 OK SPEAKING".
  bool Busy();
  void Speak(Message message);
  void Stop();
  void Pause();

 private:
  struct Job {
    std::uint64_t number = 0;
    bool active = false;  // from Speak until its last event
    bool stop = false;
    bool pause = false;
    bool synthesized = false;  // every piece has been delivered
    std::deque<Utterance> pieces;
  };

  // Stops the piece playing, if any; called with mutex_ held.
  void StopPlaying();
  void SynthesisThread();
  void PlaybackThread();
  void PlayJob(std::uint64_t number);
  // Plays one utterance and waits for its "completed". False when the
  // player failed (the reason is on stderr and the player has been
  // dropped); `paused` when a pause stopped it at one of the server's marks.
  bool PlayPiece(Utterance& piece, std::uint64_t number, bool& begun,
                 bool& paused);
  bool EnsurePlayer();
  void DropPlayer(const std::string& why);
  // Writes the message's last event (701 first if it had no BEGIN yet) and
  // ends the job. Takes `lock`'s mutex held.
  void Finish(std::unique_lock<std::mutex>& lock, bool begun,
              const char* event);
  void Marks(const std::vector<std::string>& names);

  Synthesizer& synthesizer_;
  announcement_resident::PlayerOptions player_options_;
  LineWriter& out_;

  std::mutex mutex_;
  std::condition_variable changed_;
  Job job_;                         // guarded by mutex_
  std::optional<Message> pending_;  // for the synthesis thread; mutex_
  std::shared_ptr<announcement_resident::Player>
      player_;                 // mutex_; null: start one
  std::uint32_t playing_ = 0;  // mutex_; the clip playing, or 0
  bool quit_ = false;          // mutex_
  std::uint32_t next_id_ = 1;  // playback thread only

  std::thread synthesis_;
  std::thread playback_;
};

}  // namespace speechd

#endif  // SPEECHD_MODULE_SPEAKER_H_
