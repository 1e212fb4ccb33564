/*
 * Runs the player binary as a child process after checking its protocol answer. Control frames go
 * to its stdin, and a reader thread turns its stdout lines into queued Outcomes while keeping a
 * tail of its stderr. Sends (Load, Play, Stop, Quit) are serialized by send_mutex and use
 * non-blocking writes bounded by send_timeout. Any write failure closes the input for good and
 * throws Error. The reader fills queue, stderr_text and finally exit under `mutex`, and Next waits
 * on `changed` for them. Close ends stdin, kills the child after a grace period, wakes the reader
 * if needed and joins it. The Impl destructor calls Close, so the reader is joined before its
 * state is freed.
 */
#include "announcement-resident/player.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "announcement-resident/error.h"
#include "client/child_process.h"
#include "client/events.h"
#include "client/frames.h"

namespace announcement_resident {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A stdout fragment that grows past this size without a newline is reported as malformed and
// dropped by TakeStdout.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Only the last 64 KiB of stderr is kept; older text is cut from the front.
constexpr std::size_t kMaxStderrBytes = 64 * 1024;

// Keeps the text up to the first newline and cuts it to `max` characters plus "...". A
// 100-character line becomes its first 80 characters followed by "...".
std::string FirstLine(const std::string& text, std::size_t max = 80) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > max) line = line.substr(0, max) + "...";
  return line;
}

// Returns the last non-empty line, ignoring trailing CR and LF. For "a\nb\r\n", `end` is 2 (the
// b), the rfind finds the newline at 1, so `begin` is 2 and the result is "b". Text made only of
// line breaks gives "".
std::string LastLine(const std::string& text) {
  std::size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  std::size_t begin = text.rfind('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(begin, end + 1 - begin);
}

// Blocks SIGPIPE in this thread while it writes to the player, so that a
// player that has gone away shows up as EPIPE instead of killing the host.
class SigpipeGuard {
 public:
  // Whether SIGPIPE was already pending is recorded before any write, so that Swallow consumes
  // only a signal this thread's own write raised.
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  // Restores the caller's mask; a SIGPIPE left pending is then delivered if that mask lets it
  // through.
  ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // Takes back the SIGPIPE our own failed write raised.
  void Swallow() {
    // Standard signals do not queue, so an earlier pending SIGPIPE cannot be told apart from ours;
    // it is left for the restored mask.
    if (was_pending_) return;
    timespec zero{};
    // A zero timeout takes a pending SIGPIPE without waiting, and returns at once if there is
    // none.
    sigtimedwait(&pipe_, nullptr, &zero);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// kGone is EPIPE (the reading end is closed), kTimeout is the deadline passing, and kFailed is any
// other errno.
enum class WriteResult { kOk, kGone, kTimeout, kFailed };

// Loops over partial writes. On EAGAIN (stdin is non-blocking) it waits in poll for POLLOUT until
// the deadline. One deadline is shared by every call for a frame, so the whole frame, not each
// piece, is bounded by send_timeout.
WriteResult WriteAll(int fd, const std::byte* data, std::size_t size,
                     Clock::time_point deadline, SigpipeGuard& guard) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) {
      guard.Swallow();
      return WriteResult::kGone;
    }
    if (errno != EAGAIN) return WriteResult::kFailed;
    // Rounding up turns, say, 0.3 ms left into a 1 ms poll instead of a zero-timeout spin before
    // the deadline.
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return WriteResult::kTimeout;
    pollfd p{fd, POLLOUT, 0};
    // poll's result is not needed: the loop retries the write, and the deadline check above ends a
    // stuck wait.
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return WriteResult::kOk;
}

}  // namespace

std::string PlayerExit::StderrLine() const { return LastLine(stderr_text); }

// Yields a message such as "exit status 3: giving up", or the status alone when stderr had no
// line.
std::string PlayerExit::Describe() const {
  std::string line = StderrLine();
  return status.Describe() + (line.empty() ? "" : ": " + line);
}

