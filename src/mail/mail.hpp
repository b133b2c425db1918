#pragma once
// Message parsing and the provider-neutral message records.
//
// Every provider obtains the raw RFC 822 form of a message (Gmail's raw format, the Graph
// MIME content, the IMAP header and text sections joined) and builds its records with the
// functions of this header. Parsing never fails: missing or malformed input gives empty
// text, none, false or unknown. Every function is linear in its input and safe on hostile
// bytes (invalid UTF-8, NUL bytes, unterminated constructs, huge headers).
//
// "raw" parameters are the message bytes; they are read as UTF-8 with every invalid
// sequence replaced by U+FFFD before anything looks at them, so passing the bytes or the
// already-converted message text gives the same result.
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "util/date.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tovrand::mail {

// ---------------------------------------------------------------------------------------
// Records

// Why a mail action did not happen. `gone`: the provider looked for the message and it is
// not there any more (moved or deleted elsewhere); the page records such a message as
// handled. Any other failure (a refused request, a mailbox whose UIDs were renumbered)
// leaves the message to act on later.
struct ActionFailure {
  std::string text;
  bool gone = false;
  // The provider kept refusing: a request ended on a throttling answer, its retries spent.
  bool throttled = false;
};
using ActionStatus = std::expected<void, ActionFailure>;
inline std::unexpected<ActionFailure> action_failed(std::string text, bool gone = false) {
  return std::unexpected(ActionFailure{std::move(text), gone});
}

// How much of its window one inbox fetch read: it keeps the newest messages up to its cap
// (500), and says how many the window held (Gmail's count is the listing's estimate).
struct InboxWindow {
  std::uint64_t listed = 0;  // messages of the window the fetch took
  std::uint64_t total = 0;   // messages the window held
  // Listed messages that could not be read (refused, unanswered), with the first reason.
  std::uint64_t unreadable = 0;
  std::string unreadable_reason;
};

// One element of the result of `fetch_inbox_messages`.
struct InboxMessage {
  std::string account_id;
  std::uint32_t seq = 0;                      // IMAP sequence number; 0 for Gmail and Outlook
  std::optional<std::uint32_t> uid;           // IMAP UID
  std::optional<std::string> message_id;      // Gmail/Graph id, or the Message-ID header (iCloud)
  std::optional<std::string> thread_id;       // Gmail only
  bool is_read = false;
  std::string from;
  std::optional<std::string> sender;          // only when it differs from From (Unicode lower case)
  std::string to;
  std::optional<std::string> cc;
  std::string subject;
  std::string body;                           // raw body after the header block, see extract_body_text
  std::vector<std::string> unsubscribe_links;
  std::optional<std::string> one_click_unsubscribe_url;
  std::optional<std::string> list_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::int32_t subscription_score = 0;
  bool auto_submitted = false;
  bool bulk = false;
  std::optional<bool> inbound_authenticated;
  std::optional<std::uint32_t> uid_validity;  // never set in fetch_inbox_messages results
  // In memory only, never written to JSON:
  std::optional<std::uint64_t> internal_date_ms;  // provider receive time, ms since 1970 UTC
  std::optional<std::string> list_post;            // List-Post, decoded (iCloud scan)

  bool operator==(const InboxMessage&) const = default;
};

// The payload of "mail:new".
struct InboundMessage {
  std::string account_id;
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint64_t> internal_date_ms;
  std::string from;
  std::optional<std::string> sender;
  std::string subject;
  std::string to;
  std::optional<std::string> cc;
  std::string body;
  std::optional<std::string> message_id;
  std::optional<std::string> thread_id;
  std::vector<std::string> unsubscribe_links;
  std::optional<std::string> one_click_unsubscribe_url;
  std::optional<std::string> list_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  bool auto_submitted = false;
  bool bulk = false;
  std::optional<bool> inbound_authenticated;

  bool operator==(const InboundMessage&) const = default;
};

// What every watcher does before "mail:new": moves the members over, drops isRead,
// subscriptionScore and listPost, and sets uidValidity (the INBOX UIDVALIDITY for iCloud,
// none for Gmail and Outlook).
InboundMessage to_inbound_message(InboxMessage m, std::optional<std::uint32_t> uid_validity);

enum class DeliveryKind { List, Group, Direct };
std::string_view to_string(DeliveryKind k);  // "list", "group", "direct"

