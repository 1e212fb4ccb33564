// Reading audio files and converting them to the player's format.

#include "tools/announce/convert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "announcement-resident/protocol.h"
#include "tools/announce/audio_file.h"
#include "tools/announce/test_audio.h"

namespace announce {
namespace {

using testing::Sine;
using testing::WriteAudio;

// Each test gets a scratch directory named after the process id, created in SetUp and removed with
// everything in it by TearDown.
class AudioFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kst-audio-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// Positive-going zero crossings per second of one channel, over the middle
// half of a clip (away from the resampler's edges).
double Frequency(const std::vector<std::int16_t>& clip, int channel) {
  const std::size_t frames = clip.size() / 2;
  std::size_t crossings = 0;
  for (std::size_t f = frames / 4 + 1; f < 3 * frames / 4; ++f) {
    // The loop starts at frames / 4 + 1 so that f - 1 stays inside the measured middle half.
    crossings += clip[2 * (f - 1) + channel] < 0 && clip[2 * f + channel] >= 0;
  }
  // Crossings over half the clip, scaled to a second: 500 crossings in 24000 frames at 48 kHz give
  // 1000 Hz.
  return static_cast<double>(crossings) / (static_cast<double>(frames) / 2) *
         announcement_resident::kSampleRate;
}

double Rms(const std::vector<std::int16_t>& clip, int channel) {
  const std::size_t frames = clip.size() / 2;
  double sum = 0;
  for (std::size_t f = frames / 4; f < 3 * frames / 4; ++f) {
    double v = clip[2 * f + channel] / 32768.0;
    sum += v * v;
  }
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, which the format test
  // expects.
  return std::sqrt(sum / (static_cast<double>(frames) / 2));
}

TEST_F(AudioFileTest, EveryFormatAndRateBecomes48kStereoWithPitchAndLevel) {
  struct Case {
    const char* name;
    int format;
    int rate;
    int channels;
    double level_tolerance;  // Vorbis is lossy
  };
  // One second of sine per case; every rate gives exactly 48000 converted frames, and the
  // six-channel case goes through the mix-down because each channel carries the same sine.
  const Case cases[] = {
      {"speech.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, 0.01},
      {"cd.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, 0.01},
      {"low.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 16000, 1, 0.05},
      {"studio.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 96000, 2, 0.01},
      {"surround.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 6, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAudio(Path(c.name), c.format, c.rate, c.channels,
               Sine(c.rate, c.channels, 1.0, 1000, 0.5));
    AudioInfo info = ProbeAudio(Path(c.name));
    EXPECT_EQ(info.rate, c.rate);
    EXPECT_EQ(info.converted_frames, 48000u);

    std::vector<std::int16_t> clip = ReadForPlayer(Path(c.name));
    // The decoded length may differ from the probe's estimate by a frame or two from resampling,
    // hence the tolerance of 2.
    EXPECT_NEAR(static_cast<double>(clip.size() / 2), 48000, 2);
    for (int channel : {0, 1}) {
      EXPECT_NEAR(Frequency(clip, channel), 1000, 5);
      EXPECT_NEAR(Rms(clip, channel), 0.5 / std::sqrt(2),
                  c.level_tolerance * 0.5);
    }
    // Mono and mixed-down input must land identically on both sides.
    if (c.channels != 2) {
      for (std::size_t f = 0; f < clip.size(); f += 2) {
        ASSERT_EQ(clip[f], clip[f + 1]) << "frame " << f / 2;
      }
    }
  }
}

TEST_F(AudioFileTest, A48kStereo16BitFileIsTakenBitExact) {
  std::vector<std::int16_t> samples(2 * 48000);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> any(-32768, 32767);
  // A fixed seed keeps the random samples the same on every run.
  for (auto& s : samples) s = static_cast<std::int16_t>(any(random));
  testing::WriteAudio16(Path("exact.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                        48000, 2, samples);
  // No rate change and no mixing, so every 16-bit value must come back unchanged through float and
  // ToSample.
  EXPECT_EQ(ReadForPlayer(Path("exact.wav")), samples);
}

TEST_F(AudioFileTest, OvershootIsClippedNotWrapped) {
  // A full-scale square wave rings past full scale when resampled.
  std::vector<float> square;
  // Half periods of 110 samples, one second long: a period of 220 samples, about 100 Hz.
  for (int i = 0; i < 22050; ++i) square.push_back((i / 110) % 2 ? -1.f : 1.f);
  std::vector<std::int16_t> clip = ToPlayerFormat(square, 1, 22050);
  // Inside each half period the sign must hold; a wrapped overshoot flips it.
  const double period = 48000.0 * 220 / 22050;
  std::size_t checked = 0;
  // The first and last 100 frames, near the resampler's edges, are not checked.
  for (std::size_t f = 100; f + 100 < clip.size() / 2; ++f) {
    double phase = std::fmod(static_cast<double>(f) + 0.5, period) / period;
    // Only the middle 80 % of each half period is checked, away from the ringing at each edge.
    if (std::abs(phase - 0.25) < 0.2) {
      ASSERT_GT(clip[2 * f], 16000) << "frame " << f;
      ++checked;
    } else if (std::abs(phase - 0.75) < 0.2) {
      ASSERT_LT(clip[2 * f], -16000) << "frame " << f;
      ++checked;
    }
  }
  // About 80 % of roughly 48000 frames should be checked, so fewer than 30000 means the phase test
  // went wrong.
  EXPECT_GT(checked, 30000u);
}

TEST_F(AudioFileTest, FilesThatCannotBePlayedSaySo) {
  std::ofstream(Path("notes.txt")) << "not audio at all\n";
  // A file with zero frames, which Check refuses.
  WriteAudio(Path("empty.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, {});
  // 350 s at 8 kHz: 16,800,000 frames at 48 kHz, over the 16,777,216 limit.
  WriteAudio(Path("long.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8000, 1,
             std::vector<float>(8000 * 350, 0.1f));
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {Path("missing.wav"), "No such file or directory"},
      {dir_.string(), "is a directory"},
      {Path("notes.txt"), "not an audio file libsndfile can read"},
      {Path("empty.wav"), "holds no audio"},
      {Path("long.wav"), "350.0 s long, more than the 349.525 s"},
  };
  for (const Case& c : cases) {
    try {
      ProbeAudio(c.path);
      // Reached only if ProbeAudio returned instead of throwing AudioError.
      ADD_FAILURE() << c.path << " was accepted";
    } catch (const AudioError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.path << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace announce
