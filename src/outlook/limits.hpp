#pragma once
// Microsoft Graph's published Outlook service limits ("Microsoft Graph service-specific
// throttling limits", Outlook service): per app and mailbox, at most 4 requests in flight
// and 10,000 requests in any 10 minutes; past either Graph answers 429 with Retry-After.
// The account's request gate stays within them; the project's fake Graph enforces them.
#include <chrono>
#include <cstddef>
#include <string>

namespace tovrand::outlook::limits {

inline constexpr std::size_t kMailboxConcurrency = 4;
inline constexpr std::size_t kMailboxRequestsPerWindow = 10'000;
inline constexpr std::chrono::minutes kMailboxRequestWindow{10};

// Ties an access token to its account, so every token the account is handed passes the
// account's one gate.
void note_account_token(const std::string& account_id, const std::string& token);

}  // namespace tovrand::outlook::limits
