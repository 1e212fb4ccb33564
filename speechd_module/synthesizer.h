#ifndef SPEECHD_MODULE_SYNTHESIZER_H_
#define SPEECHD_MODULE_SYNTHESIZER_H_

// espeak-ng, used synchronously: a message is synthesized one stretch
// between two marks at a time, and each stretch is cut further where a new
// sentence starts (and the message's first piece at its first clause), so
// the first piece is ready long before the message is.
// Every piece is converted to the player's format (s16 stereo 48 kHz) as it
// is cut.
//
// espeak-ng keeps global state: one Synthesizer per process, and all its
// calls on one thread (the synthesis thread), except Voices(), which only
// reads what Open() cached.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "speechd_module/protocol_reader.h"
#include "speechd_module/voice_settings.h"

namespace speechd {

struct Piece {
  std::vector<std::int16_t> pcm;          // may be empty: marks only
  std::vector<std::string> marks_before;  // reached as this piece starts
};

struct VoiceInfo {
  std::string name;      // what SET synthesis_voice= selects
  std::string language;  // "en-gb"
};

class Synthesizer {
 public:
  // Loads espeak-ng and `default_voice` (a voice name; empty: "en"). False
  // with a reason in *error when espeak-ng or the voice cannot be loaded.
  bool Open(const std::string& default_voice, std::string* error);

  const std::vector<VoiceInfo>& Voices() const { return voices_; }

  // Synthesizes one message, handing each piece to `deliver` in order.
  // `cancelled` is asked between chunks of audio (every 20 ms of speech or
  // so); once it says true no further piece is delivered.
  void Speak(RequestType type, const std::string& text,
             const VoiceSettings& settings,
             const std::function<void(Piece)>& deliver,
             const std::function<bool()>& cancelled);

 private:
  void Apply(const VoiceSettings& settings);
  // One stretch of a message; `last` if no text follows it. `heard` says
  // whether the message has delivered audio yet, and is set once it has.
  void SynthesizeText(const std::string& text, bool ssml, bool last,
                      std::vector<std::string> marks, bool& heard,
                      const std::function<void(Piece)>& deliver,
                      const std::function<bool()>& cancelled);

  std::string default_voice_;
  std::string applied_voice_;  // what Apply last selected
  std::vector<VoiceInfo> voices_;
  int rate_ = 0;  // espeak-ng's sample rate
};

}  // namespace speechd

#endif  // SPEECHD_MODULE_SYNTHESIZER_H_
