// Address operations over header text: lists, bare addresses, display names, mailto targets.
#include "mail/internal.hpp"

namespace tovrand::mail {

using namespace detail;

namespace {

// Extracts addresses and names from header text, with differing strictness. The entry points that
// scan raw input first pass it through lossy_view, which returns the input itself when it is valid
// UTF-8 and otherwise a repaired copy in the caller's `owned`, so that string must outlive the
// view. mailbox_parts separates comments from the rest, and bare_address and address_display_name
// build on its result. parse_address_list is the strict road: it removes encoded words, quoted
// strings and comments in that order, then tests the shape of each piece. split_address_list is
// looser and keeps what merely contains an "@".
std::string_view lossy_view(std::string_view text, std::string& owned) {
  if (valid_utf8(text)) return text;
  owned = utf8_lossy(text);
  return owned;
}

bool has_space_char(std::string_view s) { return s.find(' ') != std::string_view::npos; }

// One address as a list's piece must be: a single "@" with text on both sides, and none of
// the characters that separate, quote or comment in a header.
bool address_shape(std::string_view piece, bool ascii_only) {
  if (piece.empty() || piece.front() == '@' || piece.back() == '@') return false;
  std::size_t ats = 0;
  for (char c : piece) {
    auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are refused only when the caller asks for ASCII; 0x09 to 0x0D covers tab,
    // CR, LF and the other control whitespace.
    if ((ascii_only && b >= 0x80) || c == ' ' || (b >= 0x09 && b <= 0x0D) || c == '<' || c == '>' || c == '(' ||
        c == ')' || c == '"' || c == ',' || c == ';' || c == ':')
      return false;
    if (c == '@') ++ats;
  }
  return ats == 1;
}

}  // namespace

// Invalid UTF-8 is refused here rather than repaired, and nothing is trimmed, so a space at either
// end fails too.
bool is_single_address(std::string_view text) { return valid_utf8(text) && address_shape(text, /*ascii_only=*/false); }

MailboxParts mailbox_parts(std::string_view input) {
  std::string owned;
  std::string_view text = lossy_view(input, owned);
  MailboxParts parts;
  std::string& out = parts.uncommented;
  std::string comment;
  out.reserve(text.size());
  std::size_t depth = 0;
  // Only the first top-level comment is collected; later ones are still removed from the text.
  bool quoted = false, first_done = false;
  const std::size_t n = text.size();
  // Delimiters are ASCII, so the bytes of other characters pass through one by one.
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (depth > 0) {
      if (c == '\\' && i + 1 < n) {
        ++i;
        // The backslash is dropped and its character kept, so an escaped ")" is comment text and
        // does not lower the depth.
        if (!first_done) comment.push_back(text[i]);
        continue;
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        // Only the outermost ")" is left out of the comment: "(a (b) c)" yields "a (b) c".
        if (--depth == 0) {
          first_done = true;
          continue;
        }
      }
      if (!first_done) comment.push_back(c);
    } else if (quoted) {
      out.push_back(c);
      // Both characters are copied at once, so an escaped quote cannot end the quoted state.
      if (c == '\\' && i + 1 < n) out.push_back(text[++i]);
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
      out.push_back(c);
    } else if (c == '(') {
      depth = 1;
    } else {
      out.push_back(c);
    }
  }
  parts.comment = std::string(trim(comment));
  // A phrase exists only in front of a "<"; for a plain address it stays empty, and
  // address_display_name relies on that to fall back.
  if (std::size_t lt = out.find('<'); lt != std::string::npos) {
    std::string_view name = trim(std::string_view(out).substr(0, lt));
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    parts.phrase = std::string(trim(name));
  }
  return parts;
}

