/*
 * Converts decoded float audio to the player's interleaved 16-bit stereo at kRate. ToPlayerFormat
 * runs the steps in order: FewChannels leaves mono and stereo alone and averages anything wider to
 * mono, Resample runs libsoxr only when the rate differs, and ToSample scales, rounds and clamps
 * each value while the final loop writes one channel to both sides or copies the two.
 */
#include "tools/announce/convert.h"

#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "announcement-resident/stream.h"

namespace announce {
namespace {

constexpr int kRate = announcement_resident::kSampleRate;

// Keeps one or two channels; mixes more down to one.
std::vector<float> FewChannels(const std::vector<float>& samples,
                               int channels) {
  if (channels <= 2) return samples;
  const std::size_t n = samples.size() / static_cast<std::size_t>(channels);
  std::vector<float> mono(n);
  for (std::size_t f = 0; f < n; ++f) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) {
      sum += samples[f * static_cast<std::size_t>(channels) +
                     static_cast<std::size_t>(c)];
    }
    // A plain average: six channels each at 0.5 mix to 0.5, so a signal shared by every channel
    // keeps its level.
    mono[f] = sum / static_cast<float>(channels);
  }
  return mono;
}

std::vector<float> Resample(const std::vector<float>& in, unsigned channels,
                            int rate) {
  const std::size_t in_frames = in.size() / channels;
  const std::size_t out_frames = static_cast<std::size_t>(
      std::ceil(static_cast<double>(in_frames) * kRate / rate));
  std::vector<float> out(out_frames * channels);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  std::size_t done = 0;
  soxr_error_t error =
      soxr_oneshot(rate, kRate, channels, in.data(), in_frames, nullptr,
                   out.data(), out_frames, &done, &io, &quality, &runtime);
  if (error != nullptr) {
    throw std::runtime_error(std::string("resampling failed: ") + error);
  }
  out.resize(done * channels);
  return out;
}

std::int16_t ToSample(float v) {
  // 1.0 scales to 32768, one past the largest s16, and is clamped to 32767; clamping before the
  // cast keeps resampler overshoot at full scale instead of casting an out-of-range value.
  float scaled = std::nearbyint(v * 32768.0f);
  if (scaled > 32767.0f) return 32767;
  if (scaled < -32768.0f) return -32768;
  return static_cast<std::int16_t>(scaled);
}

}  // namespace

std::vector<std::int16_t> ToPlayerFormat(const std::vector<float>& samples,
                                         int channels, int rate) {
  std::vector<float> few = FewChannels(samples, channels);
  // After FewChannels only exactly two channels are still stereo; one channel, or more than two,
  // is now mono.
  const unsigned kept = channels == 2 ? 2 : 1;
  // Skipping the resampler at kRate lets 16-bit input come out sample for sample unchanged.
  if (rate != kRate) few = Resample(few, kept, rate);
  const std::size_t frames = few.size() / kept;
  std::vector<std::int16_t> out(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    out[2 * f] = ToSample(few[f * kept]);
    // kept - 1 is 0 for mono, so the single channel fills both sides; for stereo it picks the
    // right-hand sample.
    out[2 * f + 1] = ToSample(few[f * kept + kept - 1]);
  }
  return out;
}

}  // namespace announce
