/*
 * Joins each line of one call with a trailing newline and writes the text to the descriptor,
 * retrying on EINTR and after short writes.
 */
#include "speechd_module/line_writer.h"

#include <unistd.h>

#include <cerrno>

namespace speechd {

void LineWriter::Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace speechd
