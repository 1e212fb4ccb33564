/*
 * Starts a program with posix_spawnp, connecting each standard stream to a close-on-exec pipe or
 * to /dev/null, and keeps the parent's pipe ends in ChildProcess. A waiter thread, started last in
 * the constructor, blocks until the child ends, reaps it under the mutex and publishes the status
 * through a condition variable. WaitExit waits on that status, and Signal checks it under the same
 * mutex, so kill() is only sent while the pid still belongs to the child. RunCaptured reads stdout
 * and stderr until both close or a deadline passes, then waits for the exit, killing the child on
 * timeout. The destructor kills and joins, so every child gets reaped.
 */
#include "client/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "announcement-resident/error.h"

// Read by EnvironmentWith, and passed to the child when SpawnOptions carries no environment.
extern char** environ;

namespace announcement_resident {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) { return std::strerror(err); }

// Moves a close-on-exec descriptor above the standard streams, so that
// dup2() onto 0, 1 or 2 in the child never meets itself.
int AboveStdio(int fd) {
  if (fd > 2) return fd;
  // dup2() of a descriptor onto itself leaves close-on-exec set, so without this move a pipe
  // landing on 0 would vanish at exec. F_DUPFD_CLOEXEC picks the lowest free descriptor from 3 and
  // keeps the flag; errno is saved before close() can change it.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  close(fd);
  if (moved < 0) throw Error("cannot move a pipe: " + ErrnoText(err));
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw Error("cannot create a pipe: " + ErrnoText(errno));
  }
  return Pipe{AboveStdio(fds[0]), AboveStdio(fds[1])};
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

ExitStatus FromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

std::string NameOf(const std::string& entry) {
  // "LANG=C" gives "LANG"; an entry without '=' is its own name, since find() returns npos.
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::string ExitStatus::Describe() const {
  if (signal != 0) {
    return "killed by signal " + std::to_string(signal) + " (" +
           strsignal(signal) + ")";
  }
  if (code < 0) return "unknown exit status";
  return "exit status " + std::to_string(code);
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& add,
                                         const std::vector<std::string>& drop) {
  // Names from `add` are dropped too, so add {"LANG=C"} removes the inherited LANG entry and
  // appends LANG=C at the end instead of duplicating it.
  std::vector<std::string> names = drop;
  for (const std::string& entry : add) names.push_back(NameOf(entry));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool dropped = false;
    for (const std::string& name : names) dropped |= NameOf(entry) == name;
    if (!dropped) env.push_back(std::move(entry));
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

ChildProcess::ChildProcess(const SpawnOptions& options) {
  if (options.argv.empty()) throw Error("no program to start");
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Closes all six pipe ends. After a successful spawn the three ends kept by the object are
  // already -1, so only the child's ends are closed.
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int* fd :
         {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write}) {
      CloseFd(*fd);
    }
  };

  try {
    // The child gets the read end for stdin and the write end for stdout and stderr. dup2 in the
    // child gives the target a copy without close-on-exec.
    auto wire = [&](Stdio how, Pipe& pipe, int target, bool child_reads) {
      if (how == Stdio::kPipe) {
        pipe = MakePipe();
        posix_spawn_file_actions_adddup2(
            &actions, child_reads ? pipe.read : pipe.write, target);
      } else if (how == Stdio::kNull) {
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                         child_reads ? O_RDONLY : O_WRONLY, 0);
      }
    };
    wire(options.in, in, 0, true);
    wire(options.out, out, 1, false);
    wire(options.err, err, 2, false);
  } catch (...) {
    cleanup();
    throw;
  }

  // The child starts with no blocked signals and the default SIGPIPE, even
  // when this thread blocks it or the host ignores it.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const std::string& a : options.argv) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const std::string& e : *options.env) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
  }

  // posix_spawnp returns its error number instead of setting errno, hence ErrnoText(rc).
  int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(),
                        options.env ? envp.data() : environ);
  if (rc != 0) {
    cleanup();
    throw Error("cannot start " + options.argv[0] + ": " + ErrnoText(rc));
  }
  // Moves the parent's ends into the members and marks them -1 so cleanup() leaves them open.
  stdin_fd_ = std::exchange(in.write, -1);
  stdout_fd_ = std::exchange(out.read, -1);
  stderr_fd_ = std::exchange(err.read, -1);
  cleanup();
  // Started only after pid_ is set; a constructor that throws earlier has no thread to join.
  waiter_ = std::thread([this] { Reap(); });
}

ChildProcess::~ChildProcess() {
  Signal(SIGKILL);
  waiter_.join();
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

void ChildProcess::Reap() {
  // Wait without reaping, so that Signal() can still tell a running (or
  // zombie) child from a recycled pid; reap under the lock.
  siginfo_t info;
  int rc;
  do {
    // WNOWAIT leaves the child a zombie, so its pid cannot be reused until the waitpid below. That
    // waitpid and the status_ update happen together under the lock, so Signal sees either no
    // status and a pid still owned, or the status.
    rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  std::lock_guard lock(mutex_);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  // ECHILD: someone else reaped it (or SIGCHLD is ignored); the status is
  // lost but the process is gone all the same.
  status_ = got == pid_ ? FromWaitStatus(status) : ExitStatus{};
  exited_.notify_all();
}

void ChildProcess::CloseStdin() { CloseFd(stdin_fd_); }

std::optional<ExitStatus> ChildProcess::WaitExit(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  exited_.wait_for(lock, timeout, [this] { return status_.has_value(); });
  // Empty when the timeout passed first.
  return status_;
}

void ChildProcess::Signal(int sig) {
  std::lock_guard lock(mutex_);
  if (!status_) kill(pid_, sig);
}

Captured RunCaptured(const std::vector<std::string>& argv,
                     const Environment& env,
                     std::chrono::milliseconds timeout) {
  // One deadline covers both the reading and the wait for exit.
  const Clock::time_point deadline = Clock::now() + timeout;
  ChildProcess child(SpawnOptions{argv, env, Stdio::kNull});
  Captured result;
  struct Stream {
    int fd;
    std::string* text;
  };
  std::vector<Stream> open = {{child.stdout_fd(), &result.out},
                              {child.stderr_fd(), &result.err}};
  while (!open.empty()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    std::vector<pollfd> fds;
    for (const Stream& s : open) fds.push_back({s.fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) throw Error("poll: " + ErrnoText(errno));
    // Walking backwards keeps the earlier indexes of `open` matching `fds` after an erase. A
    // stream is dropped on end of file or on any read error except EINTR.
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        open[i].text->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  if (!result.timed_out) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (auto status =
            child.WaitExit(std::max(left, std::chrono::milliseconds(0)))) {
      result.status = *status;
      return result;
    }
    result.timed_out = true;
  }
  child.Signal(SIGKILL);
  // The waiter reaps the killed child, so this wait returns as soon as it is gone.
  result.status = child.WaitExit(std::chrono::hours(1)).value_or(ExitStatus{});
  return result;
}

}  // namespace announcement_resident
