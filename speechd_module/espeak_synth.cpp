/*
 * Runs one synthesis job at a time on a worker thread started in the constructor. Start stores the
 * job under the mutex and wakes the thread, which takes it, unlocks, and runs the synthesizer,
 * handing each part to the deliver callback unless the job is cancelled. Cancel only raises a
 * shared watermark, so cancelling never waits for the thread. Open goes before any Start.
 */
#include "speechd_module/espeak_synth.h"

#include <utility>

namespace speechd {

EspeakSynth::EspeakSynth(std::string default_voice, Deliver deliver)
    : default_voice_(std::move(default_voice)),
      deliver_(std::move(deliver)),
      thread_([this] { Thread(); }) {}

EspeakSynth::~EspeakSynth() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool EspeakSynth::Open(std::string* error) {
  // Before any message, so before the synthesis thread uses espeak-ng.
  std::lock_guard<std::mutex> lock(mutex_);
  return synthesizer_.Open(default_voice_, error);
}

std::vector<VoiceInfo> EspeakSynth::Voices() { return synthesizer_.Voices(); }

void EspeakSynth::Start(std::uint64_t number, RequestType type,
                        const std::string& text,
                        const VoiceSettings& settings) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any job the thread has not yet taken, so only the newest waiting request runs.
    job_ = Job{number, type, text, settings};
  }
  changed_.notify_all();
}

void EspeakSynth::Cancel(std::uint64_t number) {
  std::uint64_t seen = cancelled_.load();
  // Only ever raises the watermark: with cancelled_ at 5, Cancel(3) changes nothing and Cancel(8)
  // stores 8, retrying if another thread stored in between.
  while (seen < number && !cancelled_.compare_exchange_weak(seen, number)) {
  }
}

void EspeakSynth::Thread() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return quit_ || job_.has_value(); });
    if (quit_) return;
    Job job = std::move(*job_);
    job_.reset();
    lock.unlock();

    const std::uint64_t number = job.number;
    // Checked before each part and polled by the synthesizer, so a Cancel or the destructor stops
    // a running job early.
    auto cancelled = [&] {
      if (cancelled_.load() >= number) return true;
      std::lock_guard<std::mutex> g(mutex_);
      return quit_;
    };
    synthesizer_.Speak(
        job.type, job.text, job.settings,
        [&](Utterance part) {
          if (!cancelled()) deliver_(number, std::move(part));
        },
        cancelled);
    lock.lock();
  }
}

}  // namespace speechd
