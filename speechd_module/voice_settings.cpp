/*
 * Turns the name=value lines of SET into VoiceSettings, and those settings into the synthesizer's
 * parameters and voice-choice numbers. ApplySetting checks each value before it stores it, so a
 * refused line leaves the settings as they were. ToSynthParameters maps the stored -100..100
 * numbers through Scale and AboutBaseline and turns the modes into codes. VoiceGender,
 * VoiceVariant and VoiceAge read the stored voice type.
 */
#include "speechd_module/voice_settings.h"

#include <charconv>
#include <optional>

namespace speechd {
namespace {

// Accepts only a whole decimal integer in -100..100 that fills the entire value: from_chars fails
// on empty text or a leading '+', and the ptr != end check refuses trailing text such as "-5x".
std::optional<int> Percent(std::string_view value) {
  int n = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, n);
  if (ec != std::errc() || ptr != end || n < -100 || n > 100) {
    return std::nullopt;
  }
  return n;
}

// -100..100 onto low..high with 0 at `middle`, truncated towards zero.
int Scale(int n, int low, int middle, int high) {
  // Each side is scaled on its own, so the two halves can have different slopes: with 80, 170,
  // 449, n = 33 gives 170 + 279*33/100 = 262, and n = -33 gives 170 + 90*-33/100 = 170 - 29 = 141,
  // because the division truncates towards zero.
  if (n >= 0) return middle + (high - middle) * n / 100;
  return middle + (middle - low) * n / 100;
}

// -100..100 onto 0..100 about a voice's baseline of 50, truncated down.
int AboutBaseline(int n) {
  constexpr int kBaseline = 50;
  // For example, n = -33 gives 67*50/100 = 33, n = 33 gives 33*50/100 + 50 = 66, and the ends -100
  // and 100 give 0 and 100.
  if (n < 0) return (n + 100) * kBaseline / 100;
  return n * (100 - kBaseline) / 100 + kBaseline;
}

bool SetString(std::string& field, std::string_view value) {
  // The literal "NULL" stores an empty string, which the fields read as their default.
  field = value == "NULL" ? std::string() : std::string(value);
  return true;
}

}  // namespace

bool ApplySetting(VoiceSettings& s, std::string_view name,
                  std::string_view value) {
  // The four numeric settings share one path: choose the field, check the value, then store it, so
  // a bad value never reaches the field.
  int* number = name == "rate"          ? &s.rate
                : name == "pitch"       ? &s.pitch
                : name == "pitch_range" ? &s.pitch_range
                : name == "volume"      ? &s.volume
                                        : nullptr;
  if (number != nullptr) {
    std::optional<int> n = Percent(value);
    if (!n) return false;
    *number = *n;
    return true;
  }
  if (name == "punctuation_mode") {
    if (value == "none")
      s.punctuation = Punctuation::kNone;
    else if (value == "some")
      s.punctuation = Punctuation::kSome;
    else if (value == "most")
      s.punctuation = Punctuation::kMost;
    else if (value == "all")
      s.punctuation = Punctuation::kAll;
    else
      return false;
    return true;
  }
  if (name == "cap_let_recogn") {
    if (value == "none")
      s.capitals = Capitals::kNone;
    else if (value == "spell")
      s.capitals = Capitals::kSpell;
    else if (value == "icon")
      s.capitals = Capitals::kIcon;
    else
      return false;
    return true;
  }
  if (name == "voice") {
    for (std::string_view type :
         {"male1", "male2", "male3", "female1", "female2", "female3",
          "child_male", "child_female"}) {
      // Only the eight listed types are taken; any other value, "NULL" included, is refused rather
      // than clearing the voice type.
      if (value == type) return SetString(s.voice_type, value);
    }
    return false;
  }
  if (name == "language") {
    // "c" is the server's way of saying no language was asked for.
    return SetString(s.language, value == "c" ? "NULL" : value);
  }
  if (name == "synthesis_voice") return SetString(s.synthesis_voice, value);
  if (name == "spelling_mode") return value == "on" || value == "off";
  return false;
}

SynthParameters ToSynthParameters(const VoiceSettings& s) {
  int punctuation = 0;
  if (s.punctuation == Punctuation::kAll) punctuation = 1;
  if (s.punctuation == Punctuation::kSome ||
      s.punctuation == Punctuation::kMost)
    punctuation = 2;
  // "some" names symbols that change what text means; "most" adds the
  // brackets and the marks inside sentences, leaving the sentence ends.
  const wchar_t* list = nullptr;
  if (s.punctuation == Punctuation::kSome) list = L"#$%&*+/<=>@\\^_|~";
  if (s.punctuation == Punctuation::kMost) {
    list = L"#$%&*+/<=>@\\^_|~()[]{}-:;\"'";
  }
  int capitals = 0;
  if (s.capitals == Capitals::kIcon) capitals = 1;
  if (s.capitals == Capitals::kSpell) capitals = 2;
  // Volume is passed as volume + 100, so -100..100 becomes 0..200.
  return {Scale(s.rate, 80, 170, 449),
          AboutBaseline(s.pitch),
          AboutBaseline(s.pitch_range),
          s.volume + 100,
          punctuation,
          list,
          capitals};
}

int VoiceGender(std::string_view voice_type) {
  // "female..." does not start with "male", so the two checks cannot both match.
  if (voice_type.starts_with("male") || voice_type == "child_male") return 1;
  if (voice_type.starts_with("female") || voice_type == "child_female") {
    return 2;
  }
  return 0;
}

int VoiceVariant(std::string_view voice_type) {
  if (voice_type == "male2" || voice_type == "female2") return 1;
  if (voice_type == "male3" || voice_type == "female3") return 2;
  return 0;
}

int VoiceAge(std::string_view voice_type) {
  return voice_type.starts_with("child_") ? 10 : 0;
}

}  // namespace speechd
