#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace tovrand::base64 {

namespace {

constexpr std::array<std::int8_t, 256> make_table(char c62, char c63) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t[static_cast<unsigned char>('A' + i)] = static_cast<std::int8_t>(i);
    t[static_cast<unsigned char>('a' + i)] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t[static_cast<unsigned char>('0' + i)] = static_cast<std::int8_t>(52 + i);
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}
constexpr auto kStd = make_table('+', '/');
constexpr auto kUrl = make_table('-', '_');
constexpr char kStdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

enum class Fault { None, Symbol, Padding, Length, LastSymbol };

// Decodes into out; on a fault, `at` is the offset it names.
Fault decode_into(std::string& out, std::string_view s, const std::array<std::int8_t, 256>& t, bool padded,
                  std::size_t& at) {
  std::string_view body = s;
  if (padded) {
    std::size_t pads = 0;
    while (pads < body.size() && pads < 2 && body[body.size() - 1 - pads] == '=') ++pads;
    body.remove_suffix(pads);
    std::size_t want = (4 - body.size() % 4) % 4;
    if (s.size() % 4 != 0 || pads != want) {
      // A stray "=" inside the text is an invalid symbol rather than bad padding.
      for (std::size_t i = 0; i < body.size(); ++i)
        if (t[static_cast<unsigned char>(body[i])] < 0) {
          at = i;
          return Fault::Symbol;
        }
      return Fault::Padding;
    }
  }
  const std::size_t n = body.size();
  out.reserve(out.size() + n / 4 * 3 + 2);
  std::size_t i = 0;
  const std::size_t full = n / 4 * 4;
  for (; i < full; i += 4) {
    int a = t[static_cast<unsigned char>(body[i])], b = t[static_cast<unsigned char>(body[i + 1])];
    int c = t[static_cast<unsigned char>(body[i + 2])], d = t[static_cast<unsigned char>(body[i + 3])];
    if ((a | b | c | d) < 0) {
      at = i + (a < 0 ? 0 : b < 0 ? 1 : c < 0 ? 2 : 3);
      return Fault::Symbol;
    }
    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                      (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
    out.append(bytes, 3);
  }
  const std::size_t tail = n - full;
  for (std::size_t k = 0; k < tail; ++k)
    if (t[static_cast<unsigned char>(body[i + k])] < 0) {
      at = i + k;
      return Fault::Symbol;
    }
  if (tail == 1) return Fault::Length;
  if (tail >= 2) {
    int a = t[static_cast<unsigned char>(body[i])], b = t[static_cast<unsigned char>(body[i + 1])];
    if (tail == 2) {
      if (b & 0x0F) {
        at = i + 1;
        return Fault::LastSymbol;
      }
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    } else {
      int c = t[static_cast<unsigned char>(body[i + 2])];
      if (c & 0x03) {
        at = i + 2;
        return Fault::LastSymbol;
      }
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      out.push_back(static_cast<char>(((b & 0x0F) << 4) | (c >> 2)));
    }
  }
  return Fault::None;
}

}  // namespace

Result<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
  std::string out;
  std::size_t at = 0;
  const auto& table = alphabet == Alphabet::Standard ? kStd : kUrl;
  switch (decode_into(out, text, table, padding == Padding::Required, at)) {
    case Fault::None: return out;
    case Fault::Symbol:
      return failf("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[at])), at);
    case Fault::Padding: return fail("Invalid padding");
    case Fault::Length: return fail("Invalid input length.");
    case Fault::LastSymbol:
      return failf("Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[at])),
                   at);
  }
  return fail("Invalid padding");
}

std::optional<std::string> try_decode(std::string_view text, Alphabet alphabet, Padding padding) {
  std::string out;
  std::size_t at = 0;
  const auto& table = alphabet == Alphabet::Standard ? kStd : kUrl;
  if (decode_into(out, text, table, padding == Padding::Required, at) != Fault::None) return std::nullopt;
  return out;
}

bool append_decoded(std::string& out, std::string_view text, Alphabet alphabet, Padding padding) {
  std::size_t at = 0;
  const auto& table = alphabet == Alphabet::Standard ? kStd : kUrl;
  return decode_into(out, text, table, padding == Padding::Required, at) == Fault::None;
}

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  const char* a = alphabet == Alphabet::Standard ? kStdChars : kUrlChars;
  const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t(d[i]) << 16) | (std::uint32_t(d[i + 1]) << 8) | d[i + 2];
    out += {a[(v >> 18) & 63], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t(d[i]) << 16;
    out += {a[(v >> 18) & 63], a[(v >> 12) & 63]};
    if (padding == Padding::Required) out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t(d[i]) << 16) | (std::uint32_t(d[i + 1]) << 8);
    out += {a[(v >> 18) & 63], a[(v >> 12) & 63], a[(v >> 6) & 63]};
    if (padding == Padding::Required) out += "=";
  }
  return out;
}

}  // namespace tovrand::base64
