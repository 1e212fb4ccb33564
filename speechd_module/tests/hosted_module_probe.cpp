// Runs a speech-dispatcher module as a child, speaks one message through it
// with its audio sent back to us, and prints what came back, decoded:
//
//   hosted_module_probe MODULE TEXT [SETTING=VALUE ...]
//
// for example /usr/lib/speech-dispatcher-modules/sd_espeak-ng "Hello.". The
// exchange is the server's: INIT, AUDIO with audio_output_method=server,
// SET with a language (sd_espeak-ng aborts on SPEAK without one) and the
// given settings, SPEAK, then QUIT after the message's END. Every wait has a
// deadline; a module that misses one is killed. Exits 1 on any fault.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "speechd_module/hosted_reply_reader.h"

namespace {

using speechd::HostedMessage;
using speechd::HostedMessageType;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(10);

struct Child {
  pid_t pid = -1;
  int to = -1;    // its stdin
  int from = -1;  // its stdout
};

bool Start(const char* module, Child& child) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  child.pid = fork();
  if (child.pid < 0) return false;
  if (child.pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execl(module, module, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  child.to = in[1];
  child.from = out[0];
  return true;
}

bool Send(const Child& child, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = write(child.to, text.data() + sent, text.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void Print(const HostedMessage& m) {
  switch (m.type) {
    case HostedMessageType::kReply:
      for (std::size_t i = 0; i < m.lines.size(); ++i) {
        std::printf("%d%c%s\n", m.code, i + 1 < m.lines.size() ? '-' : ' ',
                    m.lines[i].c_str());
      }
      break;
    case HostedMessageType::kAudio:
      std::printf("audio: %d frames, %d channel(s) at %d Hz\n", m.audio.frames,
                  m.audio.channels, m.audio.sample_rate);
      break;
    case HostedMessageType::kIndexMark:
      std::printf("mark: %s\n", m.mark.c_str());
      break;
    default:
      std::printf("event %d\n", m.code);
  }
}

// Reads and prints until a message `done` accepts it, the deadline passes,
// the module closes its output or writes something malformed.
bool ReadUntil(const Child& child, speechd::HostedReplyReader& reader,
               const std::function<bool(const HostedMessage&)>& done) {
  const Clock::time_point deadline = Clock::now() + kDeadline;
  std::vector<HostedMessage> messages;
  char buffer[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "no answer in time\n");
      return false;
    }
    pollfd p{child.from, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(child.from, buffer, sizeof buffer);
    if (n <= 0) {
      std::fprintf(stderr, "the module closed its output\n");
      return false;
    }
    messages.clear();
    const bool ok = reader.Feed(
        std::string_view(buffer, static_cast<std::size_t>(n)), messages);
    bool finished = false;
    for (const HostedMessage& m : messages) {
      Print(m);
      finished = finished || done(m);
    }
    if (!ok) {
      std::fprintf(stderr, "malformed output: %s\n", reader.Error().c_str());
      return false;
    }
    if (finished) return true;
  }
}

std::function<bool(const HostedMessage&)> Code(int code) {
  return [code](const HostedMessage& m) {
    // A 3xx or 4xx reply ends the wait too, as a refusal.
    return m.code == code ||
           (m.type == HostedMessageType::kReply && m.code >= 300);
  };
}

bool Converse(const Child& child, const std::vector<std::string>& settings,
              const std::string& text) {
  speechd::HostedReplyReader reader;
  std::string set = "SET\nlanguage=en\n";
  for (const std::string& s : settings) set += s + "\n";
  std::string speak = "SPEAK\n";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    speak += (line.starts_with(".") ? "." : "") + line + "\n";
    start = end + 1;
  }
  return Send(child, "INIT\n") && ReadUntil(child, reader, Code(299)) &&
         Send(child, "AUDIO\naudio_output_method=server\n.\n") &&
         ReadUntil(child, reader, Code(203)) && Send(child, set + ".\n") &&
         ReadUntil(
             child, reader,
             [](const HostedMessage& m) {
               return m.lines.size() == 1 &&
                      (m.lines[0] == "OK SETTINGS RECEIVED" || m.code >= 300);
             }) &&
         Send(child, speak + ".\n") && ReadUntil(child, reader, Code(702)) &&
         Send(child, "QUIT\n") && ReadUntil(child, reader, Code(210));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr, "usage: hosted_module_probe MODULE TEXT [SETTING=VALUE ...]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Child child;
  if (!Start(argv[1], child)) {
    std::perror("starting the module");
    return 1;
  }
  const bool ok =
      Converse(child, std::vector<std::string>(argv + 3, argv + argc), argv[2]);
  close(child.to);
  close(child.from);
  // After QUIT it exits by itself; past the deadline, or after a fault, it
  // is killed.
  // glibc's declaration lacks C linkage in C++, so the call is made direct.
  const int exited = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
  pollfd p{exited, POLLIN, 0};
  const int wait_ms = ok ? 2000 : 0;
  if (exited < 0 || poll(&p, 1, wait_ms) <= 0) kill(child.pid, SIGKILL);
  if (exited >= 0) close(exited);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return ok ? 0 : 1;
}
