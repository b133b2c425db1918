#pragma once
// The automatic unsubscribe of one message: one-click first, then the model's choice of
// link in the headless browser; afterwards the message is moved (Trash by default) or, on
// failure, trashed or left as the caller asked.
#include <optional>
#include <string>
#include <vector>

#include "accounts/account.hpp"
#include "ai/ai.hpp"
#include "app/app.hpp"
#include "unsubscribe/attempts.hpp"
#include "util/json.hpp"

namespace tovrand::unsub {

enum class OnFailure { Leave, Trash };
Result<OnFailure> parse_on_failure(const std::optional<std::string>& v);

// What happens to the message after a successful unsubscribe.
struct PostAction {
  std::string action = "trash";  // "trash", "archive", "quarantine", "move_to_folder", "label", "none"
  std::optional<std::string> folder;
  bool given = false;  // named by the caller (only then does a failure fill postActionError)
};
Result<PostAction> parse_post_action(const std::optional<std::string>& v, const std::optional<std::string>& folder);

struct AutoUnsubscribeResult {
  std::string final_action;  // "unsubscribed", "trashed", "left"
  std::optional<std::string> selected_url;
  std::string reason;
  std::optional<std::string> post_action_error;
};
Json serialize_auto_unsubscribe_result(const AutoUnsubscribeResult& r);

struct SubscriptionUnsubscribeResult {
  std::optional<std::string> unsubscribed_url;
  std::uint32_t trashed_count = 0;
  bool unsubscribe_ok = false;
  std::optional<std::string> error;
  std::vector<std::string> trash_errors;  // "{account e-mail}: {text}" per failed trash pass
  // The accounts whose provider kept asking us to slow down (a trash pass that ended on a
  // throttling answer with its retries spent, or one skipped for it): a run of many senders
  // passes them back so the next senders do not wait out the same refusal.
  std::vector<std::string> trash_refused_account_ids;
};
Json serialize_subscription_unsubscribe_result(const SubscriptionUnsubscribeResult& r);

std::optional<std::string> derive_unsubscribe_fill_address(std::string_view account_email,
                                                           const std::optional<std::string>& to,
                                                           const std::optional<std::string>& cc,
                                                           std::string_view delivered_to);

struct AutoUnsubscribeArgs {
  std::string account_id;
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid, uid_validity;
  std::optional<std::string> message_id, thread_id;
  std::string from, subject;
  std::vector<std::string> unsubscribe_links;
  std::optional<std::string> one_click_url;
  bool mark_as_read = false;
  std::optional<std::string> to, cc;
  bool apply_to_thread = false;
  ModelConfigInput model_config;
  OnFailure on_failure = OnFailure::Leave;
  PostAction post_action;
};

// The whole command after its arguments were read: attempt, slot, run.
Task<Result<AutoUnsubscribeResult>> auto_unsubscribe(AppHandle app, AutoUnsubscribeArgs args);

// Tests only: the longest wait for a browser slot (default 30 s).
void set_slot_wait_seconds_for_tests(int seconds);

}  // namespace tovrand::unsub
