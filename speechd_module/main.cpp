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
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "speechd_module/line_writer.h"
#include "speechd_module/module_config.h"
#include "speechd_module/protocol_reader.h"
#include "speechd_module/speaker.h"
#include "speechd_module/synthesizer.h"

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

class Module {
 public:
  Module(const ModuleConfig& config, LineWriter& out)
      : config_(config), out_(out) {}

  // False once QUIT has been answered.
  bool Handle(const Request& r) {
    switch (r.type) {
      case RequestType::kInit:
        Init();
        return true;
      case RequestType::kAudio:
      case RequestType::kLogLevel:
        return true;  // answered by the reader; audio always goes to the player
      case RequestType::kSet:
        Set(r);
        return true;
      case RequestType::kSpeak:
      case RequestType::kChar:
      case RequestType::kKey:
      case RequestType::kSoundIcon:
        Speak(r);
        return true;
      case RequestType::kStop:
        if (speaker_) speaker_->Stop();
        return true;
      case RequestType::kPause:
        if (speaker_) speaker_->Pause();
        return true;
      case RequestType::kListVoices:
        ListVoices();
        return true;
      case RequestType::kQuit:
        speaker_.reset();
        out_.Line("210 OK QUIT");
        return false;
    }
    return true;
  }

 private:
  void Init() {
    if (speaker_) {
      out_.Lines({"299-announcement-resident: already initialized",
                  "299 OK LOADED SUCCESSFULLY"});
      return;
    }
    std::string error;
    if (!synthesizer_.Open(config_.default_voice, &error)) {
      out_.Lines(
          {"399-announcement-resident: " + error, "399 ERR CANT INIT MODULE"});
      return;
    }
    announcement_resident::PlayerOptions options;
    options.binary = config_.player.empty() ? DefaultPlayer() : config_.player;
    // A piece is written in milliseconds; a player that takes longer is
    // stuck, and a STOP must not wait long behind it.
    options.send_timeout = std::chrono::milliseconds(2000);
    speaker_ = std::make_unique<Speaker>(synthesizer_, options, out_);
    out_.Lines(
        {"299-announcement-resident: espeak-ng through " + options.binary,
         "299 OK LOADED SUCCESSFULLY"});
  }

  void Set(const Request& r) {
    VoiceSettings changed = settings_;
    for (const auto& [name, value] : r.settings) {
      if (!ApplySetting(changed, name, value)) {
        out_.Line(kReplyInvalidValue);
        return;
      }
    }
    settings_ = changed;
    out_.Line(kReplySettingsReceived);
  }

  void Speak(const Request& r) {
    if (!speaker_) {
      out_.Line("401 ERROR NOT INITIALIZED");
      return;
    }
    if (speaker_->Busy()) {
      out_.Line("301 ERROR CANT SPEAK: STILL SPEAKING");
      return;
    }
    out_.Line(kReplySpeaking);
    speaker_->Speak({r.type, r.text, settings_});
  }

  void ListVoices() {
    std::vector<std::string> lines;
    for (const VoiceInfo& v : synthesizer_.Voices()) {
      lines.push_back("200-" + v.name + "\t" + v.language + "\tnone");
    }
    lines.emplace_back("200 OK VOICE LIST SENT");
    out_.Lines(lines);
  }

  ModuleConfig config_;
  LineWriter& out_;
  Synthesizer synthesizer_;
  VoiceSettings settings_;
  std::unique_ptr<Speaker> speaker_;  // from INIT on
};

}  // namespace
}  // namespace speechd

int main(int argc, char** argv) {
  // A server gone mid-reply is seen as the end of standard input.
  std::signal(SIGPIPE, SIG_IGN);
  speechd::LineWriter out(STDOUT_FILENO);
  speechd::Module module(speechd::ReadConfig(argc, argv), out);
  speechd::ProtocolReader reader;
  std::string line;
  while (std::getline(std::cin, line)) {
    speechd::Step step = reader.Take(line);
    if (!step.reply.empty()) out.Line(step.reply);
    if (step.request && !module.Handle(*step.request)) return 0;
  }
  return 0;
}
