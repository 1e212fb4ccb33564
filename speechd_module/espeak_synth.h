#ifndef SPEECHD_MODULE_ESPEAK_SYNTH_H_
#define SPEECHD_MODULE_ESPEAK_SYNTH_H_

// The session's synthesizer port over espeak-ng: one message at a time,
// synthesized on a thread of its own, its parts handed to a callback on
// that thread (the module posts them to the session loop).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "speechd_module/ports.h"
#include "speechd_module/synthesizer.h"

namespace speechd {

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

}  // namespace speechd

#endif  // SPEECHD_MODULE_ESPEAK_SYNTH_H_
