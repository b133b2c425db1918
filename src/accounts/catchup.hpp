#pragma once
// The catch-up every watcher runs when it starts, written once for all providers: where it
// starts, how its checkpoint moves, and how it is reported.
//
// A catch-up lists the inbox from the account's checkpoint (catchupSinceMs, else
// lastPolledAt), but always at least 12 hours back, so mail that arrived while the program
// was closed (or while a watcher was failing) is seen. The checkpoint then follows the
// newest message found; a first catch-up sets it to the newest message, or to the time of
// the poll when that is earlier or nothing was found.
#include <cstdint>
#include <optional>
#include <string_view>

#include "accounts/account.hpp"
#include "app/app.hpp"

namespace tovrand {

inline constexpr std::uint64_t kCatchupMinimumMs = 43'200'000;  // 12 hours

struct CatchupWindow {
  std::uint64_t since_ms = 0;     // list the messages received after this
  std::uint64_t lookback_ms = 0;  // now - since, as reported
  bool operator==(const CatchupWindow&) const = default;
};

// Where a catch-up at `now_ms` starts: the smaller of the checkpoint and now - 12 h.
std::uint64_t catchup_start_ms(std::uint64_t now_ms, std::optional<std::uint64_t> checkpoint);
// The window of the account's catch-up at `now_ms`, from its checkpoint.
CatchupWindow catchup_window(std::uint64_t now_ms, const Account& account);

// The checkpoint after a catch-up whose newest message is `newest` (none when it found no
// dated message), polled at `polled_ms`: an existing checkpoint only moves forward; a first
// one is the newest message, never later than the poll.
std::uint64_t next_catchup_checkpoint(std::optional<std::uint64_t> current, std::optional<std::uint64_t> newest,
                                      std::uint64_t polled_ms);
// Applies `next_catchup_checkpoint` to the watcher's copy and, when it changed, to the registry.
void advance_catchup_checkpoint(const AppHandle& app, Account& account, std::optional<std::uint64_t> newest,
                                std::uint64_t polled_ms);

// The standard-error line "[tovrand:catchup] provider=… email=… count=… lookback_ms=Some(…)"
// and "mail:catchup" {accountId, error null, lookbackMs, newCount, provider}; with
// `unreadable` messages listed but not downloaded (refused past the retries), also
// unreadable and unreadableReason, so the shortfall is said and not read as all there was.
void report_catchup(const AppHandle& app, std::string_view provider, const Account& account, std::uint64_t count,
                    std::uint64_t lookback_ms, std::uint64_t unreadable = 0, std::string_view unreadable_reason = {});

}  // namespace tovrand
