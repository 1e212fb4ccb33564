#include "resident/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "resident/test_util.h"

namespace resident {
namespace {

TEST(DecodeHeader, ReadsFourLittleEndianFields) {
  const unsigned char bytes[kHeaderBytes] = {
      'K',  'S',  'T',  'A',   // magic
      0x01, 0x00, 0x00, 0x00,  // type
      0x78, 0x56, 0x34, 0x12,  // id
      0x00, 0x00, 0x00, 0x04,  // length
  };
  const Header h = DecodeHeader(bytes);
  EXPECT_EQ(0x4154534Bu, h.magic);
  EXPECT_EQ(kMagic, h.magic);
  EXPECT_EQ(1u, h.type);
  EXPECT_EQ(0x12345678u, h.id);
  EXPECT_EQ(0x04000000u, h.length);
}

TEST(DecodeHeader, HighBitsStayUnsigned) {
  const test::Bytes bytes = test::Header(0xFFFFFFFF, 0xFFFFFFFF, 0x80000000);
  const Header h = DecodeHeader(bytes.data());
  EXPECT_EQ(0xFFFFFFFFu, h.type);
  EXPECT_EQ(4294967295u, h.id);
  EXPECT_EQ(0x80000000u, h.length);
}

TEST(Classify, EveryRuleAtItsEdges) {
  const struct {
    const char* name;
    std::uint32_t magic, type, length;
    Command expected;
  } kCases[] = {
      {"bad magic", 0x41545349, kTypePlay, 0, Command::kMalformed},
      {"magic byte-swapped", 0x4B535441, kTypePlay, 0, Command::kMalformed},
      {"type 0", kMagic, 0, 0, Command::kMalformed},
      {"type 5", kMagic, 5, 0, Command::kMalformed},
      {"load length 0", kMagic, kTypeLoad, 0, Command::kMalformed},
      {"load length 2", kMagic, kTypeLoad, 2, Command::kMalformed},
      {"load length 4", kMagic, kTypeLoad, 4, Command::kLoad},
      {"load length 6", kMagic, kTypeLoad, 6, Command::kMalformed},
      {"load maximum", kMagic, kTypeLoad, 67108864, Command::kLoad},
      {"load above maximum", kMagic, kTypeLoad, 67108868, Command::kMalformed},
      {"load all ones", kMagic, kTypeLoad, 0xFFFFFFFC, Command::kMalformed},
      {"play", kMagic, kTypePlay, 0, Command::kPlay},
      {"play with payload", kMagic, kTypePlay, 4, Command::kMalformed},
      {"stop", kMagic, kTypeStop, 0, Command::kStop},
      {"stop with payload", kMagic, kTypeStop, 1, Command::kMalformed},
      {"quit", kMagic, kTypeQuit, 0, Command::kQuit},
      {"quit with length", kMagic, kTypeQuit, 0xFFFFFFFF, Command::kQuit},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Classify(Header{c.magic, c.type, 7, c.length}));
  }
}

TEST(WriteEvent, OneExactLinePerEvent) {
  const struct {
    const char* event;
    std::uint32_t id;
    std::size_t frames;
    const char* line;
  } kCases[] = {
      {"ready", 0, 0, "{\"event\":\"ready\",\"id\":0,\"frames\":0}\n"},
      {"loaded", 7, 24000,
       "{\"event\":\"loaded\",\"id\":7,\"frames\":24000}\n"},
      {"busy", 4294967295u, 0,
       "{\"event\":\"busy\",\"id\":4294967295,\"frames\":0}\n"},
      {"loaded", 1, 16777216,
       "{\"event\":\"loaded\",\"id\":1,\"frames\":16777216}\n"},
      {"completed", 2, SIZE_MAX,
       "{\"event\":\"completed\",\"id\":2,\"frames\":18446744073709551615}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    test::Output out;
    WriteEvent(out.stream(), c.event, c.id, c.frames);
    EXPECT_EQ(c.line, out.Text());
  }
}

TEST(WriteEvent, FlushesEachLineAtOnce) {
  // A fully buffered stream must still hand the line over immediately.
  char sink[128] = {};
  std::FILE* out = fmemopen(sink, sizeof sink, "w");
  char buffer[BUFSIZ];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  WriteEvent(out, "ready", 0, 0);
  EXPECT_STREQ("{\"event\":\"ready\",\"id\":0,\"frames\":0}\n", sink);
  std::fclose(out);
}

}  // namespace
}  // namespace resident
