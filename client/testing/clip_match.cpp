/*
 * Locates a stereo clip inside a recording by indexing every 8-frame window that occurs exactly
 * once in the clip and is not all silence, then walking the recording frame by frame against the
 * clip. MatchClip can first mend frames that lost one channel, then finds the first indexed
 * window, steps back over earlier frames that still match, and counts matched frames until the
 * recording falls out of step. At that point the next anchor at or after the expected clip frame
 * decides which clip frames were dropped and which recording frames were silence or foreign.
 * Anchors keeps views into the clip's memory, so the clip must outlive it.
 */
#include "client/testing/clip_match.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace announcement_resident::testing {
namespace {

constexpr std::size_t kWindow = 8;  // frames per anchor

using Frames = std::span<const std::int16_t>;

// Views kWindow frames from frame on as raw bytes so windows hash and compare as strings; the
// caller must keep frame + kWindow within s.
std::string_view WindowAt(Frames s, std::size_t frame) {
  return {reinterpret_cast<const char*>(s.data() + 2 * frame),
          kWindow * 2 * sizeof(std::int16_t)};
}

bool SameFrame(Frames a, std::size_t i, Frames b, std::size_t j) {
  return a[2 * i] == b[2 * j] && a[2 * i + 1] == b[2 * j + 1];
}

bool Silent(Frames s, std::size_t i) {
  return s[2 * i] == 0 && s[2 * i + 1] == 0;
}

// Packs a whole frame into one integer, left in the low 16 bits and right in the high 16, so a set
// can hold frames.
std::uint32_t Key(Frames s, std::size_t i) {
  return static_cast<std::uint16_t>(s[2 * i]) |
         static_cast<std::uint32_t>(static_cast<std::uint16_t>(s[2 * i + 1]))
             << 16;
}

// Clip frame of every window that occurs once in the clip and is not silent.
class Anchors {
 public:
  explicit Anchors(Frames clip) {
    const std::size_t n = clip.size() / 2;
    for (std::size_t k = 0; k + kWindow <= n; ++k) {
      bool silent = true;
      for (std::size_t f = k; f < k + kWindow && silent; ++f) {
        silent = Silent(clip, f);
      }
      if (silent) continue;
      // A repeated window is marked ambiguous rather than erased, so a third occurrence finds the
      // entry and it stays ambiguous.
      auto [it, fresh] = index_.emplace(WindowAt(clip, k), k);
      if (!fresh) it->second = kAmbiguous;
    }
  }

  std::optional<std::size_t> Find(Frames recording, std::size_t pos) const {
    // No window fits in the last kWindow - 1 frames of the recording.
    if ((pos + kWindow) * 2 > recording.size()) return std::nullopt;
    auto it = index_.find(WindowAt(recording, pos));
    if (it == index_.end() || it->second == kAmbiguous) return std::nullopt;
    return it->second;
  }

