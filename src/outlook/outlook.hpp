#pragma once
// The Outlook.com provider: Microsoft Graph mail of the signed-in user and the Microsoft
// identity platform's refresh grant.
//
// Every Graph request carries "Authorization: Bearer {token}" and a connect and a total
// time-out; every operation builds its own HTTP client. Errors are one English text; the
// markers "AUTH_EXPIRED" (Graph refused the access token, reported by the inbox listing
// only) and "REFRESH_EXPIRED" (the identity platform refused the refresh token) are
// whole texts that callers compare exactly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/delivered_ids.hpp"
#include "accounts/account.hpp"
#include "app/app.hpp"
#include "mail/mail.hpp"
#include "util/chunked_fetch.hpp"
#include "util/http.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand::outlook {

inline constexpr std::string_view kAuthExpired = "AUTH_EXPIRED";
inline constexpr std::string_view kRefreshExpired = "REFRESH_EXPIRED";

// ---------------------------------------------------------------------------------------
// Access tokens

// The token endpoint's answer. Unknown members are ignored; a member given twice or a
// missing required one makes the answer unreadable.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 0;  // seconds
  bool operator==(const TokenResponse&) const = default;
};
Result<TokenResponse> read_token_response(std::string_view body);

// The Graph profile ("{graph}?$select=mail,userPrincipalName") read by the connect flow.
struct UserProfile {
  std::optional<std::string> mail;
  std::optional<std::string> user_principal_name;
  bool operator==(const UserProfile&) const = default;
};
Result<UserProfile> read_user_profile(std::string_view body);

// The space-separated scopes of the refresh grant (full Graph scope names, then offline_access).
std::string_view refresh_scopes();

// POSTs the refresh grant (public client, no secret) to the token endpoint. Fails with
// "Token refresh: {}" (no answer), "REFRESH_EXPIRED" (a refusal naming invalid_grant or
// AADSTS70008), "Token refresh {status}: {body}", or the JSON reader's text. The caller
// decides what to do with a rotated refresh token in the answer.
Task<Result<TokenResponse>> refresh_access_token(std::string refresh_token);

// The account's access token: the cached one while its expiry lies more than 60 s ahead,
// else a fresh one (cached until now + max(expires_in - 60, 0) s). The refresh uses the
// account's newest stored secret; a refresh token rotated by Microsoft replaces the stored
// one while the account is still registered. Errors come back unchanged; the cache is only
// changed by a successful refresh.
Task<Result<std::string>> get_valid_token(AppHandle app, Account account);

// Stores a refresh token Microsoft issued in place of `old_token`: only while the account is
// still registered and still holds `old_token` (a reconnect meanwhile keeps its own).
void store_rotated_refresh_token(const AppHandle& app, const std::string& account_id, const std::string& old_token,
                                 const std::string& new_token);

// ---------------------------------------------------------------------------------------
// Graph listing, raw MIME download and message records

// "{graph_api_base}/me": the Graph address of the signed-in user.
std::string graph_base();

// One listed message.
struct MessageRef {
  std::string id;
  bool is_read = false;  // false when absent
  std::optional<std::string> received_date_time;
  bool operator==(const MessageRef&) const = default;
};

// `text` as a $filter string literal: between single quotes, every quote doubled.
std::string filter_literal(std::string_view text);
// A whole $filter expression for the query string: every byte but ALPHA DIGIT - . _ ~ as %XX.
std::string encode_filter(std::string_view expression);

// One page (at most `top`) of inbox references, newest first; @odata.nextLink is not
// followed. Fails with "Message list: {}", "AUTH_EXPIRED" (401), "Message list {status}:
// {body}" or "Parse message list: {reader}: {body}".
Task<Result<std::vector<MessageRef>>> list_inbox(std::string token, std::uint32_t top,
                                                 std::optional<std::string> filter);

// What one raw download needs besides the batch's shared client, and what rides along.
struct FetchJob {
  std::string token;
  std::string id;
  bool is_read = false;
  std::optional<std::uint64_t> internal_date_ms;
};
struct FetchedMessage {
  std::string raw;
  FetchJob job;
};
// The message's MIME source ("$value"), whatever the status; nothing when no answer came.
Task<std::optional<FetchedMessage>> fetch_raw_message(HttpClient& client, FetchJob job);

// "YYYY-MM-DDTHH:MM:SSZ" of whole UTC seconds.
std::string format_graph_datetime(std::uint64_t unix_ms);
// Graph's ISO 8601 UTC date-time to milliseconds; none when unreadable, before 1970 or
// carrying an offset.
std::optional<std::uint64_t> parse_graph_datetime(std::string_view text);

// The provider-neutral record of a raw message; none when its decoded From is empty.
std::optional<mail::InboxMessage> build_message(std::string_view raw, std::string_view graph_id, bool is_read,
                                                std::optional<std::uint64_t> internal_date_ms,
                                                std::string_view account_id);

// ---------------------------------------------------------------------------------------
// Catch-up and the polling watcher

