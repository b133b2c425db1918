#pragma once
// The counts that `check_account` answers for OAuth accounts, given an access token:
// Gmail's estimate of unread INBOX messages and Outlook's unread count of its Inbox.
#include <cstdint>
#include <string>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand {

// GET {gmail api}/users/me/messages?labelIds=INBOX&labelIds=UNREAD&maxResults=1; the answer's
// resultSizeEstimate (0 when absent). Failures: "Messages list: {}" (transport),
// "Messages list {}: {}" (a status outside 200-299, with the body), "Parse messages: {}: {}".
Task<Result<std::uint32_t>> gmail_unread_estimate(std::string access_token);
// GET {graph}/me/mailFolders/Inbox?$select=unreadItemCount; the answer's unreadItemCount.
// Failures: "Folder request: {}", "Folder {}: {}", "Parse folder: {}: {}".
Task<Result<std::uint32_t>> outlook_inbox_unread(std::string access_token);

}  // namespace tovrand
