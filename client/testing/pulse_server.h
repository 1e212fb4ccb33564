#ifndef CLIENT_TESTING_PULSE_SERVER_H_
#define CLIENT_TESTING_PULSE_SERVER_H_

// A private PulseAudio server for tests, started with scripts/pulse-server
// in a fresh temporary directory and stopped (and the directory removed)
// by the destructor.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "announcement-resident/stream.h"
#include "client/child_process.h"

namespace announcement_resident::testing {

inline constexpr const char* kSink = kSinkName;
inline constexpr const char* kMonitor = kSinkMonitorName;

class PulseServer {
 public:
  // with_sink = false starts it without the "kestrune_announcement" sink.
  // Throws announcement_resident::Error when the server does not come up.
  explicit PulseServer(bool with_sink = true);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // The environment for every client of this server: the caller's, with
  // the variables that could point a client elsewhere replaced.
  const std::vector<std::string>& env() const { return env_; }
  const std::string& dir() const { return dir_; }

  // Runs pactl against this server; throws announcement_resident::Error when it
  // fails.
  std::string Pactl(const std::vector<std::string>& args) const;

  // The server's debug log, and the stream underruns it names after
  // character offset `since`.
  std::string Log() const;
  std::size_t LogMark() const { return Log().size(); }
  int UnderrunsSince(std::size_t since) const;
  // PulseAudio logs every underrun by the time a test looks (see
  // client/testing/loss_rule.h).
  bool LogsEveryUnderrun() const { return true; }

 private:
  std::string dir_;
  std::vector<std::string> env_;
};

// The repository's scripts/ folder.
std::string ScriptsDir();

}  // namespace announcement_resident::testing

#endif  // CLIENT_TESTING_PULSE_SERVER_H_
