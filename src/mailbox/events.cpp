// The events of the mailbox operations.
#include <algorithm>

#include "mailbox/mailbox.hpp"
#include "util/app_log.hpp"

namespace tovrand::mailbox {

// Optional facts are left out rather than sent as null, so the page must test for a key. The
// window is only read during the call, and callers pass one just for the "ok" outcome; the waiting
// notice adds its own retryInSeconds to the returned object.
Json inbox_fetch_account_event(const Account& account, std::string_view status, std::uint32_t count,
                               const std::optional<std::string>& error, const mail::InboxWindow* window) {
  // The page receives a sorted map: members are inserted in alphabetical order.
  Json payload = Json::object();
  payload["accountId"] = account.id;
  payload["count"] = count;
  payload["email"] = account.email;
  if (error) payload["error"] = *error;
  if (window) payload["listed"] = window->listed;
  payload["provider"] = account.provider;
  payload["status"] = std::string(status);
  // With a window given, a missing "unreadable" key means a count of zero.
  if (window && window->unreadable > 0) {
    payload["unreadable"] = window->unreadable;
    payload["unreadableReason"] = window->unreadable_reason;
  }
  // The total is never reported below what was listed: total 30 with listed 42 gives 42.
  if (window) payload["windowTotal"] = std::max(window->total, window->listed);
  return payload;
}

// The "waiting" notice carries the seconds; "acting" passes none, so the key is absent.
Json mail_action_wait_event(const Account& account, std::string_view status,
                            std::optional<std::int64_t> retry_in_seconds) {
  Json payload = Json::object();
  payload["accountId"] = account.id;
  payload["email"] = account.email;
  payload["provider"] = account.provider;
  if (retry_in_seconds) payload["retryInSeconds"] = *retry_in_seconds;
  payload["status"] = std::string(status);
  return payload;
}

// Rethrowing is how the held exception's type is recovered. The pointer must not be null; callers
// pass std::current_exception() from inside a catch block.
std::string task_failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("task failed: {}", ex.what());
  } catch (...) {
    return "task failed: unknown error";
  }
}

void emit_fraction(const AppHandle& app, std::string_view event, double fraction) {
  Json payload = Json::object();
  payload["fraction"] = fraction;
  (void)emit_event(app, event, payload);
}

// Target and error are always present here, null when unset. "start" carries the target as
// requested, "done" the resolved one, and a dropped copy is a "done" with an error.
void emit_mail_action(const AppHandle& app, std::string_view account_id, std::string_view provider,
                      std::string_view action, std::string_view stage, const std::optional<std::string>& target,
                      const std::optional<std::string>& error, bool mark_as_read) {
  eprintln("[tovrand:mail-action-emit] stage={} provider={} action={} target={} error={} mark_as_read={}", stage,
           provider, action, target ? std::string_view(*target) : "-", error ? std::string_view(*error) : "-",
           mark_as_read ? "true" : "false");
  Json payload = Json::object();
  payload["accountId"] = std::string(account_id);
  payload["provider"] = std::string(provider);
  payload["action"] = std::string(action);
  payload["stage"] = std::string(stage);
  payload["target"] = target ? Json(*target) : Json(nullptr);
  payload["error"] = error ? Json(*error) : Json(nullptr);
  payload["markAsRead"] = mark_as_read;
  (void)emit_event(app, "mail:action", payload);
}

// A successful action that also marked the message read sends two of these: "mark_read", then
// "mail_action".
void emit_account_metric(const AppHandle& app, std::string_view account_id, std::string_view kind) {
  Json payload = Json::object();
  payload["accountId"] = std::string(account_id);
  payload["kind"] = std::string(kind);
  (void)emit_event(app, "account:metric", payload);
}

}  // namespace tovrand::mailbox
