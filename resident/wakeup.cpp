#include "resident/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace resident {

Wakeup::Wakeup() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "eventfd");
}

Wakeup::~Wakeup() { close(fd); }

void Wakeup::Notify() {
  const std::uint64_t one = 1;
  // Fails only when the counter is near overflow, and then fd is readable.
  [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

void Wakeup::Clear() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(fd, &count, sizeof count);
}

}  // namespace resident