std::string Outcome::Describe() const {
  switch (kind) {
    case Kind::kEvent:
      return std::string("event ") + EventName(event.type) +
             " id=" + std::to_string(event.id) +
             " frames=" + std::to_string(event.frames);
    case Kind::kTimeout:
      return "no event in time";
    case Kind::kMalformed:
      // The line is shortened to 80 characters so one huge line cannot flood a message.
      return "malformed line (" + why + "): " + FirstLine(line);
    case Kind::kEnded:
      return "player ended with " + exit.Describe();
  }
  // Reached only when `kind` holds a value outside the four enumerators.
  return "?";
}

// The binary is accepted only if it exits successfully and prints exactly the protocol id and one
// newline. Failures are reported in order of precedence: a timeout, then a failing status with the
// last stderr line, then a wrong answer showing its first line. A program that prints nothing and
// exits 0 is reported as speaking "".
void CheckProtocol(const std::string& binary, const Environment& env,
                   milliseconds timeout) {
  Captured run = RunCaptured({binary, "--resident-protocol"}, env, timeout);
  if (run.timed_out) {
    throw Error(binary + " --resident-protocol did not answer within " +
                std::to_string(timeout.count()) + " ms");
  }
  const std::string expected = std::string(kProtocolId) + "\n";
  if (run.status.Success() && run.out == expected) return;
  if (!run.status.Success()) {
    std::string err = LastLine(run.err);
    throw Error(binary + " --resident-protocol failed with " +
                run.status.Describe() + (err.empty() ? "" : ": " + err));
  }
  throw Error(binary + " speaks \"" + FirstLine(run.out) + "\", not " +
              std::string(kProtocolId));
}

// Hidden like the rest of the library, though Player itself is exported.
struct [[gnu::visibility("hidden")]] Player::Impl {
  explicit Impl(const PlayerOptions& player_options);
  ~Impl();

  void SendFrame(std::uint32_t type, std::uint32_t id,
                 std::span<const std::byte> payload,
                 std::span<const std::int16_t> samples);
  // With send_mutex held, as InputGone is called:
  void SendFrameLocked(std::uint32_t type, std::uint32_t id,
                       std::span<const std::byte> payload,
                       std::span<const std::int16_t> samples);
  void Quit();
  Outcome Next(milliseconds timeout);
  PlayerExit Close(milliseconds grace);
  void ReadOutput();
  void TakeStdout(std::string & pending, const char* data, std::size_t size);
  void Push(Outcome outcome);
  [[noreturn]] void InputGone(const std::string& what);

  // Set by the constructor, read-only after it.
  PlayerOptions options;
  Clock::time_point started_at;
  std::unique_ptr<ChildProcess> child;
  int wake_fd = -1;  // an eventfd that stops the reader thread early

  std::mutex send_mutex;      // one frame at a time; guards the child's stdin
  bool input_closed = false;  // send_mutex

  std::mutex close_mutex;  // one Close at a time: it joins reader

  std::mutex mutex;  // guards what the reader thread fills
  std::condition_variable changed;
  // Outcomes in the order the reader produced them; Next pops the front.
  std::deque<Outcome> queue;
  std::string stderr_text;
  // Set once, by the reader as its last step. Next reports it as kEnded only when `queue` is
  // empty.
  std::optional<PlayerExit> exit;

  // Started last in the constructor and joined by Close.
  std::thread reader;
};

// The protocol check runs before any resource is taken, so a refused binary leaves nothing to
// clean up. A constructor that throws gets no destructor run, so the eventfd is closed by hand if
// the spawn fails.
Player::Impl::Impl(const PlayerOptions& player_options)
    : options(player_options) {
  CheckProtocol(options.binary, options.environment, options.protocol_timeout);
  wake_fd = eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) throw Error(std::string("eventfd: ") + strerror(errno));
  started_at = Clock::now();
  try {
    child = std::make_unique<ChildProcess>(
        SpawnOptions{{options.binary, "--resident"}, options.environment});
  } catch (...) {
    close(wake_fd);
    throw;
  }
  // Writes wait in poll() with a deadline instead of blocking for good.
  int fd = child->stdin_fd();
  // Only stdin is made non-blocking: the reader blocks in poll, not in read.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Started after the child and wake_fd exist, because ReadOutput uses both.
  reader = std::thread([this] { ReadOutput(); });
}

