#ifndef TOOLS_ANNOUNCE_CONVERT_H_
#define TOOLS_ANNOUNCE_CONVERT_H_

// Sample conversion to the player's format.

#include <cstdint>
#include <vector>

namespace announce {

// Interleaved float samples in [-1, 1) with `channels` channels at `rate`
// frames per second, to interleaved s16 stereo at 48 kHz: mono goes to both
// sides, more than two channels are mixed down to mono, other rates are
// resampled (libsoxr, high quality), and samples are rounded and clipped.
std::vector<std::int16_t> ToPlayerFormat(const std::vector<float>& samples,
                                         int channels, int rate);

}  // namespace announce

#endif  // TOOLS_ANNOUNCE_CONVERT_H_
