#pragma once
// The Gmail provider: access tokens, the Gmail REST requests, message records, labels,
// message changes, the bulk operations of the mailbox commands and the history watcher.
//
// Every operation that talks to Gmail takes an access token from `get_valid_token`; it is
// the caller's business to report token failures and the outcome of a whole command.
// Errors are whole English texts. Three are markers that callers compare exactly:
// "AUTH_EXPIRED" (Gmail refused the access token), "REFRESH_EXPIRED" (the token endpoint
// refused the refresh token: only a new authorization helps) and "HISTORY_EXPIRED"
// (Gmail no longer knows the watcher's history id).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/account.hpp"
#include "accounts/delivered_ids.hpp"
#include "app/app.hpp"
#include "mail/mail.hpp"
#include "util/chunked_fetch.hpp"
#include "util/http.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand::gmail {

inline constexpr std::string_view kAuthExpired = "AUTH_EXPIRED";
inline constexpr std::string_view kRefreshExpired = "REFRESH_EXPIRED";
inline constexpr std::string_view kHistoryExpired = "HISTORY_EXPIRED";

// The Gmail REST API of the signed-in user: settings().gmail_api_base followed by
// "/users/me". Every request path of the provider hangs below it.
std::string gmail_base();

// ---- Access tokens ----------------------------------------------------------------------

// The token endpoint's answer (refresh grant and authorization-code exchange alike).
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 0;  // seconds
  std::optional<std::string> scope;  // granted scopes separated by spaces

  bool operator==(const TokenResponse&) const = default;
};
// Strict reader: access_token and expires_in (u64) required, a member given twice or of the
// wrong type makes the whole answer unreadable; the error is the reader's text.
Result<TokenResponse> parse_token_response(std::string_view body);

// POSTs the refresh grant (refresh_token, client_id, client_secret, grant_type) to
// settings().google_token_url with a new client. Does not touch the token cache.
// Errors: "Token refresh: {}" (transport), "REFRESH_EXPIRED" (non-2xx whose body holds
// "invalid_grant"), "Token refresh {status}: {body}", or the reader's text for a 2xx
// answer that is not a token answer. A refresh_token in the answer is handed back for the
// caller to store (see `replace_refresh_token`).
Task<Result<TokenResponse>> refresh_access_token(std::string refresh_token);
// The refresh grant's request: the form above, 15 s to connect and 30 s in all.
HttpRequest refresh_request(std::string refresh_token);

// The cache entry's expiry for a token of `lifetime_s` seconds obtained at `now_ms`:
// now + max(lifetime - 60, 0) s, on the wall clock.
std::int64_t token_expiry_ms(std::int64_t now_ms, std::uint64_t lifetime_s);
// An entry is handed out only while its expiry lies strictly more than 60 s ahead.
bool token_is_fresh(const CachedToken& entry, std::int64_t now_ms);
// Inserts or replaces the account's entry in `AppState.gmail_tokens` with the expiry rule
// above (the connect flow seeds the cache with it after its code exchange).
void cache_access_token(AppState& state, const std::string& account_id, std::string access_token,
                        std::uint64_t lifetime_s);
// Drops the account's entry so the next `get_valid_token` refreshes.
void evict_cached_token(AppState& state, const std::string& account_id);

// Stores a refresh token that the token endpoint issued in place of `old_token`, under the
// registry lock: only while the account still exists and still holds `old_token`, so a
// removed or re-connected account is never given a stale secret back.
void replace_refresh_token(const AppHandle& app, const std::string& account_id, const std::string& old_token,
                           const std::string& new_token);

// An access token for the account: the cached one while it is fresh, else a refresh with
// the account's `password` (its refresh token). A failed refresh returns its error text
// unchanged and leaves the cache as it was. The lock is never held across the request.
Task<Result<std::string>> get_valid_token(AppHandle app, Account account);

// ---- REST client, profile and raw fetch ---------------------------------------------------

struct UserProfile {
  std::string email_address;
  std::string history_id;  // decimal text

  bool operator==(const UserProfile&) const = default;
};
Result<UserProfile> parse_user_profile(std::string_view body);

// GET {base}/profile. Errors: "Profile request: {}", "AUTH_EXPIRED" (401),
// "Profile {status}: {body}", "Parse profile: {reader error}: {body}".
Task<Result<UserProfile>> get_profile(HttpClient& client, std::string access_token);
// The same with a client of its own.
Task<Result<UserProfile>> get_profile(std::string access_token);

