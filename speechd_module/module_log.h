#ifndef SPEECHD_MODULE_MODULE_LOG_H_
#define SPEECHD_MODULE_MODULE_LOG_H_

// The module's log: standard error, which speech-dispatcher keeps as the
// module's log, and the file DEBUG ON named, if any. Any thread.

#include <string>

namespace speechd {

// One line on standard error, and in the DEBUG ON file, if any.
void Log(const std::string& line);
// DEBUG ON file / DEBUG OFF; false if the file cannot be opened.
bool SetDebugFile(bool on, const std::string& file);

}  // namespace speechd

#endif  // SPEECHD_MODULE_MODULE_LOG_H_
