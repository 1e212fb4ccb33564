#include "speechd_module/voice_settings.h"

#include <gtest/gtest.h>

#include "speechd_module/module_config.h"

namespace speechd {
namespace {

TEST(VoiceSettingsTest, NumbersMapOntoTheSynthesizersScales) {
  struct Case {
    int value;
    int wpm, pitch, volume;
  };
  for (const Case& c : {Case{-100, 80, 0, 0}, Case{0, 175, 50, 50},
                        Case{50, 312, 75, 75}, Case{100, 450, 100, 100}}) {
    VoiceSettings s;
    const std::string v = std::to_string(c.value);
    ASSERT_TRUE(ApplySetting(s, "rate", v));
    ASSERT_TRUE(ApplySetting(s, "pitch", v));
    ASSERT_TRUE(ApplySetting(s, "volume", v));
    SynthParameters p = ToSynthParameters(s);
    EXPECT_EQ(c.wpm, p.words_per_minute) << c.value;
    EXPECT_EQ(c.pitch, p.pitch) << c.value;
    EXPECT_EQ(c.volume, p.volume) << c.value;
  }
}

TEST(VoiceSettingsTest, BadValuesLeaveTheSettingsAsTheyWere) {
  VoiceSettings s;
  ASSERT_TRUE(ApplySetting(s, "rate", "30"));
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, const char*>>{
           {"rate", "101"},
           {"rate", "fast"},
           {"rate", ""},
           {"pitch", "-5x"},
           {"punctuation_mode", "loud"},
           {"cap_let_recogn", "yes"}}) {
    EXPECT_FALSE(ApplySetting(s, name, value)) << name << "=" << value;
  }
  EXPECT_EQ(30, s.rate);
  EXPECT_TRUE(ApplySetting(s, "spelling_mode", "on"));  // known, unused
}

TEST(VoiceSettingsTest, NullAndTheServersNoLanguageMeanTheDefault) {
  VoiceSettings s;
  ASSERT_TRUE(ApplySetting(s, "language", "fr"));
  ASSERT_TRUE(ApplySetting(s, "synthesis_voice", "German"));
  ASSERT_TRUE(ApplySetting(s, "language", "c"));
  ASSERT_TRUE(ApplySetting(s, "synthesis_voice", "NULL"));
  EXPECT_EQ("", s.language);
  EXPECT_EQ("", s.synthesis_voice);
  EXPECT_EQ(2, VoiceGender("female3"));
  EXPECT_EQ(3, VoiceVariant("female3"));
  EXPECT_EQ(0, VoiceGender("child_male"));
}

TEST(ModuleConfigTest, ReadsItsOptionsAndIgnoresTheRest) {
  ModuleConfig c = ParseModuleConfig(
      "# comment\nDebug 0\n  PlayerBinary \"/opt/a r/player\"  \n"
      "DefaultVoice en-us\n#DefaultVoice fr\n");
  EXPECT_EQ("/opt/a r/player", c.player);
  EXPECT_EQ("en-us", c.default_voice);
}

}  // namespace
}  // namespace speechd
