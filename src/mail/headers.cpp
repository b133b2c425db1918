// Header access and RFC 2047 encoded words.
#include <algorithm>

#include "mail/internal.hpp"

namespace tovrand::mail {

using namespace detail;

namespace detail {

// Shared by the message constructor and header_value, so both cut the block at the same place. In
// "A: 1\r\n\r\nHi" the second line starts at 6 and is empty once its CR is dropped, so 6 is
// returned and the block keeps the line break of its last header.
std::size_t header_block_end(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t content_end = end;
    // A CR counts as part of the line break only when an LF follows it; a lone CR at the end of
    // the text is content.
    if (nl != std::string_view::npos && content_end > pos && text[content_end - 1] == '\r') --content_end;
    if (content_end == pos) return pos;  // the empty line
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return text.size();
}

Separator body_separator(std::string_view text) {
  if (auto p = text.find("\r\n\r\n"); p != std::string_view::npos) return {p, 4};
  if (auto p = text.find("\n\n"); p != std::string_view::npos) return {p, 2};
  // Neither separator found: the defaults stand, pos npos and len 0, which a caller must test
  // before cutting the text.
  return {};
}

// `name` must already be lower case, because only the line's characters are lowered here. The
// colon must follow the name directly.
bool header_line_matches(std::string_view line, std::string_view name, std::size_t& value_start) {
  // Fast path: ASCII comparison of "name:".
  if (line.size() <= name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto b = static_cast<unsigned char>(line[i]);
    // A character beyond ASCII can lower-case to an ASCII letter (the Kelvin sign U+212A becomes
    // "k"). It takes more bytes than that letter, so the value's offset is then not name.size() +
    // 1 and has to come from the slower comparison.
    if (b >= 0x80) {
      std::string prefix(name);
      prefix.push_back(':');
      return lower_starts_with(line, prefix, value_start);
    }
    if (ascii_lower(static_cast<char>(b)) != name[i]) return false;
  }
  if (line[name.size()] != ':') return false;
  value_start = name.size() + 1;
  return true;
}

// Walks header lines [first, last) given as a line source, collecting the value.
template <class NextLine>
std::string collect_header(NextLine&& next, std::string_view name) {
  std::string_view line;
  std::size_t vs = 0;
  while (next(line)) {
    if (line.empty()) return {};
    if (!header_line_matches(line, name, vs)) continue;
    std::string value(trim(line.substr(vs)));
    // Folded lines start with a space or tab and belong to the value: "Subject: Hello" followed by
    // "\tworld" gives "Hello world". The line that ends this loop is already consumed, which is
    // harmless because the first match returns at once.
    while (next(line)) {
      if (line.empty() || (line[0] != ' ' && line[0] != '\t')) break;
      // A value that starts on its continuation line gets no leading space.
      if (!value.empty()) value.push_back(' ');
      value.append(trim(line));
    }
    return value;
  }
  return {};
}

}  // namespace detail

// ---- ParsedMessage ---------------------------------------------------------------------

ParsedMessage::ParsedMessage(std::string_view raw) {
  // Valid bytes are not copied: text_ then points into the caller's buffer and owned_ stays empty,
  // which the move operations rely on.
  if (valid_utf8(raw)) {
    text_ = raw;
  } else {
    std::size_t block = header_block_end(raw);
    owned_.reserve(raw.size() + 16);
    // Header and body are converted differently: stray header bytes are read with the charset the
    // block itself declares, while invalid body bytes are replaced.
    append_header_bytes(owned_, raw.substr(0, block), declared_charset(raw.substr(0, block)));
    append_utf8_lossy(owned_, raw.substr(block));
    // Set after the last append, since growing owned_ may move its buffer and leave an earlier
    // view dangling.
    text_ = owned_;
  }
  std::size_t pos = 0;
  const std::size_t n = text_.size();
  header_lines_.reserve(32);
  // Holds when the loop meets no empty line: the whole text is then header block.
  header_end_ = n;
  while (pos < n) {
    std::size_t nl = text_.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? n : nl;
    std::size_t content_end = end;
    if (nl != std::string_view::npos && content_end > pos && text_[content_end - 1] == '\r') --content_end;
    if (content_end == pos) {
      header_end_ = pos;
      break;
    }
    // Offsets rather than views are stored, so the index stays valid when a move relocates the
    // text.
    header_lines_.push_back({pos, content_end});
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

ParsedMessage::ParsedMessage(ParsedMessage&& o) noexcept
    : owned_(std::move(o.owned_)), text_(o.text_), header_lines_(std::move(o.header_lines_)), header_end_(o.header_end_) {
  // A short string keeps its characters inside the object, so moving it changes their address and
  // the copied view must be pointed at the new owned_. An empty owned_ means the view refers to
  // the caller's bytes and stays as it is.
  if (!owned_.empty()) text_ = owned_;
}

ParsedMessage& ParsedMessage::operator=(ParsedMessage&& o) noexcept {
  owned_ = std::move(o.owned_);
  text_ = o.text_;
  if (!owned_.empty()) text_ = owned_;
  header_lines_ = std::move(o.header_lines_);
  header_end_ = o.header_end_;
  return *this;
}

ParsedMessage::~ParsedMessage() = default;

std::string ParsedMessage::header(std::string_view name) const {
  std::string lowered;
  std::string_view lower_name = name;
  // The name is copied only when it holds an ASCII capital; `lowered` lives outside the branch
  // because lower_name may refer to it.
  if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    lowered = ascii_lower(name);
    lower_name = lowered;
  }
  std::size_t k = 0;
  // Feeds collect_header from the stored index. The constructor stored no empty line, so the
  // search ends when the index runs out.
  auto next = [&](std::string_view& line) {
    if (k >= header_lines_.size()) return false;
    line = text_.substr(header_lines_[k].begin, header_lines_[k].end - header_lines_[k].begin);
    ++k;
    return true;
  };
  return collect_header(next, lower_name);
}

std::string ParsedMessage::decoded_header(std::string_view lower_name) const {
  return decode_header_text(header(lower_name));
}

// ---- header_value ----------------------------------------------------------------------

std::string header_charset(std::string_view header_block) {
  // Cutting at the empty line keeps a Content-Type inside the body from being taken for the
  // message's own.
  return declared_charset(header_block.substr(0, header_block_end(header_block)));
}

std::string header_bytes_text(std::string_view bytes, std::string_view charset) {
  // Bytes that are already UTF-8 are returned unchanged, whatever `charset` says.
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  append_header_bytes(out, bytes, charset);
  return out;
}

std::string header_value(std::string_view raw, std::string_view name) {
  // Only the header block matters; line breaks survive the UTF-8 conversion, so the block
  // can be found in the bytes and converted alone.
  std::string_view block = raw.substr(0, header_block_end(raw));
  // Must outlive the search, because block and the lines cut from it may point into it.
  std::string owned;
  if (!valid_utf8(block)) {
    append_header_bytes(owned, block, declared_charset(block));
    block = owned;
  }
  std::string lname = ascii_lower(name);
  std::size_t pos = 0;
  auto next = [&](std::string_view& line) {
    if (pos >= block.size()) return false;
    std::size_t nl = block.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? block.size() : nl;
    std::size_t ce = end;
    if (nl != std::string_view::npos && ce > pos && block[ce - 1] == '\r') --ce;
    line = block.substr(pos, ce - pos);
    // Moving past the line break, or to the block's end when there is none, makes the following
    // call report that no lines are left.
    pos = nl == std::string_view::npos ? block.size() : nl + 1;
    return true;
  };
  return collect_header(next, lname);
}

// ---- decode_header_text ----------------------------------------------------------------

namespace {

// Q text: "_" is a space, "=XX" a byte, other ASCII characters their byte; these bytes are
// decoded in the word's charset. A non-ASCII character in the payload is already text
// (the header was read as UTF-8) and is kept as it stands, not decoded a second time.
void append_q(std::string& out, std::string_view s, const Charset& charset) {
  // Bytes are gathered before decoding because one character may span several escapes: "=C3=A9" in
  // UTF-8 must reach the decoder as a pair to give "é".
  std::string bytes;
  bytes.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      // The gathered bytes are flushed first so that the output keeps the payload's order.
      charset.decode(out, bytes);
      bytes.clear();
      std::size_t l = utf8_len(b);
      out.append(s.substr(i, l));
      i += l;
      continue;
    }
    if (c == '_') {
      bytes.push_back(' ');
    } else if (c == '=' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      bytes.push_back(static_cast<char>(hex_val(s[i + 1]) * 16 + hex_val(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
    ++i;
  }
  charset.decode(out, bytes);
}

}  // namespace

namespace {

// Every run of white space becomes one space; none is left at either end.
std::string collapse_white_space(std::string_view o) {
  std::string result;
  result.reserve(o.size());
  std::size_t k = 0, len = 0;
  // A space is owed until the next visible character arrives, so trailing white space is never
  // written, and the check for an empty result drops the leading kind.
  bool pending = false;
  while (k < o.size()) {
    auto c = static_cast<unsigned char>(o[k]);
    if (c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D)) {
      if (pending && !result.empty()) result.push_back(' ');
      pending = false;
      result.push_back(static_cast<char>(c));
      ++k;
      continue;
    }
    // White space beyond ASCII takes several bytes; len receives its width.
    if (ws_at(o, k, len)) {
      pending = true;
      k += len;
      continue;
    }
    if (pending && !result.empty()) result.push_back(' ');
    pending = false;
    std::size_t l = utf8_len(c);
    result.append(o.substr(k, l));
    k += l;
  }
  return result;
}

}  // namespace

std::string decode_header_text(std::string_view input) {
  std::string owned;
  std::string_view text = input;
  if (!valid_utf8(text)) {
    append_header_bytes(owned, text);
    text = owned;
  }
  // Without an encoded word, only the white space needs collapsing.
  if (text.find("=?") == std::string_view::npos) return collapse_white_space(text);
  std::string out;
  out.reserve(text.size());
  bool after_word = false;
  // Each finder is asked for positions that do not decrease as i advances. A single shared one
  // would be sent backwards whenever a candidate word fails after its later marks were looked up.
  ForwardFind q1(text, "?"), q2(text, "?"), end(text, "?=");
  std::size_t i = 0, n = text.size(), len = 0;
  while (i < n) {
    if (text[i] == '=' && i + 1 < n && text[i + 1] == '?') {
      std::size_t p1 = q1(i + 2);
      std::size_t p2 = p1 == std::string_view::npos ? p1 : q2(p1 + 1);
      // The search starts after the second "?", so a Q payload that opens with an escape, as in
      // "?Q?=41?=", is not ended by that "?" and "=".
      std::size_t p3 = p2 == std::string_view::npos ? p2 : end(p2 + 1);
      // The encoding must be exactly one character. In "=?utf-8?Q?a_b?=" p1 is 7, p2 is 9 and p3
      // is 13: the charset is "utf-8", the payload "a_b", and reading resumes at 15.
      if (p3 != std::string_view::npos && p2 == p1 + 2) {
        char enc = text[p1 + 1];
        std::string_view charset = text.substr(i + 2, p1 - (i + 2));
        std::string_view payload = text.substr(p2 + 1, p3 - (p2 + 1));
        bool ok = false;
        if (enc == 'b' || enc == 'B') {
          // Payload that fails to decode adds nothing to out, so the word falls through and is
          // kept as written.
          if (auto d = base64_standard(payload)) {
            Charset(charset).decode(out, *d);
            ok = true;
          }
        } else if (enc == 'q' || enc == 'Q') {
          append_q(out, payload, Charset(charset));
          ok = true;
        }
        if (ok) {
          i = p3 + 2;
          after_word = true;
          continue;
        }
      }
      // Just the "=" is copied; the rest is read again as ordinary text, so an encoded word
      // starting further on is still found.
      out.push_back('=');
      after_word = false;
      ++i;
      continue;
    }
    if (ws_at(text, i, len)) {
      std::size_t j = i;
      while (j < n && ws_at(text, j, len)) j += len;
      // White space between adjacent encoded words is dropped, which rejoins text that was split
      // over several words: "=?utf-8?Q?ab?= =?utf-8?Q?cd?=" gives "abcd".
      if (after_word && j + 1 < n && text[j] == '=' && text[j + 1] == '?') {
        i = j;
        continue;
      }
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      after_word = false;
      i = j;
      continue;
    }
    std::size_t l = utf8_len(static_cast<unsigned char>(text[i]));
    out.append(text.substr(i, l));
    after_word = false;
    i += l;
  }
  // Collapse every white-space run (decoded words included) to one space and trim.
  return collapse_white_space(out);
}

}  // namespace tovrand::mail
