/*
 * Converts mailbox names between UTF-8 and the modified UTF-7 of IMAP, where printable ASCII
 * stands for itself and other characters travel as base64 of big-endian UTF-16 between '&' and
 * '-'. The encoder gathers neighbouring non-ASCII characters as UTF-16 units and writes them as
 * one run when ASCII or the end of the name comes. The decoder unpacks each run back to UTF-8.
 * Malformed UTF-8 is replaced by U+FFFD when encoding, while malformed encoded text makes decoding
 * return nullopt.
 */
#include "imap/modified_utf7.hpp"

#include "util/text.hpp"

#include <vector>

namespace tovrand::imap {

namespace {

// Base64 with ',' in place of '/', which many servers use as hierarchy separator. alphabet_index
// is the inverse and must stay in step.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int alphabet_index(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == ',') return 63;
  return -1;
}

void flush_base64(std::string& out, const std::vector<char16_t>& units) {
  // An empty run must write nothing, because "&-" means a literal ampersand.
  if (units.empty()) return;
  std::vector<unsigned char> bytes;
  for (char16_t u : units) {
    bytes.push_back(static_cast<unsigned char>(u >> 8));
    bytes.push_back(static_cast<unsigned char>(u & 0xff));
  }
  out.push_back('&');
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // No '=' padding is written: one leftover byte takes two characters, two take three. For U+00E9
  // the bytes 00 E9 give the indices 0, 14, 36, hence "&AOk-".
  std::size_t left = bytes.size() - i;
  if (left == 1) {
    unsigned v = bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (left == 2) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  out.push_back('-');
}

}  // namespace

// Reads the code point at i, which must be inside s, and moves i past it. On a malformed sequence
// i moves by one byte only, so reading resumes at the next byte and always makes progress.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xfffd;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xfffd;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  // The shortest form is required, and surrogates are refused because they are no characters of
  // their own in UTF-8.
  bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return 0xfffd;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) { text::append_utf8(out, cp); }

std::string encode_modified_utf7(std::string_view utf8) {
  std::string out;
  std::vector<char16_t> pending;
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = next_code_point(utf8, i);
    if (cp >= 0x20 && cp <= 0x7e) {
      // The waiting run goes out first to keep the characters in order.
      flush_base64(out, pending);
      pending.clear();
      if (cp == '&')
        out += "&-";
      else
        out.push_back(static_cast<char>(cp));
      continue;
    }
    // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into D83D and
    // DE00.
    if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      pending.push_back(static_cast<char16_t>(0xd800 + (v >> 10)));
      pending.push_back(static_cast<char16_t>(0xdc00 + (v & 0x3ff)));
    } else {
      pending.push_back(static_cast<char16_t>(cp));
    }
  }
  flush_base64(out, pending);
  return out;
}

std::optional<std::string> decode_modified_utf7(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char ch = text[i];
    if (ch != '&') {
      if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) return std::nullopt;
      out.push_back(ch);
      ++i;
      continue;
    }
    auto end = text.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {
      out.push_back('&');
      i = end + 1;
      continue;
    }
    std::vector<unsigned char> bytes;
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t k = i + 1; k < end; ++k) {
      int v = alphabet_index(text[k]);
      if (v < 0) return std::nullopt;
      // Old bits shifted out at the top do no harm, as only the lowest bits not yet taken are
      // read. For "AOk" the bytes 00 and E9 come out and two filler bits remain.
      acc = (acc << 6) | static_cast<unsigned>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
      }
    }
    // UTF-16 units are two bytes each, so an odd count means a cut unit.
    if (bytes.size() % 2 != 0) return std::nullopt;
    for (std::size_t k = 0; k < bytes.size(); k += 2) {
      char32_t u = (bytes[k] << 8) | bytes[k + 1];
      if (u >= 0xd800 && u <= 0xdbff) {
        // A high surrogate needs a low one right behind it in the same run.
        if (k + 3 >= bytes.size()) return std::nullopt;
        char32_t lo = (bytes[k + 2] << 8) | bytes[k + 3];
        if (lo < 0xdc00 || lo > 0xdfff) return std::nullopt;
        u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
        // Together with the loop's own step this passes all four bytes of the pair.
        k += 2;
      } else if (u >= 0xdc00 && u <= 0xdfff) {
        return std::nullopt;
      }
      append_utf8(out, u);
    }
    i = end + 1;
  }
  return out;
}

}  // namespace tovrand::imap
