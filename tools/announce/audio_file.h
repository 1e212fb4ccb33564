#ifndef TOOLS_ANNOUNCE_AUDIO_FILE_H_
#define TOOLS_ANNOUNCE_AUDIO_FILE_H_

// Audio files as the player takes them: whatever libsndfile reads (WAV,
// FLAC, Ogg, ...), at any rate, converted to s16 stereo at 48 kHz.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace announce {

// A file that cannot be played; the message is one line without the name.
class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AudioInfo {
  int rate = 0;
  int channels = 0;
  std::int64_t frames = 0;             // in the file
  std::uint64_t converted_frames = 0;  // at 48 kHz
};

// Opens the file and checks that it fits in one clip. Throws AudioError.
AudioInfo ProbeAudio(const std::string& path);

// Decodes the whole file and converts it: interleaved left/right samples.
// Throws AudioError.
std::vector<std::int16_t> ReadForPlayer(const std::string& path);

// Frames at 48 kHz for `frames` at `rate` (rounded up).
std::uint64_t ConvertedFrames(std::int64_t frames, int rate);

}  // namespace announce

#endif  // TOOLS_ANNOUNCE_AUDIO_FILE_H_
