/*
 * Starts a private PulseAudio server for tests through the repository's pulse-server script, in a
 * fresh temporary directory, and builds a client environment that points at it. The constructor
 * runs "start" and reads the server address from the script's output. Pactl runs pactl with that
 * environment. The destructor runs "stop" and removes the directory unless KST_KEEP_PULSE_DIR is
 * set. UnderrunsSince counts underrun lines in pulse.log after an offset, which callers take from
 * LogMark beforehand.
 */
#include "client/testing/pulse_server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "announcement-resident/error.h"

namespace announcement_resident::testing {
namespace {

using std::chrono::seconds;

// Client variables that would send a client to another server or change
// how it behaves.
const std::vector<std::string> kScrubbed = {
    "PULSE_SERVER",       "PULSE_SINK",
    "PULSE_SOURCE",       "PULSE_COOKIE",
    "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH",
    "PULSE_STATE_PATH",   "PULSE_LATENCY_MSEC",
    "PULSE_PROP",         "PULSE_PROP_OVERRIDE",
    "PULSE_SYSTEM",       "PULSE_CONFIG_PATH",
    "PULSE_DBUS_SERVER",  "HOME",
    "XDG_RUNTIME_DIR",    "XDG_CONFIG_HOME"};

}  // namespace

std::string ScriptsDir() { return std::string(KST_SOURCE_DIR) + "/scripts"; }

PulseServer::PulseServer(bool with_sink) {
  std::string templ =
      (std::filesystem::temp_directory_path() / "kst-pulse-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so the template string itself becomes the new
  // directory's path.
  if (mkdtemp(templ.data()) == nullptr) throw Error("mkdtemp failed");
  dir_ = templ;
  std::vector<std::string> argv = {ScriptsDir() + "/pulse-server", "start"};
  if (!with_sink) argv.push_back("--no-sink");
  argv.push_back(dir_);
  Captured run = RunCaptured(argv, std::nullopt, seconds(30));
  if (run.timed_out || !run.status.Success()) {
    // The destructor does not run when the constructor throws, so the directory is removed here.
    std::filesystem::remove_all(dir_);
    throw Error("pulse-server start failed (" + run.status.Describe() +
                "): " + run.err);
  }
  // Only the first line of stdout is the address. If there is no newline, find returns npos and
  // the whole output is used.
  std::string server = run.out.substr(0, run.out.find('\n'));
  env_ = EnvironmentWith(
      {"PULSE_SERVER=" + server, "PULSE_CLIENTCONFIG=" + dir_ + "/client.conf",
       "HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_,
       "XDG_CONFIG_HOME=" + dir_ + "/home/.config"},
      kScrubbed);
}

PulseServer::~PulseServer() {
  // The result is ignored, so a failed stop still lets the directory be removed.
  RunCaptured({ScriptsDir() + "/pulse-server", "stop", dir_}, std::nullopt,
              seconds(20));
  if (std::getenv("KST_KEEP_PULSE_DIR") == nullptr) {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string PulseServer::Pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Captured run = RunCaptured(argv, env_, seconds(10));
  if (run.timed_out || !run.status.Success()) {
    throw Error("pactl failed (" + run.status.Describe() + "): " + run.err);
  }
  return run.out;
}

std::string PulseServer::Log() const {
  std::ifstream in(dir_ + "/pulse.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int PulseServer::UnderrunsSince(std::size_t since) const {
  // "protocol-native.c: Implicit underrun of 'stream'" at debug level; the
  // end of a stream's data is logged as a drain instead.
  static const std::regex kUnderrun(R"(\b(Implicit|Actual) underrun of ')");
  std::string log = Log();
  // An offset at or past the end, for example 100 on a 100-character log, leaves nothing to search
  // and gives 0.
  std::string tail = since < log.size() ? log.substr(since) : "";
  return static_cast<int>(
      std::distance(std::sregex_iterator(tail.begin(), tail.end(), kUnderrun),
                    std::sregex_iterator()));
}

}  // namespace announcement_resident::testing
