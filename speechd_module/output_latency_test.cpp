/*
 * Checks the socket lookup against a table of environment cases. The latency probe is tested on a
 * real Unix socket in a temporary directory: before it exists, once bound but not listening, and
 * once listening.
 */
#include "speechd_module/output_latency.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace speechd {
namespace {

TEST(OutputLatencyTest, TheSocketIsFoundAsPipeWireFindsIt) {
  const struct {
    const char* remote;
    const char* runtime_dir;
    const char* xdg;
    std::string socket;
  } kCases[] = {
      {nullptr, nullptr, "/run/user/1", "/run/user/1/pipewire-0"},
      {"", "/tmp/pw", "/run/user/1", "/tmp/pw/pipewire-0"},
      {"other", nullptr, "/run/user/1", "/run/user/1/other"},
      {"/abs/sock", nullptr, nullptr, "/abs/sock"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.socket, PipeWireSocket(c.remote, c.runtime_dir, c.xdg));
  }
}

TEST(OutputLatencyTest, PipeWiresFigureOnlyWhereItsDaemonAnswers) {
  // mkdtemp replaces the XXXXXX in place, so dir then names the directory it created.
  char dir[] = "/tmp/output-latency-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/pipewire-0";
  EXPECT_EQ(kPulseOutputLatency, OutputLatencyFor(path));  // no socket
  EXPECT_EQ(kPulseOutputLatency, OutputLatencyFor(""));

  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(0,
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  // A socket left behind by a daemon that has gone answers nothing.
  EXPECT_EQ(kPulseOutputLatency, OutputLatencyFor(path));
  // Only after listen does connect succeed, which OutputLatencyFor takes as a daemon answering.
  ASSERT_EQ(0, listen(fd, 1));
  EXPECT_EQ(kPipeWireOutputLatency, OutputLatencyFor(path));
  // The socket file is unlinked before the directory is removed, as rmdir fails on a directory
  // that is not empty.
  close(fd);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace speechd
