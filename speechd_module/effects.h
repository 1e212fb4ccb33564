#ifndef SPEECHD_MODULE_EFFECTS_H_
#define SPEECHD_MODULE_EFFECTS_H_

// The session's ports over the real things: espeak-ng on a synthesis thread
// of its own, and one resident player whose events a thread of its own
// reads. Both report through callbacks, on their own threads (the module
// posts them to the session loop). Log() writes the module's log.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "announcement-resident/player.h"
#include "speechd_module/ports.h"
#include "speechd_module/synthesizer.h"

namespace speechd {

// One line on standard error (speech-dispatcher's log of the module), and in
// the file DEBUG ON named, if any.
void Log(const std::string& line);
// DEBUG ON file / DEBUG OFF; false if the file cannot be opened.
bool SetDebugFile(bool on, const std::string& file);

class EspeakSynth : public SynthPort {
 public:
  using Deliver = std::function<void(std::uint64_t message, Utterance part)>;

  EspeakSynth(std::string default_voice, Deliver deliver);
  ~EspeakSynth() override;  // cancels what is synthesized and joins

  bool Open(std::string* error) override;
  std::vector<VoiceInfo> Voices() override;
  void Start(std::uint64_t number, RequestType type, const std::string& text,
             const VoiceSettings& settings) override;
  void Cancel(std::uint64_t number) override;

 private:
  struct Job {
    std::uint64_t number = 0;
    RequestType type = RequestType::kSpeak;
    std::string text;
    VoiceSettings settings;
  };
  void Thread();

  std::string default_voice_;
  Deliver deliver_;
  Synthesizer synthesizer_;
  // Every message up to this number is cancelled.
  std::atomic<std::uint64_t> cancelled_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Job> job_;  // mutex_
  bool quit_ = false;       // mutex_
  std::thread thread_;
};

class ResidentPlayer : public PlayerPort {
 public:
  ResidentPlayer(announcement_resident::PlayerOptions options,
                 std::function<void(std::uint32_t id)> completed,
                 std::function<void()> ended);
  ~ResidentPlayer() override;  // closes the player and joins

  bool Open(std::string* error) override;
  bool Load(std::uint32_t id, const std::vector<std::int16_t>& pcm) override;
  std::optional<TimePoint> Play(std::uint32_t id) override;
  void Stop(std::uint32_t id) override;

 private:
  std::shared_ptr<announcement_resident::Player> Current();
  void Drop(const std::shared_ptr<announcement_resident::Player>& player,
            const std::string& why);
  void Events();

  announcement_resident::PlayerOptions options_;
  std::function<void(std::uint32_t)> completed_;
  std::function<void()> ended_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<announcement_resident::Player> player_;  // mutex_; or none
  bool quit_ = false;                                      // mutex_
  std::thread events_;
};

}  // namespace speechd

#endif  // SPEECHD_MODULE_EFFECTS_H_
