#ifndef FUZZ_STREAM_RECORDS_H_
#define FUZZ_STREAM_RECORDS_H_

// The playback fuzzer's input besides frames: the bytes that set up the
// stream, and the records among the frames that change it (see
// playback_fuzzer.cpp).

#include <cstddef>
#include <cstdint>

namespace fuzz::records {

// The input's first bytes, before any record: how the stream behaves (each
// session reads them its own way). Not a frame header.
inline constexpr std::size_t kStreamBytes = 4;

// Records that change the stream; the ones marked n take one argument byte.
// 0xFB to 0xFF change nothing.
enum Control : std::uint8_t {
  kFailWrite = 0xF0,  // the next write, start or splice fails
  kFailWait,          // the next wait fails
  kFailTiming,        // timing answers fail
  kStall,             // n: the next wait that moves the clock moves it up to
                      // (n + 1) * 24 frames, past what is queued: the
                      // stream runs dry
  kStep,              // n: the clock step per wait, as in the header
  kPause,             // the clock goes on, nothing more is played
  kResume,            // played again from where it stopped
  kLag,               // n: timing answers n * 0.5 ms late
  kMargin,            // n: splice margin n * 8 frames
  kStopReading,       // the server takes nothing more (a suspended sink):
                      // the clock goes on, the read pointer stands
  kReadAgain,         // it takes audio again
};

inline bool TakesArgument(std::uint8_t record) {
  return record == kStall || record == kStep || record == kLag ||
         record == kMargin;
}

}  // namespace fuzz::records

#endif  // FUZZ_STREAM_RECORDS_H_
