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

MarkPlacer::MarkPlacer(std::vector<MarkInText> marks)
    : marks_(std::move(marks)), states_(marks_.size()) {}

void MarkPlacer::OnMark(std::string_view name, long sample) {
  for (std::size_t i = reported_upto_; i < marks_.size(); ++i) {
    if (marks_[i].name != name) continue;
    states_[i].reported = sample;
    // The marks between were dropped: they are no later than this one.
    for (std::size_t k = reported_upto_; k < i; ++k) {
      states_[k].next_reported = sample;
    }
    reported_upto_ = i + 1;
    return;
  }
  // Not one of the text's, or reported already: nothing to place.
}

void MarkPlacer::OnWord(std::size_t text_position, std::size_t length,
                        long sample) {
  if (length == 0) return;
  for (std::size_t i = std::max(taken_, reported_upto_);
       i < marks_.size() && marks_[i].position <= text_position; ++i) {
    State& s = states_[i];
    if (s.word < 0 || text_position < s.word_position) {
      s.word = sample;
      s.word_position = text_position;
    }
  }
}

long MarkPlacer::SampleOf(std::size_t i) const {
  const State& s = states_[i];
  if (s.reported >= 0) return s.reported;
  if (s.next_reported < 0) return -1;  // a word nearer may still come
  return s.word >= 0 ? std::min(s.word, s.next_reported) : s.next_reported;
}

std::vector<MarkPlacer::Placed> MarkPlacer::Take(long before, long end) {
  std::vector<Placed> out;
  for (; taken_ < marks_.size(); ++taken_) {
    long sample = SampleOf(taken_);
    if (sample < 0 && end >= 0) {
      sample = states_[taken_].word >= 0 ? states_[taken_].word : end;
    }
    if (sample < 0) break;  // not settled yet
    sample = std::max(sample, last_sample_);
    if (end < 0 && sample >= before) break;
    last_sample_ = sample;
    out.push_back({marks_[taken_].name, sample});
  }
  return out;
}

std::vector<MarkPlacer::Placed> MarkPlacer::TakeBefore(long before) {
  return Take(before, -1);
}

std::vector<MarkPlacer::Placed> MarkPlacer::TakeAll(long end) {
  return Take(0, end);
}

}  // namespace speechd
