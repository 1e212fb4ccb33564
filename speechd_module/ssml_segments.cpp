/*
 * Cuts an SSML string at its mark elements in one forward scan, copying text and all other tags
 * into the current segment. A stack of the opening tags still open lets each cut close them in
 * reverse order and replay them at the start of the next segment, so every segment stands as its
 * own document. A cut happens only once the current segment holds non-space text; marks met before
 * that gather in its marks_before. IsSilent then tells which segments, such as one holding only
 * trailing marks, have nothing to say.
 */
#include "speechd_module/ssml_segments.h"

#include <cctype>
#include <optional>

namespace speechd {
namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)); }

// The element's name: "speak" in "<speak version='1.0'>" or "</speak>".
std::string_view TagName(std::string_view tag) {
  std::size_t start = 1;
  // Skipping the slash gives a closing tag the same name as its opening tag, which the stack
  // search at a closing tag relies on.
  if (start < tag.size() && tag[start] == '/') ++start;
  std::size_t end = start;
  while (end < tag.size() && !IsSpace(tag[end]) && tag[end] != '/' &&
         tag[end] != '>') {
    ++end;
  }
  return tag.substr(start, end - start);
}

// The value of name="..." or name='...' in a mark tag.
std::optional<std::string> MarkName(std::string_view tag) {
  if (TagName(tag) != "mark" || !tag.ends_with("/>")) return std::nullopt;
  const std::size_t at = tag.find("name=");
  // The bound check makes sure a quote character follows the five characters of name=; an unquoted
  // or not self-closing mark is treated as an ordinary tag and passed on.
  if (at == std::string_view::npos || at + 5 >= tag.size()) return std::nullopt;
  const char quote = tag[at + 5];
  if (quote != '"' && quote != '\'') return std::nullopt;
  const std::size_t end = tag.find(quote, at + 6);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(at + 6, end - at - 6));
}

}  // namespace

std::vector<Segment> SplitAtMarks(std::string_view ssml) {
  std::vector<Segment> segments(1);
  std::vector<std::string> open;  // opening tags of the elements now open
  bool has_text = false;          // the current segment has text to say
  std::size_t i = 0;
  while (i < ssml.size()) {
    if (ssml[i] != '<') {
      const std::size_t next = std::min(ssml.find('<', i), ssml.size());
      for (std::size_t k = i; k < next; ++k) has_text |= !IsSpace(ssml[k]);
      segments.back().ssml.append(ssml.substr(i, next - i));
      i = next;
      continue;
    }
    const std::size_t close = ssml.find('>', i);
    if (close == std::string_view::npos) {  // an unfinished tag: pass it on
      segments.back().ssml.append(ssml.substr(i));
      break;
    }
    const std::string_view tag = ssml.substr(i, close + 1 - i);
    i = close + 1;
    if (std::optional<std::string> name = MarkName(tag)) {
      // With no text yet there is no cut, so a mark before the first word, or several marks in a
      // row, land in the same segment's marks_before.
      if (has_text) {
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
          segments.back().ssml += "</" + std::string(TagName(*it)) + ">";
        }
        Segment next;
        for (const std::string& o : open) next.ssml += o;
        segments.push_back(std::move(next));
        has_text = false;
      }
      segments.back().marks_before.push_back(std::move(*name));
      continue;
    }
    segments.back().ssml.append(tag);
    const bool self_closing = tag.ends_with("/>");
    const bool declaration = tag.size() > 1 && (tag[1] == '?' || tag[1] == '!');
    if (tag.size() > 1 && tag[1] == '/') {
      const std::string_view name = TagName(tag);
      for (auto it = open.rbegin(); it != open.rend(); ++it) {
        if (TagName(*it) == name) {
          // base() of the next reverse iterator is the matched element itself, so it and anything
          // opened inside it and left unclosed are dropped; a closing tag with no match leaves the
          // stack alone.
          open.erase(std::next(it).base(), open.end());
          break;
        }
      }
    } else if (!self_closing && !declaration) {
      open.emplace_back(tag);
    }
  }
  return segments;
}

// Only characters between < and > are skipped, so a character reference such as &lt; counts as
// text.
bool IsSilent(std::string_view ssml) {
  bool in_tag = false;
  for (char c : ssml) {
    if (c == '<')
      in_tag = true;
    else if (c == '>')
      in_tag = false;
    else if (!in_tag && !IsSpace(c))
      return false;
  }
  return true;
}

}  // namespace speechd
