/*
 * Works out the PipeWire socket path from environment values, then picks the output latency by
 * whether a stream connect to it succeeds.
 */
#include "speechd_module/output_latency.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace speechd {

std::string PipeWireSocket(const char* remote, const char* runtime_dir,
                           const char* xdg_runtime_dir) {
  std::string name = remote != nullptr && *remote != '\0' ? remote : "";
  if (name.empty()) name = "pipewire-0";
  // An absolute name is used as is; otherwise the first set directory wins, e.g. unset, unset,
  // /run/user/1 gives /run/user/1/pipewire-0.
  if (name.front() == '/') return name;
  for (const char* dir : {runtime_dir, xdg_runtime_dir}) {
    if (dir != nullptr && *dir != '\0') return std::string(dir) + "/" + name;
  }
  return "";
}

std::chrono::microseconds OutputLatencyFor(const std::string& socket) {
  sockaddr_un address{};
  // An empty path, or one too long to fit sun_path with its terminating zero, falls back to the
  // PulseAudio figure.
  if (socket.empty() || socket.size() >= sizeof(address.sun_path)) {
    return kPulseOutputLatency;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.data(), socket.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kPulseOutputLatency;
  const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address),
                                 sizeof(address)) == 0;
  ::close(fd);
  return answers ? kPipeWireOutputLatency : kPulseOutputLatency;
}

}  // namespace speechd
