/*
 * Rebuilds a header value from its words with one space before each, so runs of blanks collapse
 * and a blank value gives just "Name:".
 */
#include "send/text.hpp"

namespace tovrand::send {

std::optional<std::string> fold_header(std::string_view name, std::string_view value) {
  constexpr std::size_t kSoft = 78, kHard = 998;
  std::string out(name);
  out += ':';
  std::size_t line_start = 0;
  bool first = true;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i == value.size()) break;
    std::size_t end = i;
    while (end < value.size() && value[end] != ' ' && value[end] != '\t') ++end;
    std::string_view word = value.substr(i, end - i);
    if (1 + word.size() > kHard) return std::nullopt;
    // The 1 is the space before the word: a line of 70 octets still takes a 7-octet word (78), but
    // an 8-octet one starts a new line.
    if (!first && out.size() - line_start + 1 + word.size() > kSoft) {
      out += "\r\n";
      line_start = out.size();
    } else if (first && out.size() + 1 + word.size() > kHard) {
      out += "\r\n";  // the name alone on its line, the long word on the next
      line_start = out.size();
    }
    out += ' ';
    out += word;
    first = false;
    i = end;
  }
  return out;
}

}  // namespace tovrand::send
