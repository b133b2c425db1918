#pragma once
// Automatic replies, native side: the reply message (MIME written line by line), the
// ledger that caps replies per account and UTC day and answers each sender once, the
// three deliveries (SMTP plus a Sent copy for iCloud, the Gmail API, a Graph reply draft
// for Outlook) and the command `send_auto_reply` that ties them together.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand::send {

// ---- The reply message ------------------------------------------------------------------

inline constexpr std::string_view kAutoReplySubject = "Re: your message";
inline constexpr std::string_view kLogoContentId = "tovrand-logo";
inline constexpr std::string_view kLogoFilename = "tovrand.png";
inline constexpr std::string_view kSentMailbox = "Sent Messages";

// The product's horizontal logo (320 x 86 RGBA PNG), built into the executable.
std::string_view auto_reply_logo_png();
// "Sent automatically on my behalf by Tovrand. Smarter inbox triage at " + the site address.
std::string auto_reply_footer_text();

struct MimeInput {
  std::string from;
  std::string to;
  std::string subject;
  std::string body;
  std::optional<std::string> in_reply_to;
  std::string message_id;
  std::string date;
};
// The whole message, or the refusal of a header value holding CR, LF or NUL.
Result<std::string> build_auto_reply_mime(const MimeInput& in);
// The same with the boundary's 32 hexadecimal digits given (golden tests).
Result<std::string> build_auto_reply_mime_with_boundary(const MimeInput& in, std::string_view boundary_hex);
// "<uuid@domain>", the domain being the text after the last "@" (the whole address without one).
std::string new_message_id(std::string_view address);
std::string format_rfc2822_date(std::uint64_t unix_seconds);
// The one-line HTML document of the reply (also the Outlook draft's body).
std::string auto_reply_html(std::string_view body);
std::string wrap_base64_lines(std::string_view text);
std::string base64_encode(std::string_view bytes);
std::string base64url_encode_nopad(std::string_view bytes);

// ---- The ledger -------------------------------------------------------------------------

inline constexpr std::uint32_t kAutoReplyDailyCap = 50;
inline constexpr std::size_t kAutoReplySenderLimit = 5000;
inline constexpr std::string_view kLedgerUnavailable = "Auto-reply ledger unavailable; not sending";

struct AccountAutoReplyState {
  std::string daily_date;
  std::uint32_t daily_count = 0;
  std::map<std::string, std::uint64_t> replied_senders;  // lower-cased address -> unix seconds
  bool operator==(const AccountAutoReplyState&) const = default;
};

struct AutoReplyState {
  std::uint32_t version = 1;
  std::map<std::string, AccountAutoReplyState> accounts;
  bool operator==(const AutoReplyState&) const = default;
};

Result<AccountAutoReplyState> deserialize_account_auto_reply_state(const Json& v);
Result<AutoReplyState> deserialize_auto_reply_state(std::string_view text);
// The pretty file text (two-space indent, no final line feed).
std::string serialize_auto_reply_state(const AutoReplyState& s);

// <app data>/auto_reply_state.json; none when the app data folder cannot be resolved.
std::optional<std::filesystem::path> auto_reply_state_path();

// What a load found. `unreadable` covers a read failure, a parse failure and another
// version; the line has been logged and `state` is empty.
struct LoadedLedger {
  AutoReplyState state;
  bool unreadable = false;
  // For an unreadable file: what could still be read from it (every answered sender whose
  // entry parses), or none when nothing can be trusted (not JSON, or a version this build
  // does not know); the file is then left as it is and every reservation refused.
  std::optional<AutoReplyState> salvaged;
};
LoadedLedger load_auto_reply_state(const std::filesystem::path& path);
// Writes through "auto_reply_state.json.tmp" and a rename; a failure is logged and returned.
Status save_auto_reply_state(const std::filesystem::path& path, const AutoReplyState& state);

// "YYYY-MM-DD" of the UTC day of a Unix time in seconds.
std::string utc_day(std::uint64_t unix_seconds);
std::string ascii_lower(std::string_view s);
std::optional<std::string> check_auto_reply_allowed(const AutoReplyState& state, const std::string& account_id,
                                                    std::string_view address, std::uint64_t now);
void record_auto_reply(AutoReplyState& state, const std::string& account_id, std::string_view address,
                       std::uint64_t now);
void release_auto_reply(AutoReplyState& state, const std::string& account_id, std::string_view address);

// The one lock around every load-change-save of the ledger file.
std::shared_ptr<AsyncSemaphore> auto_reply_state_lock();

// Reserves a reply (check, record, save) under the lock: nothing on success, else the
// refusal or kLedgerUnavailable.
Task<Status> reserve_auto_reply(std::string account_id, std::string address, std::uint64_t now);
// Gives a reservation back under the lock; an unreadable file is left as it is.
Task<void> give_back_auto_reply(std::string account_id, std::string address);
// Drops the account's record (account removal). Fails with "Could not save
// auto_reply_state.json: {OS text}" when the record could not be written away.
Task<Status> forget_auto_reply_account(AppHandle app, std::string account_id);

// ---- Deliveries -------------------------------------------------------------------------

// SMTP submission (STARTTLS required, PLAIN or LOGIN) to settings().smtp_host:smtp_port,
// then a copy into "Sent Messages" over IMAP (its failures are only logged). Blocking.
Status send_icloud_mail(const std::string& email, const std::string& password, const std::string& message,
                        const std::string& envelope_from, const std::string& envelope_to);
// Per-operation SMTP time-out (60 s); tests lower it.
void set_smtp_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout);

Task<Result<std::string>> send_gmail_mail(std::string token, std::string message, std::optional<std::string> thread_id);
Task<Result<std::string>> send_outlook_reply(std::string token, std::string original_message_id, std::string to,
                                             std::string body_text);

// ---- The command ------------------------------------------------------------------------

std::string bare_recipient_address(std::string_view to);
std::optional<std::string> validate_recipient_address(std::string_view address);
std::string ensure_angle_brackets(std::string_view id);

struct SendAutoReplyResult {
  bool success = true;
  std::optional<std::string> provider_message_id;
  std::optional<std::string> reason;
};
Json serialize_send_auto_reply_result(const SendAutoReplyResult& r);

struct SendAutoReplyArgs {
  std::string account_id;
  std::optional<std::string> original_message_id;
  std::optional<std::string> thread_id;
  std::string to;
  std::string body_text;
};
Task<Result<SendAutoReplyResult>> send_auto_reply(AppHandle app, SendAutoReplyArgs args);

}  // namespace tovrand::send
