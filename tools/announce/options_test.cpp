/*
 * Checks that ParseOptions keeps every option and file in a good command line, and refuses bad
 * ones with a message.
 */
#include "tools/announce/options.h"

#include <gtest/gtest.h>

namespace announce {
namespace {

TEST(OptionsTest, Accepted) {
  std::string error;
  // "--" makes the following "--b.wav" a file, not an option.
  auto o = ParseOptions({"--json", "--stop-after", "250", "--player", "/p",
                         "a.wav", "--", "--b.wav"},
                        &error);
  ASSERT_TRUE(o) << error;
  EXPECT_TRUE(o->json);
  EXPECT_EQ(o->stop_after_ms, 250);
  EXPECT_EQ(o->player, "/p");
  EXPECT_EQ(o->files, (std::vector<std::string>{"a.wav", "--b.wav"}));
}

TEST(OptionsTest, Refused) {
  // No arguments, an option but no file, a missing value, a non-numeric, negative or suffixed
  // --stop-after, and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--json"},
      {"--stop-after"},
      {"--stop-after", "soon", "a.wav"},
      {"--stop-after", "-5", "a.wav"},
      {"--stop-after", "5ms", "a.wav"},
      {"--loud", "a.wav"},
  };
  for (const auto& args : cases) {
    std::string error;
    EXPECT_FALSE(ParseOptions(args, &error)) << ::testing::PrintToString(args);
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace announce