 private:
  // Cannot be a real clip frame, since every stored k is below the clip's frame count.
  static constexpr std::size_t kAmbiguous = ~std::size_t{0};
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The recording with every frame that holds one channel of a clip frame and
// silence in the other turned into silence.
std::vector<std::int16_t> MendHalfFrames(Frames recording, Frames clip) {
  std::unordered_set<std::uint32_t> frames;
  std::unordered_set<std::int16_t> lefts, rights;
  for (std::size_t k = 0; k < clip.size() / 2; ++k) {
    frames.insert(Key(clip, k));
    lefts.insert(clip[2 * k]);
    rights.insert(clip[2 * k + 1]);
  }
  std::vector<std::int16_t> out(recording.begin(), recording.end());
  // Drops a trailing unpaired sample so the loop reads whole frames only.
  out.resize(out.size() - out.size() % 2);
  for (std::size_t p = 0; p < out.size(); p += 2) {
    const std::int16_t left = out[p], right = out[p + 1];
    // Frames with both channels zero or both nonzero, and exact clip frames, stay as they are.
    if ((left == 0) == (right == 0) || frames.contains(Key(out, p / 2))) {
      continue;
    }
    // E.g. (0, r) is zeroed when r is the right channel of some clip frame, so the matcher counts
    // it as silence, not as a wrong frame.
    if ((left == 0 && rights.contains(right)) ||
        (right == 0 && lefts.contains(left))) {
      out[p] = out[p + 1] = 0;
    }
  }
  return out;
}

}  // namespace

std::size_t ClipMatch::dropped() const {
  std::size_t n = 0;
  for (const auto& d : drops) n += d.second;
  return n;
}

std::string ClipMatch::Summary() const {
  return "found " + std::to_string(found) + "/" + std::to_string(clip_frames) +
         " frames, head missing " + std::to_string(head_missing) +
         ", tail missing " + std::to_string(tail_missing) + ", " +
         std::to_string(drops.size()) + " dropped stretches (" +
         std::to_string(dropped()) + " frames), " +
         std::to_string(gaps.size()) + " silent gaps, " +
         std::to_string(wrong) + " wrong frames";
}

ClipMatch MatchClip(Frames recording, Frames clip, bool half_frames_lost) {
  std::vector<std::int16_t> mended;
  if (half_frames_lost) {
    mended = MendHalfFrames(recording, clip);
    // recording now views mended, which lives until the function returns.
    recording = mended;
  }
  const std::size_t n = clip.size() / 2;
  const std::size_t total = recording.size() / 2;
  ClipMatch m;
  m.clip_frames = n;
  Anchors anchors(clip);

  // The first anchor, then back over frames that match before it (a clip
  // may begin with silence, which has no anchor of its own).
  std::size_t p = 0;
  std::optional<std::size_t> k;
  for (; p < total && !(k = anchors.Find(recording, p)); ++p) {
  }
  if (!k) {
    m.head_missing = n;
    return m;
  }
  std::size_t i = *k;  // next expected clip frame
  // Walks back over frames that match before the first anchor, e.g. a clip starting with silent
  // frames that no anchor covers.
  while (p > 0 && i > 0 && SameFrame(recording, p - 1, clip, i - 1)) {
    --p;
    --i;
  }
  m.first_pos = p;
  m.head_missing = i;

  while (p < total && i < n) {
    if (SameFrame(recording, p, clip, i)) {
      ++m.found;
      m.last_pos = p++;
      ++i;
      continue;
    }
    // Out of step: find where the clip picks up again, at or after frame i.
    std::size_t q = p;
    std::optional<std::size_t> next;
    for (; q < total; ++q) {
      next = anchors.Find(recording, q);
      // Anchors of clip frames before i, such as a replayed stretch, are passed over; the frames
      // up to q then count as wrong unless silent.
      if (next && *next >= i) break;
      next.reset();
    }
    if (!next) break;  // the clip ends here (its tail is missing)
    std::size_t silent = 0;
    for (std::size_t r = p; r < q; ++r) silent += Silent(recording, r);
    if (silent > 0) m.gaps.emplace_back(p, silent);
    m.wrong += (q - p) - silent;
    // E.g. clip frames 0-49 then 60-99 recorded: at p = 50, i = 50 the anchor gives 60, so drop
    // (50, 10) is noted and matching resumes at i = 60.
    if (*next > i) m.drops.emplace_back(i, *next - i);
    p = q;
    i = *next;
  }
  m.tail_missing = n - i;
  // The clip again after its end.
  for (; p < total; ++p) m.wrong += anchors.Find(recording, p).has_value();
  return m;
}

std::vector<std::int16_t> CounterClip(std::size_t frames, std::uint32_t start) {
  std::vector<std::int16_t> clip(2 * frames);
  for (std::size_t k = 0; k < frames; ++k) {
    auto v = static_cast<std::uint32_t>(start + k);
    clip[2 * k] = static_cast<std::int16_t>(v & 0xFFFF);
    clip[2 * k + 1] = static_cast<std::int16_t>((v >> 16) ^ 0x5555);
  }
  return clip;
}

std::vector<std::int16_t> ConstantClip(std::size_t frames, std::int16_t left,
                                       std::int16_t right) {
  std::vector<std::int16_t> clip(2 * frames);
  for (std::size_t k = 0; k < frames; ++k) {
    clip[2 * k] = left;
    clip[2 * k + 1] = right;
  }
  return clip;
}

}  // namespace announcement_resident::testing