// One sender group of `scan_subscriptions`.
struct SenderSummary {
  std::string email;  // the group key: an address or a List-Id
  std::string name;
  std::string domain;
  std::string sample_subject;
  std::string sample_from;
  std::string sample_to;
  std::uint32_t count = 0;
  std::vector<std::string> unsubscribe_links;
  DeliveryKind delivery_kind = DeliveryKind::Direct;
  bool is_list_subscription = false;
  std::optional<std::string> list_id;

  bool operator==(const SenderSummary&) const = default;
};

enum class AccountStatus { Connecting, Connected, Error, NeedsReauth };
std::string_view to_string(AccountStatus s);  // "connecting", "connected", "error", "needs_reauth"

// The payload of "account:status".
struct AccountStatusEvent {
  std::string id;
  AccountStatus status = AccountStatus::Connecting;
  std::optional<std::string> message;  // written as null when absent

  bool operator==(const AccountStatusEvent&) const = default;
};

// JSON forms: members in their fixed order, each with its own absent-value rule.
Json to_json(const InboxMessage& m);
Json to_json(const InboundMessage& m);
Json to_json(const SenderSummary& s);
Json to_json(const AccountStatusEvent& e);
// The same, found by nlohmann's conversions (`Json j = records;`).
inline void to_json(Json& j, const InboxMessage& m) { j = to_json(m); }
inline void to_json(Json& j, const InboundMessage& m) { j = to_json(m); }
inline void to_json(Json& j, const SenderSummary& s) { j = to_json(s); }
inline void to_json(Json& j, const AccountStatusEvent& e) { j = to_json(e); }

// ---------------------------------------------------------------------------------------
// Text helpers

// The bytes read as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Unicode lower case of UTF-8 text (full mapping of single characters).
std::string to_lower_unicode(std::string_view text);
// Unicode White_Space removed from both ends.
std::string_view trim_unicode(std::string_view text);

// ---------------------------------------------------------------------------------------
// A message parsed once: its text and the index of its header block. Builders make one
// and share it among all the operations below. When the bytes are valid UTF-8 the object
// refers to them instead of copying: they must outlive it.

class ParsedMessage {
 public:
  explicit ParsedMessage(std::string_view raw);
  ParsedMessage(const ParsedMessage&) = delete;
  ParsedMessage& operator=(const ParsedMessage&) = delete;
  ParsedMessage(ParsedMessage&&) noexcept;
  ParsedMessage& operator=(ParsedMessage&&) noexcept;
  ~ParsedMessage();

  // The message text (UTF-8 with replacement).
  std::string_view text() const { return text_; }
  // `header_value`: the unfolded value of the first header of that lower-case name, "" when none.
  std::string header(std::string_view lower_name) const;
  // `decode_header_text` of `header`.
  std::string decoded_header(std::string_view lower_name) const;
  // The lines of the header block (line breaks excluded), and where the block ends.
  std::size_t header_line_count() const { return header_lines_.size(); }
  std::string_view header_line(std::size_t k) const {
    return text_.substr(header_lines_[k].begin, header_lines_[k].end - header_lines_[k].begin);
  }
  std::size_t header_end() const { return header_end_; }

 private:
  struct Line {
    std::size_t begin;
    std::size_t end;  // the line break (CR LF or LF) excluded
  };
  std::string owned_;     // holds the converted text when the bytes were not valid UTF-8
  std::string_view text_;
  std::vector<Line> header_lines_;  // lines of the header block, in order
  std::size_t header_end_ = 0;      // start of the empty line, or the text's size
};

// ---------------------------------------------------------------------------------------
// Header access and encoded words

// The unfolded value of the first header called `name` (passed in lower case), "" when none.
std::string header_value(std::string_view raw, std::string_view name);
// The plain text of a header value: RFC 2047 encoded words decoded (every charset iconv
// knows; the Latin-1 family byte for byte; unknown charsets as UTF-8 with replacement),
// whitespace runs collapsed and trimmed.
std::string decode_header_text(std::string_view text);
// The charset a message's header section declares (its Content-Type's), empty when none.
std::string header_charset(std::string_view header_block);
// Header bytes taken out of their message (an IMAP ENVELOPE field, say) as UTF-8 text, read
// as `header_value` reads them inside their header section: a stretch that is not UTF-8 is
// taken in `charset` (that section's `header_charset`), else as windows-1252. Not decoded or
// trimmed further.
std::string header_bytes_text(std::string_view bytes, std::string_view charset);

