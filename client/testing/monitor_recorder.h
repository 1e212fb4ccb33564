#ifndef CLIENT_TESTING_MONITOR_RECORDER_H_
#define CLIENT_TESTING_MONITOR_RECORDER_H_

// Records a sink's monitor with parec (s16le stereo 48 kHz) for as long as
// it lives, so a test can check what really reached the sink.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/child_process.h"
#include "client/testing/pulse_server.h"

namespace announcement_resident::testing {

class MonitorRecorder {
 public:
  explicit MonitorRecorder(const PulseServer& server,
                           const std::string& device = kMonitor);
  ~MonitorRecorder();
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  // Waits until audio arrives at the real-time rate (within 10 % over the
  // last 0.5 s): an idle sink on a fresh server has rendered ahead, and
  // audio reaches its monitor late until then. Throws
  // announcement_resident::Error on timeout.
  void WarmUp(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Frames recorded so far.
  std::size_t Frames() const;
  // Waits until at least `frames` frames are recorded; throws
  // announcement_resident::Error on timeout or when parec ends.
  void WaitFrames(std::size_t frames, std::chrono::milliseconds timeout);
  // Waits until `pattern` (interleaved samples, whole frames) appears
  // frame-aligned at or after frame `from`; returns the frame where it
  // begins. Throws announcement_resident::Error on timeout.
  std::size_t WaitFor(std::span<const std::int16_t> pattern,
                      std::chrono::milliseconds timeout, std::size_t from = 0);
  // Interleaved samples from frame `from` on.
  std::vector<std::int16_t> Samples(std::size_t from = 0) const;

 private:
  void Read();
  void ThrowIfEnded() const;

  std::unique_ptr<ChildProcess> parec_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::int16_t> samples_;
  std::string odd_byte_;  // a sample split between two reads
  // (arrival time, frames recorded after that chunk)
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>>
      arrivals_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace announcement_resident::testing

#endif  // CLIENT_TESTING_MONITOR_RECORDER_H_
