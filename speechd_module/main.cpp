// sd_announcement-resident: a speech-dispatcher output module that speaks
// with espeak-ng through one resident announcement-resident player.
//
//   sd_announcement-resident [CONFIG_FILE]
//
// speech-dispatcher starts it with the module's configuration file and talks
// to it on standard input and output; standard error is its log.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "announcement-resident/player.h"
#include "speechd_module/espeak_synth.h"
#include "speechd_module/line_writer.h"
#include "speechd_module/module_config.h"
#include "speechd_module/module_log.h"
#include "speechd_module/output_latency.h"
#include "speechd_module/protocol_reader.h"
#include "speechd_module/resident_player.h"
#include "speechd_module/session.h"
#include "speechd_module/session_loop.h"

namespace speechd {
namespace {

// announcement-resident beside this program, else the one in PATH.
std::string DefaultPlayer() {
  std::error_code ec;
  std::filesystem::path self =
      std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const char* place : {".", "../../bin", ".."}) {
      std::filesystem::path beside =
          self.parent_path() / place / "announcement-resident";
      if (access(beside.c_str(), X_OK) == 0) return beside.lexically_normal();
    }
  }
  return "announcement-resident";
}

ModuleConfig ReadConfig(int argc, char** argv) {
  if (argc < 2) return {};
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "sd_announcement-resident: cannot read %s\n", argv[1]);
    return {};
  }
  std::stringstream text;
  text << in.rdbuf();
  return ParseModuleConfig(text.str());
}

}  // namespace
}  // namespace speechd

int main(int argc, char** argv) {
  // A server gone mid-reply is seen as the end of standard input.
  std::signal(SIGPIPE, SIG_IGN);
  const speechd::ModuleConfig config = speechd::ReadConfig(argc, argv);

  speechd::SessionLoop loop;
  speechd::LineWriter out(STDOUT_FILENO);
  speechd::EspeakSynth synth(
      config.default_voice,
      [&loop](std::uint64_t message, speechd::Utterance u) {
        loop.Post(speechd::AudioReadyInput{message, std::move(u)});
      });
  announcement_resident::PlayerOptions options;
  options.binary =
      config.player.empty() ? speechd::DefaultPlayer() : config.player;
  // A clip is written in milliseconds; a player that takes longer is stuck,
  // and the session must not wait long behind it.
  options.send_timeout = std::chrono::milliseconds(2000);
  speechd::PlayerReports reports;
  reports.started = [&loop](std::uint64_t generation) {
    loop.Post(speechd::PlayerStartedInput{generation});
  };
  reports.ended = [&loop](std::uint64_t generation) {
    loop.Post(speechd::PlayerEndedInput{generation});
  };
  reports.completed = [&loop](std::uint64_t generation, std::uint32_t id) {
    loop.Post(speechd::CompletedInput{generation, id});
  };
  reports.refused = [&loop](std::uint64_t generation, std::uint32_t id) {
    loop.Post(speechd::RefusedInput{generation, id});
  };
  speechd::ResidentPlayer player(options, std::move(reports));

  speechd::SessionOptions session_options;
  session_options.output_latency =
      speechd::OutputLatencyFor(speechd::PipeWireSocket(
          std::getenv("PIPEWIRE_REMOTE"), std::getenv("PIPEWIRE_RUNTIME_DIR"),
          std::getenv("XDG_RUNTIME_DIR")));
  session_options.debug = speechd::SetDebugFile;
  session_options.log = speechd::Log;
  speechd::Session session(synth, player, out, session_options);
  std::thread session_thread([&] { loop.Run(session); });

  speechd::ProtocolReader reader;
  std::string line;
  bool quit = false;
  while (!quit && std::getline(std::cin, line)) {
    speechd::Step step = reader.Take(line);
    quit = step.request && step.request->type == speechd::RequestType::kQuit;
    if (!step.reply.empty() || step.request) loop.Post(std::move(step));
  }
  if (!quit) loop.Post(speechd::InputEndedInput{});
  session_thread.join();
  return 0;
}