// The answer of messages.send.
struct SendResp {
  std::optional<std::string> id;
};
Result<SendResp> parse_send_resp(std::string_view body);
// The answer of the unread-count listing.
struct Resp {
  std::optional<std::uint32_t> result_size_estimate;
};
Result<Resp> parse_resp(std::string_view body);
// GET {base}/messages?labelIds=INBOX&labelIds=UNREAD&maxResults=1: Gmail's estimate of the
// unread inbox messages (0 when the answer has none). Errors: "Messages list: {}",
// "Messages list {status}: {body}", "Parse messages: {reader}: {body}".
Task<Result<std::uint32_t>> unread_estimate(std::string access_token);

// The raw fetch of a listing: GET {base}/messages/{id}?format=raw in chunks of 20 ids, each
// chunk's requests in flight together and awaited whole before the next; `after_chunk(k)`
// runs after chunk k (0-based). Results keep the order of the ids; an id whose download
// failed (no answer, or a status outside 2xx) is left out and counted in `tally`.
inline constexpr std::size_t kFetchChunk = kRawFetchChunk;
Task<std::vector<std::pair<std::string, std::string>>> fetch_raw_batch(
    std::vector<std::string> message_ids, std::string access_token, std::function<void(std::size_t)> after_chunk,
    FetchTally* tally = nullptr);
// The progress fraction after chunk k of a listing of `total` ids.
double chunk_progress(double base, double span, std::size_t total, std::size_t k);

// ---- Labels -----------------------------------------------------------------------------

// The id of the account's label named exactly `name` (byte for byte), created when missing.
// Errors: "Label name must not be empty", "List labels: {}", "AUTH_EXPIRED",
// "List labels {status}: {body}", "Parse labels: {}: {}", "Create label: {}",
// "Parse created label: {}: {}".
Task<Result<std::string>> ensure_label(std::string access_token, std::string name);

// ---- Message records and the catch-up ---------------------------------------------------------

// base64url without padding, else base64url with canonical padding; the error is the
// second attempt's.
Result<std::string> decode_raw(std::string_view raw);

// What a Gmail message whose From decodes to empty text becomes: left out (listings and
// the catch-up) or kept with an empty from (the watcher's history path).
enum class EmptyFrom { Skip, Keep };

// The Gmail message record: messageId = the Gmail id, seq 0, no uid, isRead unless the
// label ids hold exactly "UNREAD", internalDateMs from `internal_date`, the rest from the
// decoded message with the Gmail trust policy.
std::optional<mail::InboxMessage> build_message(std::string_view account_id, std::string_view gmail_id,
                                                std::optional<std::string> thread_id,
                                                std::optional<std::string_view> internal_date,
                                                const std::optional<std::vector<std::string>>& label_ids,
                                                std::string_view decoded, EmptyFrom empty_from = EmptyFrom::Skip);

// The inbox messages received after `since_ms` ("in:inbox after:{seconds}", one page of at
// most 500), fetched whole and built in listing order; a message that cannot be fetched,
// read or decoded, or has no From, is left out. Errors: "Messages list: {}",
// "AUTH_EXPIRED", "Messages list {status}: {body}", "Parse messages list: {}".
// Listed ids that `delivered` holds are passed over without a download; every record's id
// is added (handed over), every id downloaded without a record is settled.
// `tally`, when given, learns how the downloads went (what could not be read).
Task<Result<std::vector<mail::InboxMessage>>> fetch_since(std::string access_token, std::string account_id,
                                                          std::uint64_t since_ms, DeliveredIds* delivered = nullptr,
                                                          FetchTally* tally = nullptr);

// ---- The history watcher ------------------------------------------------------------------

// Its catch-up follows the rule all watchers share (accounts/catchup.hpp).
// The back-off after `current`: doubled, at most 300 s.
std::chrono::seconds next_backoff(std::chrono::seconds current);
// The wait after the n-th consecutive transport failure of the history request,
// the 5 s pause included: min(5 n, 60) + 5 s.
std::chrono::seconds network_failure_wait(std::uint32_t n);

// The watcher task of one Gmail account; runs until aborted.
Task<void> run_watcher(AppHandle app, Account account);
// Catch-up, baseline and the endless history passes; returns only with an error text.
// `delivered` holds the ids the watcher has handed to the page (kept across runs of this,
// so the catch-up of a restart downloads only what is new); none are downloaded again.
Task<std::string> poll_history(AppHandle app, Account& account, DeliveredIds& delivered);
Task<std::string> poll_history(AppHandle app, Account& account);

// ---- Inbox listing, Sent lookup, unread sweep -------------------------------------------------