std::vector<std::string> split_address_list(std::string_view input) {
  std::string owned;
  std::string_view text = lossy_view(input, owned);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    std::string_view inner = trim(text.substr(lt + 1, gt - lt - 1));
    if (inner.find('@') != std::string_view::npos) out.push_back(lower(inner));
    pos = gt + 1;
  }
  if (!out.empty()) return out;
  std::size_t start = 0;
  // The start may equal the size after a trailing comma or for empty input; that gives one empty
  // piece, which is dropped for lacking an "@".
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view piece = trim(text.substr(start, end - start));
    if (piece.find('@') != std::string_view::npos && !has_space_char(piece)) out.push_back(lower(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> parse_address_list(std::string_view input) {
  std::string cleaned = normalize_address_text(normalize_text_chars(strip_encoded_words(input)));
  std::string_view text = cleaned;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t sep = text.find_first_of(",;", start);
    std::size_t end = sep == std::string_view::npos ? text.size() : sep;
    std::string_view piece = trim(text.substr(start, end - start));
    start = end + 1;
    bool last = sep == std::string_view::npos;
    if (!piece.empty()) {
      if (std::size_t colon = piece.find(':'); colon != std::string_view::npos) {
        std::size_t at = piece.find('@');
        if (at == std::string_view::npos || at > colon) piece = trim(piece.substr(colon + 1));
      }
      if (!piece.empty()) {
        if (std::size_t lt = piece.rfind('<'); lt != std::string_view::npos) {
          std::string_view rest = piece.substr(lt + 1);
          // With no ">" the find gives npos and substr takes everything after the "<".
          piece = rest.substr(0, rest.find('>'));
        }
        piece = trim(piece);
        if (address_shape(piece, /*ascii_only=*/true)) {
          std::string addr = ascii_lower(piece);
          // insert copies the address before it is moved into the result, so the set keeps its own
          // text. The first appearance decides the order.
          if (seen.insert(addr).second) out.push_back(std::move(addr));
        }
      }
    }
    if (last) break;
  }
  return out;
}

std::optional<std::string> bare_address(std::string_view input) {
  // A comment ("a@b.com (John Doe)") is not part of the address.
  std::string uncommented = mailbox_parts(input).uncommented;
  std::string_view text = uncommented;
  std::string_view candidate = text;
  if (std::size_t lt = text.find('<'); lt != std::string_view::npos) {
    std::string_view rest = text.substr(lt + 1);
    std::size_t gt = rest.find('>');
    if (gt == std::string_view::npos) {
      if (rest.empty()) return std::nullopt;
      candidate = rest;
    } else {
      candidate = rest.substr(0, gt);
    }
  }
  std::string addr = lower(trim(candidate));
  if (addr.find('@') == std::string::npos) return std::nullopt;
  return addr;
}

std::string address_display_name(std::string_view input) {
  MailboxParts parts = mailbox_parts(input);
  if (!parts.phrase.empty()) return parts.phrase;
  // Without a phrase, a comment names the sender ("a@b.com (John Doe)").
  if (!parts.comment.empty()) return parts.comment;
  std::string_view text = parts.uncommented;
  if (std::size_t at = text.find('@'); at != std::string_view::npos) {
    std::string_view local = text.substr(0, at);
    while (!local.empty() && local.front() == '<') local.remove_prefix(1);
    return std::string(trim(local));
  }
  return std::string(trim(text));
}

std::optional<std::string> parse_mailto(std::string_view input) {
  std::string owned;
  std::string_view text = lossy_view(input, owned);
  std::size_t m = ifind(text, "mailto:");
  if (m == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(m + 7);
  rest = rest.substr(0, rest.find('>'));
  std::string addr = lower(trim(rest));
  if (addr.find('@') == std::string::npos) return std::nullopt;
  return addr;
}

std::vector<std::string> dedupe_preserving_order(std::vector<std::string> items) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto& s : items)
    if (seen.insert(s).second) out.push_back(std::move(s));
  return out;
}

std::string strip_encoded_words(std::string_view input) {
  std::string owned;
  std::string_view text = lossy_view(input, owned);
  std::string out;
  out.reserve(text.size());
  ForwardFind q1(text, "?"), q2(text, "?"), close(text, "?=");
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '=' && i + 1 < text.size() && text[i + 1] == '?') {
      std::size_t p1 = q1(i + 2);
      std::size_t p2 = p1 == std::string_view::npos ? p1 : q2(p1 + 1);
      std::size_t p3 = p2 == std::string_view::npos ? p2 : close(p2 + 1);
      // Unless all three marks are found, the "=" is copied as ordinary text and the scan moves on
      // by one byte.
      if (p3 != std::string_view::npos) {
        i = p3 + 2;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Drops quoted strings together with their quotes; an unclosed quote drops everything after it. A
// backslash outside quotes is copied like other text.
std::string normalize_text_chars(std::string_view input) {
  std::string owned;
  std::string_view text = lossy_view(input, owned);
  std::string out;
  out.reserve(text.size());
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\') {
        // The escaped character belongs to the string, whole.
        if (i + 1 < text.size()) i += utf8_len(static_cast<unsigned char>(text[i + 1]));
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string normalize_address_text(std::string_view input) {
  std::string owned;
  std::string_view text = lossy_view(input, owned);
  std::string out;
  out.reserve(text.size());
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (depth > 0) {
      if (c == '\\') {
        // This lands on the last byte of the escaped character and the loop's own step leaves it,
        // so an escaped parenthesis does not change the depth.
        if (i + 1 < text.size()) i += utf8_len(static_cast<unsigned char>(text[i + 1]));
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
    } else if (c == '(') {
      depth = 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tovrand::mail
