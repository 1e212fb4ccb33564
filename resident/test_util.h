#ifndef RESIDENT_TEST_UTIL_H_
#define RESIDENT_TEST_UTIL_H_

// Helpers for the unit tests and the fuzz targets: control frames as bytes,
// event lines as the program writes them, and temporary files so the reader
// and the event writer run on what a host would send.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "resident/protocol.h"

namespace resident::test {

using Bytes = std::vector<unsigned char>;

inline void PutFixed32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<unsigned char>(v >> shift));
  }
}

inline Bytes Header(std::uint32_t type, std::uint32_t id, std::uint32_t length,
                    std::uint32_t magic = kMagic) {
  Bytes out;
  PutFixed32(out, magic);
  PutFixed32(out, type);
  PutFixed32(out, id);
  PutFixed32(out, length);
  return out;
}

// A Load of the given samples, written little-endian.
inline Bytes Load(std::uint32_t id, const std::vector<std::int16_t>& samples) {
  Bytes out =
      Header(kTypeLoad, id, static_cast<std::uint32_t>(samples.size() * 2));
  for (std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<unsigned char>(u & 0xff));
    out.push_back(static_cast<unsigned char>(u >> 8));
  }
  return out;
}

inline Bytes Play(std::uint32_t id) { return Header(kTypePlay, id, 0); }
inline Bytes Stop(std::uint32_t id) { return Header(kTypeStop, id, 0); }
inline Bytes Quit() { return Header(kTypeQuit, 0, 0); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One event line, newline included, as the program writes it.
inline std::string EventLine(const char* name, std::uint32_t id,
                             std::size_t frames) {
  return std::string("{\"event\":\"") + name +
         "\",\"id\":" + std::to_string(id) +
         ",\"frames\":" + std::to_string(frames) + "}\n";
}

// `frames` stereo frames whose left sample counts up from `first` and whose
// right sample is its negation, so each frame of a short clip is its own.
inline std::vector<std::int16_t> CounterClip(std::size_t frames,
                                             int first = 1) {
  std::vector<std::int16_t> samples;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(first + static_cast<int>(i));
    samples.push_back(v);
    samples.push_back(static_cast<std::int16_t>(-v));
  }
  return samples;
}

// A read stream over a copy of `bytes` (an unnamed temporary file, which
// ends exactly where the bytes do); fclose removes it.
inline std::FILE* InputOf(const Bytes& bytes) {
  std::FILE* in = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), in);
  std::rewind(in);
  return in;
}

// A write stream, or descriptor, whose text can be read back: an unnamed
// temporary file.
class Output {
 public:
  Output() : stream_(std::tmpfile()) {}
  ~Output() { std::fclose(stream_); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  std::FILE* stream() { return stream_; }
  int fd() { return fileno(stream_); }
  std::string Text() {
    std::fflush(stream_);
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd(), buffer, sizeof buffer, at);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  std::FILE* stream_;
};

}  // namespace resident::test

#endif  // RESIDENT_TEST_UTIL_H_
