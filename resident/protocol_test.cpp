/*
 * Checks how a frame's 16 header bytes are decoded into four unsigned fields, and how Classify
 * turns a decoded header into a command. The DecodeHeader tests pass either a literal byte array
 * or one built by test::Header, which writes each field little-endian. The Classify test runs a
 * table of headers, each placed just inside or just outside one acceptance rule.
 */
#include "resident/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "resident/test_util.h"

namespace resident {
namespace {

// The first four bytes, read least significant first, must give 0x4154534B and equal kMagic. The
// length's bytes put 0x04 last, so it lands in the top byte as 0x04000000; reading the bytes in
// the other order would fail this check.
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

// Fields set to all ones or only the top bit must come back unchanged, with no sign extension into
// a wider or negative value.
TEST(DecodeHeader, HighBitsStayUnsigned) {
  const test::Bytes bytes = test::Header(0xFFFFFFFF, 0xFFFFFFFF, 0x80000000);
  const Header h = DecodeHeader(bytes.data());
  EXPECT_EQ(0xFFFFFFFFu, h.type);
  EXPECT_EQ(4294967295u, h.id);
  EXPECT_EQ(0x80000000u, h.length);
}

// Taken together, the cases require Load lengths to be nonzero multiples of 4, at most 67108864: 2
// and 6 fail, 4 passes, and 67108868 fails. Play and Stop must carry length 0, while Quit is
// accepted whatever its length.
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
    // Every case uses id 7, so the expected command follows only from the magic, type and length
    // in the table.
    EXPECT_EQ(c.expected, Classify(Header{c.magic, c.type, 7, c.length}));
  }
}

}  // namespace
}  // namespace resident