// The inbox messages received after `since_ms` (one page of at most 500, newest first),
// fetched 20 at a time and built into records; failed downloads and messages without a
// From are left out. Errors are the listing's ("AUTH_EXPIRED" included). Listed ids that
// `delivered` holds are passed over without a download; every record's id is added
// (handed over), every id downloaded without a record is settled.
// `tally`, when given, learns how the downloads went (what could not be read);
// `not_read`, when given, gets the listed messages whose download failed.
Task<Result<std::vector<mail::InboxMessage>>> fetch_since(std::string token, std::string account_id,
                                                          std::uint64_t since_ms, DeliveredIds* delivered = nullptr,
                                                          FetchTally* tally = nullptr,
                                                          std::vector<MessageRef>* not_read = nullptr);

// How far each poll reaches back before its checkpoint: mail that Graph lists a little
// late, or dates in the checkpoint's second, is still found; ids already reported are
// skipped.
inline constexpr std::uint64_t kPollOverlapMs = 300'000;

// The watcher task of one Outlook account; runs until aborted. Registered for the
// provider "outlook" with the accounts subsystem.
Task<void> run_watcher(AppHandle app, Account account);

// ---------------------------------------------------------------------------------------
// Folders, moves, read flags, Message-ID lookup

// POST {graph}/messages/{id}/move. "Move request: {}" or "Move failed ({dest}) {status}: {body}".
Task<Status> move_message(std::string token, std::string message_id, std::string destination);
// PATCH {graph}/messages/{id} {"isRead":true}. "Mark read request: {}" or "Mark read {status}: {body}".
Task<Status> mark_read(std::string token, std::string message_id);
// The id of the top-level folder with exactly this display name, created when missing.
// Every page of the folder listing is read. Fails with "List folders: {}", "Parse folders:
// {}", "Create folder: {}" or "Parse created folder: {reader}: {body}".
Task<Result<std::string>> ensure_folder(std::string token, std::string display_name);
// The Graph id of the message (any folder) whose internetMessageId is this Message-ID;
// none when there is no such message.
Task<Result<std::optional<std::string>>> resolve_message_id(std::string token, std::string message_id);

// ---------------------------------------------------------------------------------------
// Inbox listing, Sent lookup, unread sweep, unread count, scan

// The inbox messages of the last `days` days (the caller limits days; one page of at most
// 500, newest first), with "inbox:fetch:progress" {fraction} after every chunk of 20
// downloads. `window`, when given, learns how many were listed of how many the window holds.
Task<Result<std::vector<mail::InboxMessage>>> fetch_inbox(AppHandle app, std::string token, std::string account_id,
                                                          std::uint32_t days, double progress_base,
                                                          double progress_span, mail::InboxWindow* window = nullptr);

// The senders of list mail of the last `days` days, grouped, largest group first, with
// "scan:progress" after every chunk; none when the token or the listing fails.
Task<std::optional<std::vector<mail::SenderSummary>>> scan_subscription_senders(AppHandle app, Account account,
                                                                                std::uint32_t days,
                                                                                double progress_base,
                                                                                double progress_span);

// The recipients (to, then cc, lower-cased) of the message with this Message-ID in the
// Sent folder; none when it is not there.
Task<Result<std::optional<std::vector<std::string>>>> find_sent_recipients(AppHandle app, Account account,
                                                                           std::string message_id);

// Marks every unread message of Inbox, JunkEmail and DeletedItems read; all three are
// listed (every page) before the first change. Returns how many were marked; a failed
// mark read is logged and not counted.
Task<Result<std::uint32_t>> sweep_unread(std::string token);

// The unread count of the inbox.
Task<Result<std::uint32_t>> unread_count(std::string token);

// The answer of Graph's createReply (read by the automatic reply).
struct Draft {
  std::string id;
};
Result<Draft> read_draft(std::string_view body);

// ---------------------------------------------------------------------------------------
// Message changes

// One mail action on one message: "trash", "archive" (falling back to a top-level
// "Archive" folder), "quarantine" and "move_to_folder" (to `target`, created when
// missing), "label" (adds `target` as a category); any other name needs no request. With
// `mark_read` the message is marked read first. A message id holding "@" is a Message-ID.
// Refuses, before any request, a Graph id that is empty or holds anything but ASCII
// letters, digits, "-", "_", "=", "+" and "/": "Invalid Outlook message id". A blank
// category name fails with "Label name must not be empty".
Status check_message_id(std::string_view message_id);
// A failure says `gone` when Graph no longer has the message. `on_token` is given the access
// token before the first request goes out (a caller watches the account's waits by it).
Task<mail::ActionStatus> apply_action(AppHandle app, Account account, std::optional<std::string> message_id,
                                      std::string action, std::optional<std::string> target, bool mark_read_first,
                                      std::function<void(const std::string&)> on_token = {});

// Adds the category to the message (the list is written back even when it holds it).
Task<Status> add_category(std::string token, std::string message_id, std::string category);

// Moves every inbox message from this sender (every page) to the deleted items. Returns
// how many were moved; when a move is refused the others are still tried, and the pass
// fails with "Trash from sender: {refused} of {listed} messages were not moved: {first}".
Task<Result<std::uint32_t>> trash_from_sender(std::string token, std::string sender);

// Shortens the connect and total time-outs of every Graph and token request (zero restores
// the defaults); lets a test meet a time-out without waiting a minute.
void set_request_timeouts_for_tests(std::chrono::milliseconds connect, std::chrono::milliseconds total);

}  // namespace tovrand::outlook
