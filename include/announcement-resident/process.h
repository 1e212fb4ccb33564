#ifndef ANNOUNCEMENT_RESIDENT_PROCESS_H_
#define ANNOUNCEMENT_RESIDENT_PROCESS_H_

// How the player is started and how it ended, as a host sees it.

#include <optional>
#include <string>
#include <vector>

#include "announcement-resident/export.h"

namespace announcement_resident {

// How a process ended.
struct ANNOUNCEMENT_RESIDENT_EXPORT ExitStatus {
  int code = -1;   // the exit code, when the process exited by itself
  int signal = 0;  // the signal that ended it, or 0

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 1", "killed by signal 9 (Killed)".
  std::string Describe() const;
};

// Unset: the child inherits the caller's environment. Set: exactly these
// "NAME=value" entries.
using Environment = std::optional<std::vector<std::string>>;

}  // namespace announcement_resident

#endif  // ANNOUNCEMENT_RESIDENT_PROCESS_H_
