#pragma once
// Inner operations of the message parser, shared by the files of src/mail and its tests.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mail/mail.hpp"
#include "mail/text.hpp"

namespace tovrand::mail {

// ---- headers ----------------------------------------------------------------------------
namespace detail {
// End of the header block: the start of the first empty line, or the text's size.
std::size_t header_block_end(std::string_view text);
// Whether the Unicode lower case of the line starts with name + ":"; value_start is the
// offset of the value in the line.
bool header_line_matches(std::string_view line, std::string_view name, std::size_t& value_start);
// Position of the first CR LF CR LF, else of the first LF LF, with the separator's length.
struct Separator {
  std::size_t pos = std::string_view::npos;
  std::size_t len = 0;
};
Separator body_separator(std::string_view text);
}  // namespace detail

// ---- body, list id and score over a message parsed once --------------------------------
// The body after the separator (well-formed text): trimmed, cut, none when empty.
std::optional<std::string> body_text_after(std::string_view body);
std::optional<std::string> extract_list_id(const ParsedMessage& msg);
std::int32_t subscription_score(const ParsedMessage& msg, detail::Separator sep);

// ---- addresses --------------------------------------------------------------------------
// A mailbox text taken apart: RFC 5322 comments removed (nested ones too; a parenthesis
// inside a quoted string is text), the phrase before the angle-bracketed address, and the
// first comment's text.
struct MailboxParts {
  std::string uncommented;  // the text without its comments
  std::string phrase;       // before the first "<", trimmed, outer quotes removed; may be empty
  std::string comment;      // the first comment's content, trimmed; may be empty
};
MailboxParts mailbox_parts(std::string_view text);

// ---- unsubscribe links ------------------------------------------------------------------
// The candidate list: links in order of discovery, each once.
struct LinkList {
  std::vector<std::string> links;
  std::unordered_set<std::string> seen;
};
bool unsubscribe_phrases(std::string_view lowered);
void extract_plain_text_links(std::string_view text, LinkList& list, bool phrase_required);
void push_link_candidate(LinkList& list, std::string_view candidate);
std::string unfold_headers(std::string_view text);
std::string decode_body_for_links(std::string_view text);
// The same into the caller's buffers (cleared first), which keep their capacity.
void decode_body_into(std::string_view text, std::string& d, std::string& collected, std::string& bytes,
                      std::string& joined);

// Both unsubscribe results from one pass over the shared intermediate texts.
struct UnsubscribeInfo {
  std::vector<std::string> links;
  std::optional<std::string> one_click;
};
UnsubscribeInfo analyze_unsubscribe(std::string_view text);

// ---- score ------------------------------------------------------------------------------
std::string score_header_value(std::string_view lower_block, std::string_view name);

// ---- authentication ---------------------------------------------------------------------
std::optional<std::string> address_domain(std::string_view address);
std::optional<std::string> authentication_property(std::span<const std::string_view> tokens,
                                                   std::string_view name);
std::optional<std::string> normalize_domain(std::string_view text);
bool domains_aligned(std::string_view a, std::string_view b);

}  // namespace tovrand::mail
