/*
 * Checks that ApplySetting and ToSynthParameters give the espeak-ng module's numbers, and that
 * voice types map to a gender, a variant and an age. It also checks that refused lines leave the
 * settings untouched, that "NULL" and "c" restore the defaults, and that ParseModuleConfig picks
 * its options out of a configuration text.
 */
#include "speechd_module/voice_settings.h"

#include <gtest/gtest.h>

#include "speechd_module/module_config.h"

namespace speechd {
namespace {

// The values speech-dispatcher's espeak-ng module sets, with Debian's
// configuration (rates 80, 170, 449), for the same settings.
TEST(VoiceSettingsTest, NumbersMapOntoTheSynthesizersScales) {
  struct Case {
    int value;
    int wpm, pitch, volume;
  };
  // Volume is the setting + 100.
  for (const Case& c : {Case{-100, 80, 0, 0}, Case{-33, 141, 33, 67},
                        Case{0, 170, 50, 100}, Case{33, 262, 66, 133},
                        Case{50, 309, 75, 150}, Case{100, 449, 100, 200}}) {
    VoiceSettings s;
    const std::string v = std::to_string(c.value);
    ASSERT_TRUE(ApplySetting(s, "rate", v));
    ASSERT_TRUE(ApplySetting(s, "pitch", v));
    ASSERT_TRUE(ApplySetting(s, "pitch_range", v));
    ASSERT_TRUE(ApplySetting(s, "volume", v));
    SynthParameters p = ToSynthParameters(s);
    EXPECT_EQ(c.wpm, p.words_per_minute) << c.value;
    EXPECT_EQ(c.pitch, p.pitch) << c.value;
    // Range goes through the same AboutBaseline mapping as pitch, so one expected column serves
    // both.
    EXPECT_EQ(c.pitch, p.range) << c.value;
    EXPECT_EQ(c.volume, p.volume) << c.value;
  }
}

TEST(VoiceSettingsTest, VoiceTypesAskForThePlainVoiceFirst) {
  struct Case {
    const char* type;
    int gender, variant, age;
  };
  for (const Case& c :
       {Case{"male1", 1, 0, 0}, Case{"male2", 1, 1, 0}, Case{"male3", 1, 2, 0},
        Case{"female1", 2, 0, 0}, Case{"female2", 2, 1, 0},
        Case{"female3", 2, 2, 0}, Case{"child_male", 1, 0, 10},
        Case{"child_female", 2, 0, 10}, Case{"", 0, 0, 0}}) {
    EXPECT_EQ(c.gender, VoiceGender(c.type)) << c.type;
    EXPECT_EQ(c.variant, VoiceVariant(c.type)) << c.type;
    EXPECT_EQ(c.age, VoiceAge(c.type)) << c.type;
  }
}

TEST(VoiceSettingsTest, BadValuesLeaveTheSettingsAsTheyWere) {
  VoiceSettings s;
  // Sets a known starting value: after every refused line below, rate must still read 30.
  ASSERT_TRUE(ApplySetting(s, "rate", "30"));
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, const char*>>{
           {"rate", "101"},
           {"rate", "fast"},
           {"rate", ""},
           {"pitch", "-5x"},
           {"punctuation_mode", "loud"},
           {"cap_let_recogn", "yes"},
           {"voice", "robot"},
           {"voice", "NULL"},
           {"spelling_mode", "maybe"},
           {"punctuation_some", "on"},
           {"speed", "10"}}) {
    // Covers out-of-range, non-numeric and empty numbers, unknown mode values, a voice outside the
    // eight types ("NULL" included) and unknown names.
    EXPECT_FALSE(ApplySetting(s, name, value)) << name << "=" << value;
  }
  EXPECT_EQ(30, s.rate);
  EXPECT_TRUE(ApplySetting(s, "spelling_mode", "on"));  // known, unused
  EXPECT_TRUE(ApplySetting(s, "voice", "child_female"));
}

TEST(VoiceSettingsTest, NullAndTheServersNoLanguageMeanTheDefault) {
  VoiceSettings s;
  ASSERT_TRUE(ApplySetting(s, "language", "fr"));
  ASSERT_TRUE(ApplySetting(s, "synthesis_voice", "German"));
  // "c" is turned into "NULL", so it clears the language just as "NULL" clears the synthesis
  // voice.
  ASSERT_TRUE(ApplySetting(s, "language", "c"));
  ASSERT_TRUE(ApplySetting(s, "synthesis_voice", "NULL"));
  EXPECT_EQ("", s.language);
  EXPECT_EQ("", s.synthesis_voice);
}

TEST(ModuleConfigTest, ReadsItsOptionsAndIgnoresTheRest) {
  // Comment lines, including a commented-out DefaultVoice, are expected to be skipped, and the
  // quoted player path keeps its inner space while the blanks around it are dropped.
  ModuleConfig c = ParseModuleConfig(
      "# comment\nDebug 0\n  PlayerBinary \"/opt/a r/player\"  \n"
      "DefaultVoice en-us\n#DefaultVoice fr\n");
  EXPECT_EQ("/opt/a r/player", c.player);
  EXPECT_EQ("en-us", c.default_voice);
}

}  // namespace
}  // namespace speechd
