#pragma once
// How arguments go on the wire: quoted strings, mailbox names (encoded exactly once),
// id sets, and the command lines themselves. Pure functions; the session adds the tag.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap.hpp"

namespace tovrand::imap {

// An IMAP quoted string: backslashes doubled, double quotes escaped, wrapped in quotes.
// A text with CR or LF is refused as a Validate error.
ImapResult<std::string> quote_string(std::string_view text);

// A mailbox name as one quoted string, after modified UTF-7 for non-ASCII characters:
// for callers that always quote (INBOX, the mailboxes of the unread sweep).
ImapResult<std::string> quoted_mailbox(std::string_view name);

// "Invalid {what}: control character U+000A" for the first control character
// (U+0000 to U+001F and U+007F to U+009F), or nothing.
std::optional<std::string> control_character_error(std::string_view what, std::string_view text);

// The command line without tag and CRLF.
std::string command_line(std::string_view verb, std::string_view args);

}  // namespace tovrand::imap
