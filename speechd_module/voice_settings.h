#ifndef SPEECHD_MODULE_VOICE_SETTINGS_H_
#define SPEECHD_MODULE_VOICE_SETTINGS_H_

// What SET asks for, kept between messages, and its translation into the
// synthesizer's parameters. Pure: no synthesizer calls here.

#include <string>
#include <string_view>

namespace speechd {

enum class Punctuation { kNone, kSome, kMost, kAll };
enum class Capitals { kNone, kSpell, kIcon };

struct VoiceSettings {
  int rate = 0;  // -100 (slowest) .. 100 (fastest); 0 is normal
  int pitch = 0;
  int pitch_range = 0;
  int volume = 0;
  Punctuation punctuation = Punctuation::kNone;
  Capitals capitals = Capitals::kNone;
  std::string voice_type;       // "male1", "female2", ...; empty: default
  std::string language;         // "en", "fr-FR"; empty: the default voice's
  std::string synthesis_voice;  // a name from LIST VOICES; empty: none
};

// Applies one name=value line. False (and `settings` unchanged) for a name
// the server does not send or a value out of range or not understood, as
// speech-dispatcher's own modules refuse them; spelling_mode (on, off) is
// accepted and ignored. "NULL" resets language and synthesis_voice to their
// defaults.
bool ApplySetting(VoiceSettings& settings, std::string_view name,
                  std::string_view value);

// The synthesizer's scales, as speech-dispatcher's own espeak-ng module
// (Debian's configuration) sets them for the same settings, so that a voice
// sounds as its users know it.
struct SynthParameters {
  int words_per_minute;  // 80 .. 449, 170 at rate 0
  int pitch;             // 0 .. 100, 50 at pitch 0
  int range;             // 0 .. 100, 50 at pitch_range 0
  int volume;            // 0 .. 200, 100 at volume 0: volume + 100, as
                         // that module sets it; espeak-ng limits its own
                         // peaks above its normal 100, and the synthesizer
                         // keeps the rest from clipping (synthesizer.h)
  int punctuation;       // 0 none, 1 all, 2 the listed characters
  const wchar_t* punctuation_list;  // the characters named when 2
  int capitals;                     // 0 none, 1 a sound, 2 spelled
};
SynthParameters ToSynthParameters(const VoiceSettings& settings);

// What a voice type asks of espeak-ng's voice choice: the gender (1 male,
// 2 female, 0 no preference), the variant's number and the age. The first
// of each gender is the plain voice ("male1" variant 0), the second and
// third variants 1 and 2, a child age 10; anything else asks for nothing.
int VoiceGender(std::string_view voice_type);
int VoiceVariant(std::string_view voice_type);
int VoiceAge(std::string_view voice_type);

}  // namespace speechd

#endif  // SPEECHD_MODULE_VOICE_SETTINGS_H_