Player::Impl::~Impl() {
  // Close joins the reader first, so wake_fd is no longer in use when it is closed.
  Close(std::chrono::seconds(2));
  close(wake_fd);
}

Player::Player(const PlayerOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}

// Impl's destructor closes the player and joins the reader thread before
// the state that thread uses goes away.
Player::~Player() = default;

void Player::Load(std::uint32_t id, std::span<const std::byte> s16le) {
  // The size is checked before anything is written. A refused clip never reaches the player, and
  // the channel stays usable.
  if (std::string problem = LoadSizeProblem(s16le.size()); !problem.empty()) {
    throw Error("Load " + std::to_string(id) + ": " + problem);
  }
  impl_->SendFrame(kTypeLoad, id, s16le, {});
}

void Player::Load(std::uint32_t id, std::span<const std::int16_t> samples) {
  // Each sample is 2 bytes. A 12000-frame stereo clip is 24000 samples, or 48000 bytes: 4 bytes
  // per frame.
  if (std::string problem = LoadSizeProblem(samples.size() * 2);
      !problem.empty()) {
    throw Error("Load " + std::to_string(id) + ": " + problem);
  }
  impl_->SendFrame(kTypeLoad, id, {}, samples);
}

// Play and Stop are header-only frames with length 0.
void Player::Play(std::uint32_t id) { impl_->SendFrame(kTypePlay, id, {}, {}); }

void Player::Stop(std::uint32_t id) { impl_->SendFrame(kTypeStop, id, {}, {}); }

void Player::Impl::Quit() {
  // Holding send_mutex across the frame and the close keeps any other send from slipping in
  // between them. If the send fails, InputGone has already closed the input and thrown.
  std::lock_guard lock(send_mutex);
  SendFrameLocked(kTypeQuit, 0, {}, {});
  // The player reads nothing after a Quit, so no send gets in after it.
  input_closed = true;
  child->CloseStdin();
}

void Player::Impl::SendFrame(std::uint32_t type, std::uint32_t id,
                             std::span<const std::byte> payload,
                             std::span<const std::int16_t> samples) {
  std::lock_guard lock(send_mutex);
  SendFrameLocked(type, id, payload, samples);
}

void Player::Impl::SendFrameLocked(std::uint32_t type, std::uint32_t id,
                                   std::span<const std::byte> payload,
                                   std::span<const std::int16_t> samples) {
  // Set by Quit, Close or InputGone; every send after that throws here before writing a byte.
  if (input_closed) throw Error("the player's input is already closed");
  // A caller passes either raw bytes or samples, never both. Loads pass LoadSizeProblem first,
  // which keeps this length within the 32-bit header field.
  const std::size_t length = payload.size() + samples.size() * 2;
  const Header header =
      EncodeHeader(type, id, static_cast<std::uint32_t>(length));
  // One deadline per frame, shared by the header, the payload and every slice.
  const Clock::time_point deadline = Clock::now() + options.send_timeout;
  const int fd = child->stdin_fd();
  SigpipeGuard guard;

  WriteResult result =
      WriteAll(fd, header.data(), header.size(), deadline, guard);
  if (result == WriteResult::kOk && !payload.empty()) {
    result = WriteAll(fd, payload.data(), payload.size(), deadline, guard);
  }
  // Samples go out little-endian, a slice at a time.
  std::array<std::byte, 64 * 1024> buffer;
  constexpr std::size_t kSlice = buffer.size() / 2;
  for (std::size_t at = 0; result == WriteResult::kOk && at < samples.size();
       at += kSlice) {
    auto slice = samples.subspan(at, std::min(kSlice, samples.size() - at));
    EncodeSamples(slice, buffer.data());
    result = WriteAll(fd, buffer.data(), slice.size() * 2, deadline, guard);
  }

  // InputGone is [[noreturn]], so no case falls through into the next.
  switch (result) {
    case WriteResult::kOk:
      return;
    case WriteResult::kGone:
      InputGone("the player no longer takes input");
    case WriteResult::kTimeout:
      InputGone("the player took no input for " +
                std::to_string(options.send_timeout.count()) + " ms");
    case WriteResult::kFailed:
      InputGone(std::string("writing to the player failed: ") +
                strerror(errno));
  }
}

