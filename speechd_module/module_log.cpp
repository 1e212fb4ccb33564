/*
 * Logs to standard error and an optional debug file, with one mutex guarding the writes and the
 * swap of the file pointer.
 */
#include "speechd_module/module_log.h"

#include <cstdio>
#include <mutex>

namespace speechd {
namespace {

std::mutex log_mutex;
std::FILE* debug_file = nullptr;  // log_mutex

}  // namespace

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fprintf(stderr, "sd_announcement-resident: %s\n", line.c_str());
  std::fflush(stderr);
  if (debug_file != nullptr) {
    std::fprintf(debug_file, "%s\n", line.c_str());
    std::fflush(debug_file);
  }
}

bool SetDebugFile(bool on, const std::string& file) {
  std::FILE* opened = nullptr;
  if (on) {
    // Opened before the lock is taken; a failed open returns with the current debug file left in
    // place.
    opened = std::fopen(file.c_str(), "w+");
    if (opened == nullptr) return false;
  }
  std::lock_guard<std::mutex> lock(log_mutex);
  if (debug_file != nullptr) std::fclose(debug_file);
  debug_file = opened;
  return true;
}

}  // namespace speechd
