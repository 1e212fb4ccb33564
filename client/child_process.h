#ifndef CLIENT_CHILD_PROCESS_H_
#define CLIENT_CHILD_PROCESS_H_

// A child process with pipes to its standard streams that is always reaped:
// a waiter thread collects its exit status as soon as it ends, and signals
// are only ever sent before that, so never to a recycled process id. The
// Player's and the tests'; not installed (ExitStatus and Environment, which a
// host meets, are in announcement-resident/process.h).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "announcement-resident/process.h"

namespace announcement_resident {

// The caller's environment without the variables named in `drop`, plus
// `add` (entries of `add` replace ones of the same name).
std::vector<std::string> EnvironmentWith(
    const std::vector<std::string>& add,
    const std::vector<std::string>& drop = {});

enum class Stdio { kPipe, kNull };

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is searched in PATH without '/'
  Environment env;
  Stdio in = Stdio::kPipe;
  Stdio out = Stdio::kPipe;
  Stdio err = Stdio::kPipe;
};

class ChildProcess {
 public:
  // Starts the process. Throws Error when it cannot be started.
  explicit ChildProcess(const SpawnOptions& options);
  // Kills the process if it still runs and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Our ends of the pipes (close-on-exec), or -1.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void CloseStdin();

  // The exit status once the process has ended, waiting up to `timeout`.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout);
  // Sends `sig` unless the process has already been reaped.
  void Signal(int sig);

 private:
  void Reap();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable exited_;
  std::optional<ExitStatus> status_;
  std::thread waiter_;
};

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // killed after `timeout`
};

// Runs argv to its end with standard input from /dev/null and collects its
// output. A process still running after `timeout` is killed. Throws
// Error when it cannot be started.
Captured RunCaptured(const std::vector<std::string>& argv,
                     const Environment& env, std::chrono::milliseconds timeout);

}  // namespace announcement_resident

#endif  // CLIENT_CHILD_PROCESS_H_
