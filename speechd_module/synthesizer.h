#ifndef SPEECHD_MODULE_SYNTHESIZER_H_
#define SPEECHD_MODULE_SYNTHESIZER_H_

// espeak-ng, used synchronously. A message is synthesized whole, in one
// espeak_Synth call over its whole text (SSML for SPEAK), so it sounds
// exactly as espeak-ng makes it: its intonation, pauses and tail are
// espeak-ng's own, and no mark cuts it. The module adds no silence; it
// drops only the digital silence (exact zeros) espeak-ng starts a message
// with, 5-22 ms by the rate and more before some words, and of that at most
// 25 ms, so that the first sound is not held back by it. The pauses inside
// and the silence at the end are kept as they are.
//
// The audio is converted to the player's format (s16 stereo 48 kHz). Its
// level is what speech-dispatcher's own espeak-ng module plays (espeak-ng
// at twice its normal volume, which peaks at full scale and clips once
// resampled), 0.6 dB lower: a fixed gain, and above a knee a smooth limiter
// that keeps the few samples that high below full scale, so nothing is
// clipped.
//
// Marks are placed at the 48 kHz frame where the text after them starts,
// from espeak-ng's events (ssml_marks.h says how those it does not report
// are placed), then moved over the pause espeak-ng puts such an event
// before, to their word's first sound (mark_onset.h).
//
// espeak-ng keeps global state: one Synthesizer per process, and all its
// calls on one thread (the synthesis thread), except Voices(), which only
// reads what Open() cached.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "speechd_module/protocol_reader.h"
#include "speechd_module/utterance.h"
#include "speechd_module/voice_settings.h"

struct soxr;

namespace speechd {

// A voice LIST VOICES names: one of espeak-ng's voices, plain (variant
// "none") or with one of espeak-ng's variants ("Annie"), whose name is then
// "<voice>+<variant>" as SET synthesis_voice= takes it.
struct VoiceInfo {
  std::string name;      // "English (Great Britain)", "...+Annie"
  std::string language;  // "en-GB": upper case after the first dash
  std::string variant;   // "none", or the variant's name
};

// A message whose audio runs longer than this is delivered in parts, each
// cut where a sentence starts (after the pause espeak-ng puts at the end of
// the one before), so that no clip grows without bound. Nothing is added at
// a cut: the parts played one after the other are the message.
inline constexpr std::size_t kMaxPartFrames = 5 * 60 * kSampleRate;

class Synthesizer {
 public:
  Synthesizer() = default;
  ~Synthesizer();
  Synthesizer(const Synthesizer&) = delete;
  Synthesizer& operator=(const Synthesizer&) = delete;

  // Loads espeak-ng and `default_voice` (a voice name; empty: "en"). False
  // with a reason in *error when espeak-ng or the voice cannot be loaded.
  bool Open(const std::string& default_voice, std::string* error);

  const std::vector<VoiceInfo>& Voices() const { return voices_; }

  // Synthesizes one message and hands it to `deliver`: normally once, with
  // `last` set; a message longer than kMaxPartFrames in parts. Every mark of
  // the message is in one of them, in order. `cancelled` is asked while
  // espeak-ng works (every 20 ms of audio or so); once it says true nothing
  // more is delivered.
  void Speak(RequestType type, const std::string& text,
             const VoiceSettings& settings,
             const std::function<void(Utterance)>& deliver,
             const std::function<bool()>& cancelled);

 private:
  // The voice, loaded only when another is asked for, and the parameters.
  void Apply(const VoiceSettings& settings);
  void SetParameters(const VoiceSettings& settings);

  std::string default_voice_;
  std::string applied_voice_;  // what Apply last selected
  std::vector<VoiceInfo> voices_;
  std::map<std::string, std::string> variant_files_;  // name -> file name
  int rate_ = 0;                                      // espeak-ng's sample rate
  soxr* resampler_ = nullptr;  // to 48 kHz, kept from message to message
};

}  // namespace speechd

#endif  // SPEECHD_MODULE_SYNTHESIZER_H_
