// Reads control frames from stdin the way the player's reader does and keeps
// each Load's payload, answering {"event":"loaded",...} per Load, so the
// driver can time a Load in the player against the bare cost of getting the
// same bytes into memory. Ends on end of input, Quit or a malformed frame.
//
//   load_reader fresh      a fresh zero-filled vector per Load (the player's
//                          reader today); the previous clip is freed once the
//                          new one is in, as the player does
//   load_reader prefault   the same, with the fresh storage faulted in by one
//                          madvise(MADV_POPULATE_WRITE) before it is filled
//   load_reader reuse      the previous clip's storage when it is big enough,
//                          else fresh storage as in prefault; at most one
//                          clip's storage is kept between Loads
//
// Each event line also tells where the time went: "alloc_us" (allocation and
// zero-fill), "read_us" (the payload's read calls), "reads" (read calls) and
// "faults" (minor page faults during the Load).

#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "resident/prefault.h"
#include "resident/protocol.h"

namespace {

enum class Mode { kFresh, kPrefault, kReuse };

double NowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 +
         static_cast<double>(t.tv_nsec) / 1e3;
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Reads exactly `size` bytes with read(2), counting the calls.
bool ReadFull(void* data, std::size_t size, long* calls) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read(STDIN_FILENO, bytes + got, size - got);
    ++*calls;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Storage for `samples` samples, zero-filled, per mode. `current` is the
// clip kept from the previous Load.
std::vector<std::int16_t> Storage(Mode mode, std::vector<std::int16_t>& current,
                                  std::size_t samples) {
  std::vector<std::int16_t> storage;
  if (mode == Mode::kReuse && current.capacity() >= samples) {
    storage.swap(current);
    storage.clear();
  } else if (mode != Mode::kFresh) {
    storage.reserve(samples);
    resident::Prefault(storage.data(), samples * sizeof(std::int16_t));
  }
  storage.resize(samples);
  return storage;
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::kFresh;
  const std::string_view arg = argc > 1 ? argv[1] : "fresh";
  if (arg == "prefault") {
    mode = Mode::kPrefault;
  } else if (arg == "reuse") {
    mode = Mode::kReuse;
  } else if (arg != "fresh") {
    std::fprintf(stderr, "usage: load_reader [fresh|prefault|reuse]\n");
    return 2;
  }
  std::vector<std::int16_t> current;
  for (;;) {
    unsigned char bytes[resident::kHeaderBytes];
    long calls = 0;
    if (!ReadFull(bytes, sizeof bytes, &calls)) return 0;
    const resident::Header header = resident::DecodeHeader(bytes);
    if (resident::Classify(header) != resident::Command::kLoad) return 0;

    const long faults = MinorFaults();
    const double t0 = NowUs();
    std::vector<std::int16_t> clip;
    try {
      clip = Storage(mode, current, header.length / sizeof(std::int16_t));
    } catch (const std::bad_alloc&) {
      return 1;
    }
    const double t1 = NowUs();
    calls = 0;
    if (!ReadFull(clip.data(), header.length, &calls)) return 0;
    const double t2 = NowUs();
    current.swap(clip);
    clip = {};  // the old clip goes once the new one is in, as in the player
    std::printf(
        "{\"event\":\"loaded\",\"id\":%u,\"frames\":%zu,\"alloc_us\":%.1f,"
        "\"read_us\":%.1f,\"reads\":%ld,\"faults\":%ld}\n",
        header.id, current.size() / 2, t1 - t0, t2 - t1, calls,
        MinorFaults() - faults);
    std::fflush(stdout);
  }
}
