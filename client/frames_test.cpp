/*
 * Pins the exact bytes of an encoded header and of encoded samples, and the Load sizes just either
 * side of each refusal rule.
 */
#include "client/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace announcement_resident {
namespace {

std::string Bytes(const std::byte* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

TEST(FramesTest, HeaderIsLittleEndianWhateverTheMachine) {
  // After the magic, type 2 is 02 00 00 00, and 0x01020304 turns into 04 03 02 01.
  Header h = EncodeHeader(2, 0x01020304, 0x0A0B0C0D);
  EXPECT_EQ(
      Bytes(h.data(), h.size()),
      std::string("KSTA\x02\x00\x00\x00\x04\x03\x02\x01\x0D\x0C\x0B\x0A", 16));
}

TEST(FramesTest, SamplesAreSigned16BitLittleEndian) {
  // 0x1234 is written 34 12, and -32768 (0x8000) is written 00 80.
  const std::int16_t samples[] = {-2, 3, 0x1234, -32768};
  std::byte out[8];
  EncodeSamples(samples, out);
  EXPECT_EQ(Bytes(out, 8), std::string("\xFE\xFF\x03\x00\x34\x12\x00\x80", 8));
}

TEST(FramesTest, LoadSizesThePlayerWouldRefuse) {
  struct Case {
    std::size_t bytes;
    bool refused;
  };
  // Sizes 2 and 6 are not multiples of 4 bytes. 67108864 is the largest size accepted, and 4 bytes
  // more is refused as too long.
  for (Case c : {Case{0, true}, Case{2, true}, Case{4, false}, Case{6, true},
                 Case{67108864, false}, Case{67108868, true}}) {
    EXPECT_EQ(!LoadSizeProblem(c.bytes).empty(), c.refused) << c.bytes;
  }
}

}  // namespace
}  // namespace announcement_resident