// ---------------------------------------------------------------------------------------
// Body text and automation markers

// The raw body after the header block (not transfer-decoded, not split into parts),
// trimmed, cut to 500,000 characters when longer than 500,000 bytes; none when empty or
// when the message has no blank line.
std::optional<std::string> extract_body_text(std::string_view text);

struct AutomationMarkers {
  bool auto_submitted = false;
  bool bulk = false;
  bool operator==(const AutomationMarkers&) const = default;
};
AutomationMarkers detect_auto_submitted(std::string_view raw);
AutomationMarkers detect_auto_submitted(const ParsedMessage& msg);

// The List-Id between "<" and ">" when it has them, else the trimmed value; none when absent or empty.
std::optional<std::string> extract_list_id(std::string_view text);

// ---------------------------------------------------------------------------------------
// Unsubscribe links

// Web links that may leave the list: List-Unsubscribe and body links near an unsubscribe phrase.
std::vector<std::string> extract_unsubscribe_links(std::string_view text);
// The RFC 8058 one-click https link, when List-Unsubscribe-Post offers one-click.
std::optional<std::string> one_click_unsubscribe_url(std::string_view text);

// ---------------------------------------------------------------------------------------
// Subscription score (-240 .. 180)

// Uses settings().bulk_sender_domains for the Return-Path table.
std::int32_t subscription_score(std::string_view text);
std::int32_t subscription_score(std::string_view text, std::span<const std::string> bulk_sender_domains);

// ---------------------------------------------------------------------------------------
// Inbound authentication

struct TrustedAuthservId {
  std::string id;
  bool operator==(const TrustedAuthservId&) const = default;
};
struct TrustedAuthservDomains {
  std::vector<std::string> domains;
  bool operator==(const TrustedAuthservDomains&) const = default;
};
struct ExchangeCompositeAuth {
  std::string method = "compauth";
  std::string required_header = "x-ms-exchange-organization-authas";
  bool operator==(const ExchangeCompositeAuth&) const = default;
};
using InboundAuthPolicy = std::variant<TrustedAuthservId, TrustedAuthservDomains, ExchangeCompositeAuth>;

// The providers' policies; the Gmail id and the iCloud domains come from settings().
InboundAuthPolicy gmail_auth_policy();
InboundAuthPolicy icloud_auth_policy();
InboundAuthPolicy outlook_auth_policy();

// The policy of an account's provider ("gmail", "outlook", "icloud"); none for another.
std::optional<InboundAuthPolicy> auth_policy_for_provider(std::string_view provider);

// The verdict a provider's fetch gives a raw message (only its header block is read), so a
// message file is judged as the account's own copy was.
std::optional<bool> inbound_authentication_of(std::string_view raw, const InboundAuthPolicy& policy);

// true / false / unknown (none) for the message's first Authentication-Results header,
// judged against the decoded From value.
std::optional<bool> check_inbound_authentication(std::string_view raw, std::string_view decoded_from,
                                                 const InboundAuthPolicy& policy);
std::optional<bool> check_inbound_authentication(const ParsedMessage& msg, std::string_view decoded_from,
                                                 const InboundAuthPolicy& policy);
std::optional<bool> evaluate_authentication_results(std::string_view header, std::string_view from_domain,
                                                    const InboundAuthPolicy& policy);

// ---------------------------------------------------------------------------------------
// Addresses (results lower-cased)

std::vector<std::string> split_address_list(std::string_view text);
std::vector<std::string> parse_address_list(std::string_view text);
std::optional<std::string> bare_address(std::string_view text);
// Whether the text is one address and nothing else, in the shape parse_address_list accepts;
// letters beyond ASCII (an internationalised address) are allowed.
bool is_single_address(std::string_view text);
std::string address_display_name(std::string_view text);
std::optional<std::string> parse_mailto(std::string_view text);
std::vector<std::string> dedupe_preserving_order(std::vector<std::string> items);
std::string strip_encoded_words(std::string_view text);
std::string normalize_text_chars(std::string_view text);   // double-quoted strings removed
std::string normalize_address_text(std::string_view text); // comments removed

// ---------------------------------------------------------------------------------------
// Message-ID, dates and IMAP helpers

// Success when the text is one well-formed local@domain token (with or without one pair of
// angle brackets); otherwise one of five fixed messages. Never changes the text.
Status normalize_message_id(std::string_view text);