// The inbox of the last `days` days (at most 90; one page of at most 500), built in listing
// order; emits "inbox:fetch:progress" {fraction} after every chunk of raw fetches. `window`,
// when given, learns how many were listed and how many the listing says the window holds.
Task<Result<std::vector<mail::InboxMessage>>> fetch_inbox(AppHandle app, std::string access_token,
                                                          std::string account_id, std::uint32_t days,
                                                          double progress_base, double progress_span,
                                                          mail::InboxWindow* window = nullptr);

// The To and Cc addresses of the sent message with this Message-ID; none when no sent
// message carries it.
Task<Result<std::optional<std::vector<std::string>>>> find_sent_recipients(std::string access_token,
                                                                            std::string message_id);

// Marks every unread message of the inbox, spam and trash read; the number changed.
Task<Result<std::uint32_t>> sweep_unread(std::string access_token);

// ---- Message changes ------------------------------------------------------------------

// The search query for a Message-ID: rfc822msgid:"<id without angle brackets>", after
// `mail::normalize_message_id` accepted it (its error otherwise).
Result<std::string> gmail_rfc822_query(std::string_view message_id);
// Trimmed, one enclosing pair of angle brackets removed from each, then compared exactly.
bool message_ids_match(std::string_view a, std::string_view b);

struct ModifyTarget {
  std::string kind;  // "messages" or "threads"
  std::string id;
  bool operator==(const ModifyTarget&) const = default;
};
// The thread when asked for and the thread id is a plain Gmail id, else the message.
ModifyTarget gmail_modify_target(std::string_view message_id, const std::optional<std::string>& thread_id,
                                 bool apply_to_thread);

// The Gmail id of the message whose Message-ID header matches; none when the search finds
// no candidate; an error when every candidate mismatched or a request failed.
Task<Result<std::optional<std::string>>> find_by_rfc822(std::string access_token, std::string message_id);

Task<Status> trash(std::string access_token, std::string message_id, std::optional<std::string> thread_id,
                   bool apply_to_thread);
Task<Status> archive(std::string access_token, std::string message_id, std::optional<std::string> thread_id,
                     bool apply_to_thread);
Task<Status> mark_read(std::string access_token, std::string message_id, std::optional<std::string> thread_id,
                       bool apply_to_thread);
Task<Status> add_label(std::string access_token, std::string message_id, std::optional<std::string> thread_id,
                       bool apply_to_thread, std::string label_name);
Task<Status> move_to_label(std::string access_token, std::string message_id, std::optional<std::string> thread_id,
                           bool apply_to_thread, std::string label_name);

// One mail action on one Gmail message or its thread.
struct MailAction {
  std::string message_id;  // a Gmail id, or a Message-ID when it contains "@"
  std::optional<std::string> thread_id;  // the caller passes an empty or blank text as none
  std::string action;  // "trash", "archive", "label", "quarantine", "move_to_folder"; others: read state only
  std::optional<std::string> target_name;  // folder or label name
  bool mark_as_read = false;
  bool apply_to_thread = false;
};
// Refuses, before any request is made, a Gmail id that is empty or holds anything but ASCII
// letters, digits, "-" and "_": "Invalid Gmail message id". (A Message-ID, holding "@", is
// searched for instead.)
Status check_message_id(std::string_view message_id);
// A failure says `gone` when Gmail has no such message (404, or no message with that
// Message-ID).
Task<mail::ActionStatus> apply_action(std::string access_token, MailAction action);

// Moves every inbox message of `sender` (trimmed and lower-cased by the caller) to the
// trash in batches of 1,000; the number moved.
inline constexpr std::size_t kTrashBatch = 1000;
Task<Result<std::uint32_t>> trash_from_sender(std::string access_token, std::string sender);

// ---- Subscription scan ----------------------------------------------------------------

// The senders of the last `days` days (at most 90) whose messages offer an unsubscribe
// link, grouped and counted, largest group first; emits "scan:progress" {fraction}.
Task<Result<std::vector<mail::SenderSummary>>> scan_subscription_senders(AppHandle app, std::string access_token,
                                                                         std::string account_email, std::uint32_t days,
                                                                         double progress_base, double progress_span);

// ---- Tests -------------------------------------------------------------------------------

// Shortens the connect and total time-outs of every Gmail and Google token request
// (zero restores the defaults); lets a test meet a time-out without waiting a minute.
void set_request_timeouts_for_tests(std::chrono::milliseconds connect, std::chrono::milliseconds total);

}  // namespace tovrand::gmail
