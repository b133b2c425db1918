#pragma once
// The Gmail API's published usage limits ("Usage limits" of the Gmail API documentation):
// quota units per user, what each method costs, and the largest batchModify. The account's
// request gate stays within them; the project's fake Gmail server enforces the same figures.
#include <cstddef>
#include <string>
#include <string_view>

namespace tovrand::gmail::limits {

// Per user: 15,000 units a minute, that is 250 a second as a moving average that lets short
// bursts through.
inline constexpr double kPerUserUnitsPerMinute = 15'000;
inline constexpr double kPerUserUnitsPerSecond = kPerUserUnitsPerMinute / 60;

// Method costs in quota units.
inline constexpr unsigned kMessagesGetUnits = 5;
inline constexpr unsigned kMessagesListUnits = 5;
inline constexpr unsigned kMessagesModifyUnits = 5;
inline constexpr unsigned kMessagesTrashUnits = 5;
inline constexpr unsigned kMessagesBatchModifyUnits = 50;
inline constexpr unsigned kMessagesSendUnits = 100;
inline constexpr unsigned kThreadsModifyUnits = 10;
inline constexpr unsigned kHistoryListUnits = 2;
inline constexpr unsigned kLabelsListUnits = 1;
inline constexpr unsigned kLabelsCreateUnits = 5;
inline constexpr unsigned kGetProfileUnits = 1;

// messages.batchModify takes at most this many ids.
inline constexpr std::size_t kBatchModifyMaxIds = 1'000;

// What the gate spends at once from a full bucket: a chunk of 20 downloads and its listing
// (105 units) go out together, and a second's worth would meet the service's own allowance
// with nothing to spare for requests that arrive bunched.
inline constexpr double kGateBurstUnits = 200;

// The cost of a request by its method and its path below {base}/users/me (query excluded).
unsigned method_units(std::string_view method, std::string_view path);

// Ties an access token to its account, so every token the account is handed passes the
// account's one gate.
void note_account_token(const std::string& account_id, const std::string& token);

#ifdef TOVRAND_TEST_HOOKS
// For tests that drive a fake with more requests than minutes of the published rate allow:
// requests still pass their account's gate, in order, but spend no units there.
void set_unmetered_for_tests(bool on);
#endif

}  // namespace tovrand::gmail::limits
