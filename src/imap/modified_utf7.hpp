#pragma once
// Modified UTF-7 (RFC 3501 section 5.1.3): the wire form of mailbox names.
#include <optional>
#include <string>
#include <string_view>

namespace tovrand::imap {

// Printable ASCII stays (with "&" written "&-"); other characters go base64-encoded
// UTF-16 between "&" and "-". Invalid UTF-8 is encoded as U+FFFD.
std::string encode_modified_utf7(std::string_view utf8);
// The UTF-8 name, or nullopt when the text is not valid modified UTF-7.
std::optional<std::string> decode_modified_utf7(std::string_view text);

// Decodes one UTF-8 code point at `i` (advancing it); U+FFFD for an invalid sequence.
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);

}  // namespace tovrand::imap
