#ifndef SPEECHD_MODULE_LINE_WRITER_H_
#define SPEECHD_MODULE_LINE_WRITER_H_

// Replies and events to speech-dispatcher: whole lines, each group written
// at once, so an event from the playback thread never lands inside a reply.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace speechd {

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  // Any thread. Write errors are ignored: a server that has gone away ends
  // this program through its standard input instead.
  void Line(std::string_view line);
  void Lines(const std::vector<std::string>& lines);

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace speechd

#endif  // SPEECHD_MODULE_LINE_WRITER_H_
