#pragma once
// Finds a message file's own message in an account by its Message-ID header, and names it
// as the account's provider names its messages: Gmail's id, Graph's id, or the IMAP uid
// within its uidValidity (with the header kept for the cross-check).
#include <optional>
#include <string>

#include "accounts/account.hpp"
#include "app/app.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand {

// {accountId, messageId, uid?, uidValidity?} of the one message with that Message-ID, none
// when the account has no such message (Gmail leaves out its trash and spam, as its
// listing does; iCloud looks in INBOX), or why the provider could not say.
Task<Result<std::optional<Json>>> find_message_by_header(AppHandle app, Account account, std::string message_id);

}  // namespace tovrand
