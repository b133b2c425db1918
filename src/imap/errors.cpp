/*
 * Turns strings, optional values and IMAP errors into readable text, with every string that is
 * shown passing through debug_quoted so that quotes and line breaks inside it come out escaped.
 */
#include <fmt/format.h>

#include "imap/imap.hpp"

namespace tovrand::imap {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, since a signed char would put the UTF-8 bytes from 0x80 up below 0x20 and escape
  // them; here they are copied unchanged.
  for (unsigned char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f)
          out += fmt::format("\\u{{{:x}}}", ch);
        else
          out.push_back(static_cast<char>(ch));
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_optional(std::optional<std::uint64_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_quoted(*v)) : std::string("None");
}

std::string ImapError::debug() const {
  switch (kind) {
    case Kind::Io: return "Io(" + debug_quoted(detail) + ")";
    case Kind::TlsHandshake: return "TlsHandshake(" + debug_quoted(detail) + ")";
    case Kind::Tls: return "Tls(" + debug_quoted(detail) + ")";
    case Kind::Bad: return "Bad(" + debug_quoted(detail) + ")";
    case Kind::No: return "No(" + debug_quoted(detail) + ")";
    case Kind::ConnectionLost: return "ConnectionLost";
    case Kind::Parse: return "Parse(" + debug_quoted(detail) + ")";
    case Kind::Validate: return "Validate(" + debug_quoted(detail) + ")";
    case Kind::Append: return "Append";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "Io";
}

}  // namespace tovrand::imap
