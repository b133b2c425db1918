/*
 * Looks up an account's own copy of a message by its Message-ID header. Gmail and Outlook are
 * asked with an access token; any other provider falls through to an IMAP search of INBOX on the
 * blocking pool. The outcomes stay apart: an error, success holding nothing when no message
 * matches, or the JSON naming it.
 */
#include "accounts/message_lookup.hpp"

#include "gmail/gmail.hpp"
#include "imap/imap.hpp"
#include "outlook/outlook.hpp"

namespace tovrand {

namespace {

Json found(const Account& account, std::string key) {
  return Json{{"accountId", account.id}, {"messageId", std::move(key)}};
}

// INBOX of the account on a connection of its own, searched by the header; the uid is the
// message's name only together with the mailbox's uidValidity.
Result<std::optional<Json>> find_in_inbox(const Account& account, const std::string& message_id) {
  auto search_id = imap::validate_search_message_id(message_id);
  if (!search_id) return fail(search_id.error());
  auto conn = imap::connect(account.email, account.password);
  if (!conn) return fail(conn.error());
  auto status = imap::select_inbox(conn->session);
  // Success holding nothing, which stands when the search has no hit. Later errors are stored here
  // instead of returned, so the logout and close below still run.
  Result<std::optional<Json>> out = std::optional<Json>{};
  if (!status) {
    out = failf("Select INBOX: {}", status.error());
  } else if (!status->uid_validity) {
    out = fail("The server named no UIDVALIDITY for INBOX");
  } else {
    auto hit = imap::search_by_message_id(conn->session, account.email, 0, *search_id);
    if (!hit) {
      out = fail(hit.error());
    } else if (*hit) {
      // The key is the caller's text, not the checked search_id; the Gmail and Outlook branches
      // give the provider's id.
      Json j = found(account, message_id);
      j["uid"] = (*hit)->uid;
      j["uidValidity"] = *status->uid_validity;
      out = std::optional<Json>(std::move(j));
    }
  }
  (void)conn->session.logout();
  conn->close();
  return out;
}

}  // namespace

Task<Result<std::optional<Json>>> find_message_by_header(AppHandle app, Account account, std::string message_id) {
  // Only validity matters here; the normalized form is dropped.
  if (auto valid = mail::normalize_message_id(message_id); !valid) co_return fail(valid.error());
  // Nothing to sign in with: the provider is not asked at all.
  if (account.password.empty())
    co_return fail(account.provider == "icloud" ? "No password stored for account" : "No refresh token stored for account");
  if (account.provider == "gmail") {
    auto token = co_await gmail::get_valid_token(app, account);
    if (!token) co_return fail(token.error());
    auto id = co_await gmail::find_by_rfc822(*token, message_id);
    if (!id) co_return fail(id.error());
    if (!*id) co_return std::optional<Json>{};
    co_return std::optional<Json>(found(account, **id));
  }
  if (account.provider == "outlook") {
    auto token = co_await outlook::get_valid_token(app, account);
    if (!token) co_return fail(token.error());
    auto id = co_await outlook::resolve_message_id(*token, message_id);
    if (!id) co_return fail(id.error());
    if (!*id) co_return std::optional<Json>{};
    co_return std::optional<Json>(found(account, **id));
  }
  // The lambda copies both values for the pool and ends with this statement, before the co_await,
  // so no capturing closure lives across the suspension.
  auto blocking = run_blocking([account, message_id] { return find_in_inbox(account, message_id); });
  co_return co_await std::move(blocking);
}

}  // namespace tovrand
