#ifndef SPEECHD_MODULE_LINE_WRITER_H_
#define SPEECHD_MODULE_LINE_WRITER_H_

// Replies and events to speech-dispatcher: the lines of each call in one
// write(2) on the file descriptor, so each is out (flushed) the moment it is
// written. The server holds on until the module's next line after each of
// its own writes, so nothing may wait in a buffer.

#include <string>
#include <vector>

#include "speechd_module/ports.h"

namespace speechd {

class LineWriter : public LineSink {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  // Write errors are ignored: a server that has gone away ends this program
  // through its standard input instead.
  void Lines(const std::vector<std::string>& lines) override;

 private:
  int fd_;
};

}  // namespace speechd

#endif  // SPEECHD_MODULE_LINE_WRITER_H_
