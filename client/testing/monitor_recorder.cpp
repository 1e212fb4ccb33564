/*
 * Runs parec on a monitor device and has a reader thread decode its raw little-endian output into
 * samples_, recording after each chunk the time and cumulative frame count in arrivals_. Callers
 * wait on arrived_ under mutex_ while the reader appends, and each wait checks ended_ so a parec
 * that exits wakes waiters instead of leaving them to time out. The destructor stops parec first,
 * since the reader only returns once its pipe reports end of file or an error.
 */
#include "client/testing/monitor_recorder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "announcement-resident/error.h"
#include "announcement-resident/protocol.h"

namespace announcement_resident::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

MonitorRecorder::MonitorRecorder(const PulseServer& server,
                                 const std::string& device) {
  parec_ = std::make_unique<ChildProcess>(
      SpawnOptions{{"parec", "--device=" + device, "--format=s16le",
                    "--rate=" + std::to_string(kSampleRate),
                    "--channels=" + std::to_string(kChannels), "--raw",
                    "--latency-msec=20", "--stream-name=monitor-recorder"},
                   server.env(),
                   Stdio::kNull,
                   Stdio::kPipe,
                   Stdio::kNull});
  // Started only after parec_ is set, since Read uses it.
  reader_ = std::thread([this] { Read(); });
}

MonitorRecorder::~MonitorRecorder() {
  // Ending parec closes its stdout, which ends Read so join can return; SIGKILL follows if parec
  // is still running after 5 s.
  parec_->Signal(SIGTERM);
  if (!parec_->WaitExit(std::chrono::seconds(5))) parec_->Signal(SIGKILL);
  reader_.join();
}

void MonitorRecorder::Read() {
  const int fd = parec_->stdout_fd();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    // End of file and a read error both end recording and wake every waiter.
    if (n <= 0) {
      ended_ = true;
      arrived_.notify_all();
      return;
    }
    std::string bytes =
        odd_byte_ + std::string(buf, static_cast<std::size_t>(n));
    // An odd byte count leaves one byte in odd_byte_ for the next read to complete.
    std::size_t whole = bytes.size() - bytes.size() % 2;
    for (std::size_t i = 0; i < whole; i += 2) {
      // Low byte first, as s16le requires.
      samples_.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(
          static_cast<unsigned char>(bytes[i]) |
          static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    odd_byte_ = bytes.substr(whole);
    arrivals_.emplace_back(Clock::now(), samples_.size() / kChannels);
    arrived_.notify_all();
  }
}

void MonitorRecorder::ThrowIfEnded() const {
  if (ended_) throw Error("parec ended while recording the monitor");
}

void MonitorRecorder::WarmUp(std::chrono::milliseconds timeout) {
  const auto window = std::chrono::milliseconds(500);
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    ThrowIfEnded();
    Clock::time_point now = Clock::now();
    if (now - started >= window && !arrivals_.empty()) {
      std::size_t before = 0;
      for (auto it = arrivals_.rbegin(); it != arrivals_.rend(); ++it) {
        // Takes the frame count of the latest chunk at or before the window's start, or 0 when
        // every chunk is newer.
        if (it->first <= now - window) {
          before = it->second;
          break;
        }
      }
      double rate = static_cast<double>(arrivals_.back().second - before) /
                    std::chrono::duration<double>(window).count();
      // E.g. 24000 frames over the 0.5 s window give 48000 frames/s; the band is 0.9 to 1.1 times
      // kSampleRate.
      if (rate > 0.9 * kSampleRate && rate < 1.1 * kSampleRate) return;
    }
    if (now >= deadline) {
      throw Error("the monitor did not reach the real-time rate in time");
    }
    // Chunks arrive every few ms while audio flows; the short wait only
    // notices a monitor that has stalled.
    arrived_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

std::size_t MonitorRecorder::Frames() const {
  std::lock_guard lock(mutex_);
  return samples_.size() / kChannels;
}

void MonitorRecorder::WaitFrames(std::size_t frames,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  bool ok = arrived_.wait_for(lock, timeout, [&] {
    return ended_ || samples_.size() / kChannels >= frames;
  });
  // Checked before ended_, so frames recorded before parec stopped still satisfy the wait.
  if (samples_.size() / kChannels >= frames) return;
  ThrowIfEnded();
  if (!ok) throw Error("the monitor recorded too little in time");
}

std::size_t MonitorRecorder::WaitFor(std::span<const std::int16_t> pattern,
                                     std::chrono::milliseconds timeout,
                                     std::size_t from) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::size_t at = from * kChannels;
  std::unique_lock lock(mutex_);
  for (;;) {
    auto it = std::search(samples_.begin() + static_cast<std::ptrdiff_t>(
                                                 std::min(at, samples_.size())),
                          samples_.end(), pattern.begin(), pattern.end());
    // Retries a match that starts mid-frame from the next sample, keeping only frame-aligned hits.
    while (it != samples_.end() && (it - samples_.begin()) % kChannels != 0) {
      it = std::search(it + 1, samples_.end(), pattern.begin(), pattern.end());
    }
    if (it != samples_.end()) {
      return static_cast<std::size_t>(it - samples_.begin()) / kChannels;
    }
    // Everything before the last partial pattern has been searched.
    if (samples_.size() >= pattern.size()) {
      // E.g. an 8-sample pattern with 100 samples recorded resumes at 93, rounded down to 92 so an
      // aligned start is not skipped.
      at = std::max(at, samples_.size() - pattern.size() + 1);
      at -= at % kChannels;
    }
    ThrowIfEnded();
    if (Clock::now() >= deadline) {
      throw Error("the pattern did not reach the monitor in time");
    }
    // Wakes on each new chunk or at the deadline, then searches again from at.
    arrived_.wait_until(lock, deadline);
  }
}

std::vector<std::int16_t> MonitorRecorder::Samples(std::size_t from) const {
  std::lock_guard lock(mutex_);
  from = std::min(from * kChannels, samples_.size());
  return {samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.end()};
}

}  // namespace announcement_resident::testing