// Dates against day counts since 1970-01-01 (proleptic Gregorian), from util/date.
using tovrand::CivilDate;
using tovrand::civil_from_days;
using tovrand::days_from_civil;

using HeaderPair = std::pair<std::string, std::string>;
// The first pair whose name is "message-id" (ASCII case-insensitive).
std::optional<HeaderPair> is_message_id_header(std::span<const HeaderPair> headers);

// Ascending, cut to the 500 highest.
std::vector<std::uint32_t> sort_uids(std::vector<std::uint32_t> uids);
// dd-Mon-yyyy of today (app clock) minus `days` days, never before 01-Jan-1970.
std::string imap_since_date(std::uint64_t days);
// The text of a fault caught around a call into the IMAP client.
std::string imap_panic_message(std::exception_ptr caught);

// ---------------------------------------------------------------------------------------
// Record builders, one per provider. Each returns none when the decoded From is empty.

// Everything the raw message gives: from, sender, to, cc, subject, body, unsubscribe links,
// one-click URL, listId, inReplyTo, references, score, flags, authentication verdict.
// Provider members stay at their defaults (seq 0, no uid, no messageId, isRead false ...).
std::optional<InboxMessage> build_message_common(std::string_view account_id, const ParsedMessage& msg,
                                                 const InboundAuthPolicy& policy);

// Gmail's internalDate: trimmed, optional "+", digits only, fits 64 bits; else none.
std::optional<std::uint64_t> parse_gmail_internal_date(std::string_view text);

// Gmail: messageId = the Gmail id, isRead unless labelIds holds "UNREAD" (no list reads as read).
// With `keep_empty_from` a message whose From decodes empty still gives a record (the
// watcher's history path reports it).
std::optional<InboxMessage> build_gmail_message(std::string_view account_id, std::string_view gmail_id,
                                                std::optional<std::string> thread_id,
                                                std::optional<std::string_view> internal_date,
                                                const std::optional<std::vector<std::string>>& label_ids,
                                                std::string_view raw, bool keep_empty_from = false);

// Outlook: messageId = the Graph id; isRead and the receive time as Graph gives them.
std::optional<InboxMessage> build_outlook_message(std::string_view raw, std::string_view graph_id, bool is_read,
                                                  std::optional<std::uint64_t> internal_date_ms,
                                                  std::string_view account_id);

// iCloud: one FETCH answer's data. The message is the header section followed by the body
// section; the automation flags are read from the header section alone; messageId and
// listPost are the decoded headers (absent when empty).
struct ImapFetchedMessage {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  bool seen = false;
  std::optional<std::uint64_t> internal_date_ms;
  std::string_view header_section;
  std::string_view body_section;
};
std::optional<InboxMessage> build_icloud_message(std::string_view account_id, const ImapFetchedMessage& fetched);

// ---------------------------------------------------------------------------------------
// Subscription scan grouping

// What the scan reads of one message.
struct ScanMessage {
  std::string from;                        // decoded From
  std::string to;                          // decoded To
  std::string subject;                     // decoded Subject
  std::vector<std::string> unsubscribe_links;
  std::optional<std::string> list_id;      // extract_list_id
  std::optional<std::string> list_post;    // decoded List-Post, absent when empty
};
// Gmail and Outlook scans: none when From decodes empty or the message has no unsubscribe link.
std::optional<ScanMessage> scan_message_from_raw(std::string_view raw);
// iCloud scan: from a built record (its listPost included).
ScanMessage scan_message_from_record(const InboxMessage& m);

// How a group's listId member is written: Gmail and Outlook trim and lower-case it,
// the iCloud scan keeps it as the record holds it.
enum class ScanListIdForm { Lowercased, AsRecorded };

// Groups counted messages by List-Id, List-Post address, other recipient or From address.
// A summary's display name is the text before the From's angle-bracketed address; a From
// that is only an address has none (its summary shows the address alone).
class SenderGroups {
 public:
  SenderGroups(std::string_view account_email, ScanListIdForm list_id_form);
  // Adds one counted message (the caller has applied its own counting rule). Returns false
  // when the message falls to the From rule and its From has no address.
  bool add(const ScanMessage& m);
  // The groups, largest count first (stable among equal counts: order of first appearance).
  std::vector<SenderSummary> take_sorted();

 private:
  std::string own_;
  ScanListIdForm form_;
  std::vector<SenderSummary> groups_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace tovrand::mail
