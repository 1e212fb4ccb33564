#include "speechd_module/ssml_marks.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace speechd {
namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)); }

// A UTF-8 continuation byte: not a character of its own.
bool Continues(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// The value of name="..." or name='...' in a <mark .../> tag.
std::optional<std::string> MarkName(std::string_view tag) {
  if (!tag.starts_with("<mark") || !tag.ends_with("/>")) return std::nullopt;
  if (tag.size() < 6 || !(IsSpace(tag[5]) || tag[5] == '/')) {
    return std::nullopt;
  }
  const std::size_t at = tag.find("name=");
  if (at == std::string_view::npos || at + 5 >= tag.size()) return std::nullopt;
  const char quote = tag[at + 5];
  if (quote != '"' && quote != '\'') return std::nullopt;
  const std::size_t end = tag.find(quote, at + 6);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(at + 6, end - at - 6));
}

}  // namespace

std::vector<MarkInText> FindMarks(std::string_view ssml) {
  std::vector<MarkInText> marks;
  std::size_t waiting = 0;     // marks at the end of `marks` with no position
  std::size_t characters = 0;  // characters before ssml[i]
  std::size_t i = 0;
  while (i < ssml.size()) {
    if (ssml[i] == '<') {
      const std::size_t close = ssml.find('>', i);
      if (close == std::string_view::npos) break;  // unfinished: not markup
      const std::string_view tag = ssml.substr(i, close + 1 - i);
      if (std::optional<std::string> name = MarkName(tag)) {
        marks.push_back({std::move(*name), 0});
        ++waiting;
      }
      for (; i <= close; ++i) characters += !Continues(ssml[i]);
      continue;
    }
    if (!IsSpace(ssml[i]) && waiting > 0) {
      for (std::size_t k = marks.size() - waiting; k < marks.size(); ++k) {
        marks[k].position = characters + 1;
      }
      waiting = 0;
    }
    characters += !Continues(ssml[i]);
    ++i;
  }
  // An unfinished tag counts as text, as it is said.
  for (; i < ssml.size(); ++i) characters += !Continues(ssml[i]);
  for (std::size_t k = marks.size() - waiting; k < marks.size(); ++k) {
    marks[k].position = characters + 1;
  }
  return marks;
}

void MarkPlacer::Place(long sample) {
  last_sample_ = std::max(last_sample_, sample);
  placed_.push_back({marks_[next_].name, last_sample_});
  ++next_;
}

void MarkPlacer::OnMark(std::string_view name, long sample) {
  const auto it = std::find_if(
      marks_.begin() + static_cast<std::ptrdiff_t>(next_), marks_.end(),
      [&](const MarkInText& m) { return m.name == name; });
  if (it == marks_.end()) return;  // not one of the text's, or placed already
  const auto upto = static_cast<std::size_t>(it - marks_.begin());
  while (next_ <= upto) Place(sample);
}

void MarkPlacer::OnWord(std::size_t text_position, long sample) {
  while (next_ < marks_.size() && marks_[next_].position <= text_position) {
    Place(sample);
  }
}

void MarkPlacer::OnEnd(long samples) {
  while (next_ < marks_.size()) Place(samples);
}

std::vector<MarkPlacer::Placed> MarkPlacer::TakePlaced() {
  std::vector<Placed> out = std::move(placed_);
  placed_.clear();
  return out;
}

}  // namespace speechd
