#ifndef TOOLS_ANNOUNCE_TEST_AUDIO_H_
#define TOOLS_ANNOUNCE_TEST_AUDIO_H_

// Writing audio files for the tests, with libsndfile.

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace announce::testing {

// Opens `path` for writing; `format` is e.g. SF_FORMAT_WAV | SF_FORMAT_PCM_16.
inline SNDFILE* OpenForWrite(const std::string& path, int format, int rate,
                             int channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) throw std::runtime_error(sf_strerror(nullptr));
  return f;
}

// Writes interleaved float samples.
inline void WriteAudio(const std::string& path, int format, int rate,
                       int channels, const std::vector<float>& samples) {
  SNDFILE* f = OpenForWrite(path, format, rate, channels);
  sf_writef_float(f, samples.data(),
                  static_cast<sf_count_t>(samples.size()) / channels);
  sf_close(f);
}

// Writes interleaved 16-bit samples as they are.
inline void WriteAudio16(const std::string& path, int format, int rate,
                         int channels,
                         const std::vector<std::int16_t>& samples) {
  SNDFILE* f = OpenForWrite(path, format, rate, channels);
  sf_writef_short(f, samples.data(),
                  static_cast<sf_count_t>(samples.size()) / channels);
  sf_close(f);
}

// A sine of `hz` at `amplitude` (full scale 1), the same on every channel.
inline std::vector<float> Sine(int rate, int channels, double seconds,
                               double hz, double amplitude) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<float> s;
  for (std::size_t i = 0; i < frames; ++i) {
    auto v = static_cast<float>(
        amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    for (int c = 0; c < channels; ++c) s.push_back(v);
  }
  return s;
}

}  // namespace announce::testing

#endif  // TOOLS_ANNOUNCE_TEST_AUDIO_H_