// Runs with send_mutex held, which guards input_closed. It then waits up to 1 s on `mutex`, a
// different lock, so the reader can still publish `exit` and the error can say how the player
// ended.
void Player::Impl::InputGone(const std::string& what) {
  // A frame may have been cut short: nothing after it could be understood,
  // so the channel ends here.
  input_closed = true;
  child->CloseStdin();
  // Say how the player ended if it has (its pipe closing means it is about
  // to be reaped).
  std::unique_lock lock(mutex);
  changed.wait_for(lock, std::chrono::seconds(1),
                   [this] { return exit.has_value(); });
  throw Error(what + (exit ? " (it ended with " + exit->Describe() + ")" : ""));
}

Outcome Player::Impl::Next(milliseconds timeout) {
  // Waits until an outcome is queued or the exit is known, at most `timeout`. Queued outcomes come
  // before kEnded, so nothing read is lost. Once the queue is drained, every later call returns
  // kEnded at once, because `exit` is never cleared. If neither arrives in time, the
  // default-constructed Outcome is returned.
  std::unique_lock lock(mutex);
  changed.wait_for(lock, timeout,
                   [this] { return !queue.empty() || exit.has_value(); });
  Outcome outcome;
  if (!queue.empty()) {
    outcome = std::move(queue.front());
    queue.pop_front();
  } else if (exit) {
    outcome.kind = Outcome::Kind::kEnded;
    outcome.exit = *exit;
  }
  return outcome;
}

PlayerExit Player::Impl::Close(milliseconds grace) {
  // close_mutex makes a second Close wait for the first. It then finds the reader already joined
  // and `exit` already set, and returns the same result.
  std::lock_guard closing(close_mutex);
  {
    // Taking send_mutex waits for any frame in progress, which can take up to send_timeout.
    std::lock_guard lock(send_mutex);
    input_closed = true;
    child->CloseStdin();  // ends the control channel
  }
  if (!child->WaitExit(grace)) child->Signal(SIGKILL);
  // After SIGKILL the child has to go; this wait is what reaps it.
  child->WaitExit(std::chrono::hours(1));
  // The child is gone and its ends of the pipes with it; only a process
  // that inherited them could keep the reader waiting.
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(1),
                          [this] { return exit.has_value(); })) {
      // Writing 1 makes the eventfd readable, and the reader's poll sees fds[0].revents and ends
      // its loop.
      std::uint64_t one = 1;
      if (write(wake_fd, &one, sizeof one) < 0) {
        // An eventfd write only fails on overflow; the reader is awake.
      }
    }
  }
  // The check lets a second Close return without joining again.
  if (reader.joinable()) reader.join();
  std::lock_guard lock(mutex);
  // The reader sets `exit` as its last step and has been joined, so the optional holds a value
  // here.
  return *exit;
}

void Player::Impl::Push(Outcome outcome) {
  std::lock_guard lock(mutex);
  queue.push_back(std::move(outcome));
  // notify_all because Next, InputGone and Close may all be waiting on `changed`.
  changed.notify_all();
}

