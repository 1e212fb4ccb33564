/*
 * Validates and decodes audio files for the player. Open rejects missing paths and directories
 * with its own message before handing the path to libsndfile, and returns a handle that closes the
 * file on every exit, including a throw. Check turns the header into an AudioInfo and refuses
 * files with no channels, no rate or no frames, or whose length at the player's rate would not fit
 * in one clip. ProbeAudio stops after that check; ReadForPlayer goes on to decode every frame as
 * float, convert it with ToPlayerFormat and check the result again.
 */
#include "tools/announce/audio_file.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "announcement-resident/protocol.h"
#include "tools/announce/convert.h"

namespace announce {
namespace {

using announcement_resident::kMaxClipFrames;
using announcement_resident::kSampleRate;

struct SndfileClose {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileClose>;

Sndfile Open(const std::string& path, SF_INFO* info) {
  // libsndfile's own text for a missing file is vague; say it plainly.
  struct stat st;
  // Running stat first means a missing file reports the system's own text, such as "No such file
  // or directory".
  if (stat(path.c_str(), &st) != 0) throw AudioError(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw AudioError("is a directory");
  *info = SF_INFO{};
  Sndfile file(sf_open(path.c_str(), SFM_READ, info));
  if (!file) {
    throw AudioError(std::string("not an audio file libsndfile can read (") +
                     sf_strerror(nullptr) + ")");
  }
  return file;
}

std::string Seconds(double s, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f s", decimals, s);
  return text;
}

AudioInfo Check(const SF_INFO& info) {
  // Rejecting a zero rate here also keeps ConvertedFrames from dividing by zero.
  if (info.channels < 1 || info.samplerate < 1) {
    throw AudioError("no audio channels or no sample rate");
  }
  if (info.frames <= 0) throw AudioError("holds no audio");
  AudioInfo a{info.samplerate, info.channels, info.frames,
              ConvertedFrames(info.frames, info.samplerate)};
  // The limit is in frames at the player's rate, so converted_frames is compared, not frames: 350
  // s at 8 kHz is 2,800,000 frames in the file but 16,800,000 once converted.
  if (a.converted_frames > kMaxClipFrames) {
    throw AudioError(
        Seconds(static_cast<double>(info.frames) / info.samplerate, 1) +
        " long, more than the " +
        Seconds(static_cast<double>(kMaxClipFrames) / kSampleRate, 3) +
        " the player takes in one clip");
  }
  return a;
}

}  // namespace

std::uint64_t ConvertedFrames(std::int64_t frames, int rate) {
  const auto f = static_cast<std::uint64_t>(frames);
  const auto r = static_cast<std::uint64_t>(rate);
  // Ceiling division in 64 bits, so a partial output frame still counts: 1 frame at 44100 gives
  // (48000 + 44099) / 44100 = 2.
  return (f * kSampleRate + r - 1) / r;
}

AudioInfo ProbeAudio(const std::string& path) {
  SF_INFO info;
  Sndfile file = Open(path, &info);
  return Check(info);
}

std::vector<std::int16_t> ReadForPlayer(const std::string& path) {
  SF_INFO info;
  Sndfile file = Open(path, &info);
  Check(info);
  std::vector<float> samples(static_cast<std::size_t>(info.frames) *
                             static_cast<std::size_t>(info.channels));
  sf_count_t got = sf_readf_float(file.get(), samples.data(), info.frames);
  if (got <= 0) {
    throw AudioError(std::string("cannot decode: ") + sf_strerror(file.get()));
  }
  // Keeps only the frames actually decoded, which can be fewer than the header's count.
  samples.resize(static_cast<std::size_t>(got) *
                 static_cast<std::size_t>(info.channels));
  std::vector<std::int16_t> clip =
      ToPlayerFormat(samples, info.channels, info.samplerate);
  // The length is checked again on the converted clip, counted in stereo frames of two samples
  // each.
  if (clip.size() / 2 > kMaxClipFrames) {
    throw AudioError("longer than the player takes in one clip");
  }
  if (clip.empty()) throw AudioError("holds no audio");
  return clip;
}

}  // namespace announce
