/*
 * Checks the reply reader on hand-built streams and on recorded module traces. Block writes an
 * audio block in the escaped wire form, and Audio, Reply and Event build the messages it should
 * decode to. One test decodes each good stream whole, split at every offset and byte by byte, and
 * expects the same messages each time. Another shows that any partly held message keeps Idle
 * false. A third shows that each malformed stream fails with its reason, keeps the earlier
 * messages and refuses later input. The last checks real traces.
 */
#include "speechd_module/hosted_reply_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace speechd {
namespace {

using Messages = std::vector<HostedMessage>;
using Type = HostedMessageType;

// An audio block as the module writes it: header lines, "705-AUDIO", NUL,
// the PCM with LF and 0x7D escaped, LF, "705 AUDIO".
std::string Block(const std::vector<std::int16_t>& samples, int channels = 1,
                  int rate = 22050, bool big_endian = false) {
  // num_samples is per channel: four samples in stereo give 2.
  std::string out =
      "705-bits=16\n705-num_channels=" + std::to_string(channels) +
      "\n705-sample_rate=" + std::to_string(rate) + "\n705-num_samples=" +
      std::to_string(samples.size() / static_cast<std::size_t>(channels)) +
      "\n705-big_endian=" + (big_endian ? "1" : "0") + "\n705-AUDIO" +
      std::string(1, '\0');
  for (std::int16_t sample : samples) {
    // Going through uint16 makes the byte split well defined for negatives: -2 is 0xFFFE, low
    // 0xFE, high 0xFF.
    const auto value = static_cast<std::uint16_t>(sample);
    const char low = static_cast<char>(value & 0xff);
    const char high = static_cast<char>(value >> 8);
    for (char byte :
         big_endian ? std::string{high, low} : std::string{low, high}) {
      // The same escape rule the reader undoes: only LF and 0x7D are prefixed, and flipped by XOR
      // 0x20.
      if (byte == '\n' || byte == 0x7d) {
        out += '\x7d';
        byte = static_cast<char>(byte ^ 0x20);
      }
      out += byte;
    }
  }
  // The LF ends the PCM, and "705 AUDIO" closes the block.
  return out + "\n705 AUDIO\n";
}

// type keeps its default, kReply.
HostedMessage Reply(int code, std::vector<std::string> lines) {
  HostedMessage m;
  m.code = code;
  m.lines = std::move(lines);
  return m;
}

HostedMessage Event(Type type, int code, std::string mark = "") {
  HostedMessage m;
  m.type = type;
  m.code = code;
  m.mark = std::move(mark);
  return m;
}

HostedMessage Audio(std::vector<std::int16_t> samples, int channels = 1,
                    int rate = 22050) {
  HostedMessage m;
  m.type = Type::kAudio;
  m.code = 705;
  m.audio.sample_rate = rate;
  m.audio.channels = channels;
  // Frames per channel, derived the same way as in Block so the two compare equal.
  m.audio.frames = static_cast<int>(samples.size()) / channels;
  m.audio.samples = std::move(samples);
  return m;
}

// Decodes `bytes` fed in one piece; the reader is left for checks.
Messages Decode(HostedReplyReader& reader, const std::string& bytes) {
  Messages out;
  // The result is ignored here; callers check Error() and Idle() instead.
  reader.Feed(bytes, out);
  return out;
}

// Both kinds of escaped byte in the first and the last sample, and in both
// halves of a sample.
const std::vector<std::int16_t> kEscapedEdges = {0x0a7d, 1,      -2,
                                                 0x7d0a, 0x0a0a, 0x7d7d};

TEST(HostedReplyReaderTest, DecodesRepliesEventsAndBlocks) {
  struct Case {
    std::string name;
    std::string bytes;
    Messages expected;
  };
  const std::vector<Case> cases = {
      {"init, two-line reply",
       "299-Espeak-ng: Initialized successfully.\n299 OK LOADED "
       "SUCCESSFULLY\n",
       {Reply(299, {"Espeak-ng: Initialized successfully.",
                    "OK LOADED SUCCESSFULLY"})}},
      {"one-line replies",
       "207 OK RECEIVING AUDIO SETTINGS\n203 OK AUDIO INITIALIZED\n200 OK "
       "SPEAKING\n303 ERROR INVALID PARAMETER OR VALUE\n",
       {Reply(207, {"OK RECEIVING AUDIO SETTINGS"}),
        Reply(203, {"OK AUDIO INITIALIZED"}), Reply(200, {"OK SPEAKING"}),
        Reply(303, {"ERROR INVALID PARAMETER OR VALUE"})}},
      {"voice list",
       "200-a\ten\tnone\n200-b\tde\tnone\n200 OK VOICE LIST SENT\n",
       {Reply(200, {"a\ten\tnone", "b\tde\tnone", "OK VOICE LIST SENT"})}},
      {"every event; an empty line after a mark is ignored",
       "701 BEGIN\n700-first mark\n700 INDEX MARK\n\n703 STOP\n704 PAUSE\n"
       "702 END\n",
       {Event(Type::kBegin, 701), Event(Type::kIndexMark, 700, "first mark"),
        Event(Type::kStop, 703), Event(Type::kPause, 704),
        Event(Type::kEnd, 702)}},
      {"escaped bytes at a block's edges, then a mark between two blocks",
       Block(kEscapedEdges) + "700-m\n700 INDEX MARK\n" + Block({3, 4}),
       {Audio(kEscapedEdges), Event(Type::kIndexMark, 700, "m"),
        Audio({3, 4})}},
      {"two blocks back to back, stereo at 16 kHz and an empty one",
       Block({1, -1, 0x7d, 0x0a}, 2, 16000) + Block({}),
       {Audio({1, -1, 0x7d, 0x0a}, 2, 16000), Audio({})}},
      {"big-endian samples",
       Block(kEscapedEdges, 1, 22050, true),
       {Audio(kEscapedEdges)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostedReplyReader reader;
    EXPECT_EQ(c.expected, Decode(reader, c.bytes));
    EXPECT_EQ("", reader.Error());
    EXPECT_TRUE(reader.Idle());

    // The same messages whatever the split: at every byte, and byte by byte.
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      HostedReplyReader split;
      Messages out;
      ASSERT_TRUE(split.Feed(c.bytes.substr(0, cut), out));
      ASSERT_TRUE(split.Feed(c.bytes.substr(cut), out));
      ASSERT_EQ(c.expected, out) << "cut at " << cut;
    }
    HostedReplyReader bytewise;
    Messages out;
    // Each one-byte Feed must leave the reader in a state the next byte continues from.
    for (char byte : c.bytes) bytewise.Feed(std::string(1, byte), out);
    EXPECT_EQ(c.expected, out);
  }
}

TEST(HostedReplyReaderTest, HeldPartsAreNotIdle) {
  // Each stops mid-message: a partial line, a mark awaiting "700 INDEX MARK", an open reply, a
  // header line, and a block cut at byte 90 inside its "705-AUDIO" line.
  for (const std::string& part :
       {std::string("701 BEG"), std::string("700-m\n"), std::string("200-a\n"),
        std::string("705-bits=16\n"), Block({1, 2}).substr(0, 90)}) {
    HostedReplyReader reader;
    EXPECT_TRUE(Decode(reader, part).empty()) << part;
    EXPECT_FALSE(reader.Idle()) << part;
  }
}

TEST(HostedReplyReaderTest, MalformedInputIsAnErrorAndStopsTheReader) {
  // Fed after each fault to show that even a well-formed block is refused.
  const std::string good = Block({5, 6});
  const std::string header =
      "705-bits=16\n705-num_channels=1\n705-sample_rate=22050\n"
      "705-num_samples=2\n705-big_endian=0\n705-AUDIO" +
      std::string(1, '\0');
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The header promises 2 mono frames, so 4 PCM bytes: "abc" is short, "abcde" long. An escape
  // before LF or before 'a' escapes a byte that needs none. "705-AUDIO" without its NUL reads as a
  // header line with no '='. The last case has no LF, so it fails on byte 4097.
  const std::vector<Case> cases = {
      {header + "abc\n705 AUDIO\n", "shorter than its num_samples"},
      {header + "abcde\n705 AUDIO\n", "longer than its num_samples"},
      {header + "ab\x7d\n705 AUDIO\n", "an escape of a byte that needs none"},
      {header + "ab\x7d"
                "a\n705 AUDIO\n",
       "an escape of a byte"},
      {header + "abcd\n702 END\n", "an audio block not closed"},
      {"705-bits=8\n705-num_channels=1\n705-sample_rate=22050\n"
       "705-num_samples=2\n705-big_endian=0\n705-AUDIO" +
           std::string(1, '\0'),
       "not of 16-bit samples"},
      {"705-bits=16\n705-num_channels=1\n705-sample_rate=22050\n"
       "705-num_samples=999999999999\n705-big_endian=0\n705-AUDIO" +
           std::string(1, '\0'),
       "too large"},
      {"705-bits=16\n705-num_channels=0\n705-sample_rate=22050\n"
       "705-num_samples=2\n705-big_endian=0\n705-AUDIO" +
           std::string(1, '\0'),
       "channel count"},
      {"705-bits=16\n705-num_samples=2\n705-AUDIO" + std::string(1, '\0'),
       "header incomplete"},
      {"705-bits=-16\n", "not a count"},
      {"705-bits=16\n701 BEGIN\n", "header cut short"},
      {"705-AUDIO\n", "without a value"},
      {"705 AUDIO\n", "without a block"},
      {"700-m\n702 END\n", "a mark name not closed"},
      {"700 INDEX MARK\n", "without its name"},
      {"702-END\n", "an event on several lines"},
      {"200-a\n299 OK\n", "two codes"},
      {"OK\n", "not a reply line"},
      {"20x OK\n", "not a reply line"},
      {std::string("200 O\0K\n", 8), "a NUL byte"},
      {std::string(kMaxReplyLineBytes + 1, 'x'), "a line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    HostedReplyReader reader;
    Messages out;
    // What came before the fault is still delivered.
    ASSERT_TRUE(reader.Feed("701 BEGIN\n", out));
    EXPECT_FALSE(reader.Feed(c.bytes, out));
    EXPECT_NE(std::string::npos, reader.Error().find(c.error))
        << reader.Error();
    EXPECT_EQ(Messages{Event(Type::kBegin, 701)}, out);
    // Nothing after a fault is read.
    EXPECT_FALSE(reader.Feed(good, out));
    EXPECT_EQ(1u, out.size());
    // Not idle, since a stored error counts as held state.
    EXPECT_FALSE(reader.Idle());
  }
}

std::string ReadTrace(const std::string& name) {
  std::ifstream in(std::string(HOSTED_TRACES_DIR) + "/" + name,
                   std::ios::binary);
  // A missing file yields an empty string, which the ASSERT_FALSE below catches.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Traces of the real modules, recorded with scripts/record-hosted-trace:
// INIT, AUDIO for server audio, SET, one SPEAK, QUIT.
TEST(HostedReplyReaderTest, DecodesWhatRealModulesWrote) {
  struct Case {
    std::string trace;
    int rate;
    std::vector<std::string> marks;
  };
  const std::vector<Case> cases = {
      {"hosted-espeak-ng.bin", 22050, {"a"}},
      // flite drops the marks.
      {"hosted-flite.bin", 16000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    const std::string bytes = ReadTrace(c.trace);
    ASSERT_FALSE(bytes.empty());
    HostedReplyReader reader;
    const Messages messages = Decode(reader, bytes);
    EXPECT_EQ("", reader.Error());
    EXPECT_TRUE(reader.Idle());

    // The replies in order, then the message: BEGIN, blocks and marks, END.
    std::vector<int> codes;
    std::vector<std::string> marks;
    std::size_t blocks = 0;
    std::size_t frames = 0;
    for (const HostedMessage& m : messages) {
      if (m.type == Type::kAudio) {
        ++blocks;
        // Summing samples counts frames only because every block is checked to be mono.
        frames += m.audio.samples.size();
        EXPECT_EQ(c.rate, m.audio.sample_rate);
        EXPECT_EQ(1, m.audio.channels);
        EXPECT_EQ(static_cast<std::size_t>(m.audio.frames),
                  m.audio.samples.size());
        continue;
      }
      if (m.type == Type::kIndexMark) marks.push_back(m.mark);
      codes.push_back(m.code);
    }
    // The code of every non-audio message in order; one 700 per expected mark is added before the
    // closing 702 and 210.
    std::vector<int> expected = {299, 207, 203, 203, 203, 202, 200, 701};
    for (std::size_t i = 0; i < c.marks.size(); ++i) expected.push_back(700);
    expected.insert(expected.end(), {702, 210});
    EXPECT_EQ(expected, codes);
    EXPECT_EQ(c.marks, marks);
    EXPECT_GE(blocks, 2u);
    // A short word, well over a tenth of a second of audio.
    EXPECT_GT(frames, static_cast<std::size_t>(c.rate / 10));

    // Byte by byte, the same.
    HostedReplyReader bytewise;
    Messages out;
    for (char byte : bytes) bytewise.Feed(std::string(1, byte), out);
    EXPECT_EQ(messages, out);
  }
}

}  // namespace
}  // namespace speechd
