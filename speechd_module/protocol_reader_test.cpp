/*
 * Drives ProtocolReader with plain line sequences through Feed, which gathers every non-empty
 * reply and keeps the last request. The tests check text gathering and dot unescaping, the order
 * and splitting of settings, and each single-line command with its error replies. They also check
 * the words of LIST VOICES and DEBUG, and that command names inside a block are read as text.
 */
#include "speechd_module/protocol_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace speechd {
namespace {

// Feeds lines; returns every reply and the last request.
struct Fed {
  std::vector<std::string> replies;
  std::optional<Request> request;
};

// Feeds each line into the same reader in order, so block state carries from line to line as it
// does in the program.
Fed Feed(ProtocolReader& reader, const std::vector<std::string>& lines) {
  Fed fed;
  for (const std::string& line : lines) {
    Step step = reader.Take(line);
    // Empty replies are dropped, so replies lists only lines the reader asks to be written.
    if (!step.reply.empty()) fed.replies.push_back(step.reply);
    // A later request would replace an earlier one; each sequence here produces at most one.
    if (step.request) fed.request = std::move(step.request);
  }
  return fed;
}

TEST(ProtocolReaderTest, SpeakCollectsTextUntilTheDotAndUndoesDotEscaping) {
  ProtocolReader reader;
  Fed fed =
      Feed(reader, {"SPEAK", "<speak>one", "..", "...x", "two</speak>", "."});
  EXPECT_EQ(std::vector<std::string>{"202 OK RECEIVING MESSAGE"}, fed.replies);
  ASSERT_TRUE(fed.request);
  EXPECT_EQ(RequestType::kSpeak, fed.request->type);
  EXPECT_EQ("<speak>one\n.\n..x\ntwo</speak>", fed.request->text);
  EXPECT_FALSE(reader.InBlock());
}

TEST(ProtocolReaderTest, SettingsKeepTheirOrderAndSplitAtTheFirstEquals) {
  ProtocolReader reader;
  // "voice=a=b" splits at its first =, leaving a=b as the value.
  Fed fed = Feed(reader, {"SET", "rate=20", "voice=a=b", "language=NULL", "."});
  ASSERT_TRUE(fed.request);
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ((std::vector<Pair>{
                {"rate", "20"}, {"voice", "a=b"}, {"language", "NULL"}}),
            fed.request->settings);
  // SET's closing reply depends on the values, so it is the caller's.
  EXPECT_EQ(std::vector<std::string>{"203 OK RECEIVING SETTINGS"}, fed.replies);
}

TEST(ProtocolReaderTest, CommandsWithoutBlocksAndTheirReplies) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> replies;
    std::optional<RequestType> type;
  };
  // Each case runs on a fresh reader; replies lists every reply in order, and type is the request
  // expected, or nullopt for none.
  const std::vector<Case> cases = {
      {{"INIT"}, {}, RequestType::kInit},
      {{"STOP"}, {}, RequestType::kStop},
      {{"PAUSE"}, {}, RequestType::kPause},
      {{"LIST VOICES"}, {}, RequestType::kListVoices},
      {{"LIST VOICES en"}, {}, RequestType::kListVoices},
      {{"LIST VOICES en-GB male1"}, {}, RequestType::kListVoices},
      {{"DEBUG ON /tmp/x.log "}, {}, RequestType::kDebug},
      {{"DEBUG OFF "}, {}, RequestType::kDebug},
      {{"QUIT"}, {}, RequestType::kQuit},
      {{"AUDIO", "audio_output_method=server", "."},
       {"207 OK RECEIVING AUDIO SETTINGS"},
       RequestType::kAudio},
      {{"LOGLEVEL", "log_level=4", "."},
       {"207 OK RECEIVING LOGLEVEL SETTINGS", "203 OK LOGLEVEL SET"},
       RequestType::kLogLevel},
      {{"CHAR", "x", "."}, {"202 OK RECEIVING MESSAGE"}, RequestType::kChar},
      {{"KEY", "shift_a", "."},
       {"202 OK RECEIVING MESSAGE"},
       RequestType::kKey},
      {{"SOUND_ICON", "bell", "."},
       {"202 OK RECEIVING MESSAGE"},
       RequestType::kSoundIcon},
      // Bad input: its reply, no request.
      {{"speak"}, {"300 ERR UNKNOWN COMMAND"}, std::nullopt},
      {{"STOP now"}, {"300 ERR UNKNOWN COMMAND"}, std::nullopt},
      {{""}, {"300 ERR UNKNOWN COMMAND"}, std::nullopt},
      {{"SET", "rate", "."},
       {"203 OK RECEIVING SETTINGS", "302 ERROR BAD SYNTAX"},
       std::nullopt},
      {{"SET", "rate=", "."},
       {"203 OK RECEIVING SETTINGS", "302 ERROR BAD SYNTAX"},
       std::nullopt},
      {{"SET", "=1", "."},
       {"203 OK RECEIVING SETTINGS", "302 ERROR BAD SYNTAX"},
       std::nullopt},
      {{"LIST VOICES en male1 x"}, {"302 ERROR BAD SYNTAX"}, std::nullopt},
      {{"LIST VOICESen"}, {"300 ERR UNKNOWN COMMAND"}, std::nullopt},
      {{"DEBUG ON"}, {"302 ERROR BAD SYNTAX"}, std::nullopt},
      {{"DEBUG MAYBE"}, {"302 ERROR BAD SYNTAX"}, std::nullopt},
      {{"CHAR", "a", "b", "."},
       {"202 OK RECEIVING MESSAGE", "305 DATA MORE THAN ONE LINE"},
       std::nullopt},
      {{"KEY", "."},
       {"202 OK RECEIVING MESSAGE", "305 DATA MORE THAN ONE LINE"},
       std::nullopt},
      {{"SPEAK", "."},
       {"202 OK RECEIVING MESSAGE", "301 ERROR CANT SPEAK"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    ProtocolReader reader;
    Fed fed = Feed(reader, c.lines);
    // Tagged with the case's first line, so a failure names its case.
    EXPECT_EQ(c.replies, fed.replies) << c.lines.front();
    EXPECT_EQ(c.type.has_value(), fed.request.has_value()) << c.lines.front();
    // Types are compared only when both sides hold a request; a mismatch in presence is already
    // reported by the line above.
    if (c.type && fed.request) {
      EXPECT_EQ(*c.type, fed.request->type);
    }
    // Whatever came before, the next command is read as one.
    EXPECT_EQ(RequestType::kQuit, reader.Take("QUIT").request->type)
        << c.lines.front();
  }
}

TEST(ProtocolReaderTest, ListVoicesAndDebugCarryTheirWords) {
  const struct {
    const char* line;
    std::vector<std::string> words;
  } kCases[] = {
      {"LIST VOICES", {}},
      {"LIST VOICES de", {"de"}},
      {"LIST VOICES en-GB  female2", {"en-GB", "female2"}},
      {"DEBUG ON /tmp/module.log ", {"ON", "/tmp/module.log"}},
      {"DEBUG OFF ", {"OFF"}},
  };
  for (const auto& c : kCases) {
    // Every failure below is tagged with the line under test.
    SCOPED_TRACE(c.line);
    ProtocolReader reader;
    // A single Take: these commands open no block, so the request comes back from the one line.
    Step step = reader.Take(c.line);
    EXPECT_EQ("", step.reply);
    ASSERT_TRUE(step.request);
    EXPECT_EQ(c.words, step.request->words);
  }
}

TEST(ProtocolReaderTest, ACommandNameInsideABlockIsText) {
  ProtocolReader reader;
  // STOP and QUIT inside a SPEAK block are text lines, since the reader matches commands only
  // outside a block.
  Fed fed = Feed(reader, {"SPEAK", "STOP", "QUIT", "."});
  ASSERT_TRUE(fed.request);
  EXPECT_EQ("STOP\nQUIT", fed.request->text);
}

}  // namespace
}  // namespace speechd
