#pragma once
// Leaving one subscription sender the user picked: the model chooses one of the sender's
// links, the browser helper follows it, and on success the sender's inbox mail moves to the
// trash on every connected account.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai.hpp"
#include "app/app.hpp"
#include "unsubscribe/auto_unsubscribe.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand::unsub {

// A bare mailbox address, trimmed and lower-cased in ASCII; none for anything else (a
// display name, angle brackets, spaces, non-ASCII letters, no "." after the "@").
std::optional<std::string> normalize_mailbox_address(std::string_view text);

struct SubscriptionUnsubscribeArgs {
  std::string sender_email;
  std::string sample_from;
  std::string sample_subject;
  std::vector<std::string> unsubscribe_links;
  ModelConfigInput model_config;
  // Accounts whose provider kept refusing an earlier sender's trash pass in this run: their
  // pass is not tried, and is named as refused.
  std::vector<std::string> skip_trash_account_ids;
};

// The whole command after its arguments were read. Rejections: "Cancelled", "Unsubscribe
// semaphore closed" and the browser run's time-limit text; every other outcome is a result.
Task<Result<SubscriptionUnsubscribeResult>> unsubscribe_subscription(AppHandle app, SubscriptionUnsubscribeArgs args);

}  // namespace tovrand::unsub