// Appends the chunk and parses each complete line, keeping a trailing partial line in `pending`
// for the next chunk. With pending "ab" and chunk "c\nde", the line "abc" is parsed and "de" is
// kept. Every line from one chunk gets the same `at` time.
void Player::Impl::TakeStdout(std::string& pending, const char* data,
                              std::size_t size) {
  const Clock::time_point now = Clock::now();
  pending.append(data, size);
  std::size_t begin = 0;
  for (std::size_t nl; (nl = pending.find('\n', begin)) != std::string::npos;
       begin = nl + 1) {
    std::string line = pending.substr(begin, nl - begin);
    Outcome outcome;
    if (std::optional<Event> event = ParseEventLine(line, &outcome.why)) {
      outcome.kind = Outcome::Kind::kEvent;
      outcome.event = *event;
      outcome.event.at = now;
    } else {
      outcome.kind = Outcome::Kind::kMalformed;
      outcome.line = std::move(line);
    }
    Push(std::move(outcome));
  }
  pending.erase(0, begin);
  // The remainder has no newline yet. Past 64 KiB it is reported with its first 200 bytes and
  // dropped, and the rest of that line, when it comes, is parsed as a line of its own.
  if (pending.size() > kMaxLineBytes) {
    Outcome outcome;
    outcome.kind = Outcome::Kind::kMalformed;
    outcome.why = "longer than " + std::to_string(kMaxLineBytes) + " bytes";
    outcome.line = pending.substr(0, 200);
    Push(std::move(outcome));
    pending.clear();
  }
}

// Runs on the reader thread until stdout and stderr have both closed or wake_fd is signalled, then
// publishes the exit.
void Player::Impl::ReadOutput() {
  int out = child->stdout_fd();
  int err = child->stderr_fd();
  std::string pending;
  bool woken = false;
  while ((out >= 0 || err >= 0) && !woken) {
    // Rebuilt on each pass so closed streams drop out; index 0 is always wake_fd.
    std::vector<pollfd> fds = {{wake_fd, POLLIN, 0}};
    if (out >= 0) fds.push_back({out, POLLIN, 0});
    if (err >= 0) fds.push_back({err, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
    // Ready streams are still read on this pass; the loop stops only after it.
    woken = fds[0].revents != 0;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // An interrupted read is skipped, and the next poll reports the stream again.
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error marks that stream closed.
      if (n <= 0) {
        (fds[i].fd == out ? out : err) = -1;
      } else if (fds[i].fd == out) {
        TakeStdout(pending, buf, static_cast<std::size_t>(n));
      } else {
        std::lock_guard lock(mutex);
        stderr_text.append(buf, static_cast<std::size_t>(n));
        // Keeps the newest 64 KiB: 70000 bytes lose their first 4464.
        if (stderr_text.size() > kMaxStderrBytes) {
          stderr_text.erase(0, stderr_text.size() - kMaxStderrBytes);
        }
      }
    }
  }
  // Output that ended without a newline is still passed on, for example a final "cut off".
  if (!pending.empty()) {
    Outcome outcome;
    outcome.kind = Outcome::Kind::kMalformed;
    outcome.why = "no newline at the end of output";
    outcome.line = std::move(pending);
    Push(std::move(outcome));
  }
  // Output ended, so the player is ending too (or Close killed it).
  ExitStatus status =
      child->WaitExit(std::chrono::hours(24 * 365)).value_or(ExitStatus{});
  std::lock_guard lock(mutex);
  // Published after every outcome has been pushed, so Next hands out all of them before kEnded.
  exit = PlayerExit{status, stderr_text};
  changed.notify_all();
}

void Player::Quit() { impl_->Quit(); }

Outcome Player::Next(milliseconds timeout) { return impl_->Next(timeout); }

PlayerExit Player::Close(milliseconds grace) { return impl_->Close(grace); }

pid_t Player::pid() const { return impl_->child->pid(); }

Clock::time_point Player::started_at() const { return impl_->started_at; }

}  // namespace announcement_resident
