#include "imap/command_writer.hpp"

#include "imap/modified_utf7.hpp"

namespace tovrand::imap {

namespace {

// ASTRING-CHAR of RFC 3501: a name made only of these goes out bare.
bool astring_char(unsigned char ch) {
  if (ch < 0x21 || ch > 0x7e) return false;
  switch (ch) {
    case '(':
    case ')':
    case '{':
    case '%':
    case '*':
    case '"':
    case '\\':
      return false;
    default:
      return true;
  }
}

std::string quote_unchecked(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    if (ch == '\\' || ch == '"') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

}  // namespace

ImapResult<std::string> quote_string(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos)
    return imap_fail(ImapError::Kind::Validate, "argument contains CR or LF");
  return quote_unchecked(text);
}

ImapResult<std::string> quoted_mailbox(std::string_view name) {
  if (auto plain = quote_string(name); !plain) return plain;  // CR or LF: refused before encoding
  return quote_string(encode_modified_utf7(name));
}

std::optional<std::string> control_character_error(std::string_view what, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = next_code_point(text, i);
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f))
      return fmt::format("Invalid {}: control character U+{:04X}", what, static_cast<std::uint32_t>(cp));
  }
  return std::nullopt;
}

Result<std::string> quote_mailbox_name(std::string_view name) {
  if (auto err = control_character_error("mailbox name", name)) return fail(*err);
  if (name.empty()) return fail("No destination folder specified");
  std::string wire = encode_modified_utf7(name);
  bool atom = true;
  for (unsigned char ch : wire) atom = atom && astring_char(ch);
  if (atom) return wire;
  return quote_unchecked(wire);
}

std::string join_id_set(const std::vector<std::uint32_t>& ids) {
  std::string out;
  out.reserve(ids.size() * 6);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    out += fmt::format("{}", ids[i]);
  }
  return out;
}

std::string command_line(std::string_view verb, std::string_view args) {
  if (args.empty()) return std::string(verb);
  return fmt::format("{} {}", verb, args);
}

bool has_capability(const Capabilities& caps, std::string_view atom) {
  for (const auto& c : caps)
    if (c == atom) return true;
  return false;
}
bool supports_uidplus(const Capabilities& caps) { return has_capability(caps, "UIDPLUS"); }
bool supports_move(const Capabilities& caps) { return has_capability(caps, "MOVE"); }

}  // namespace tovrand::imap
