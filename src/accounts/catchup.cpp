/*
 * Works out how far back a catch-up looks, moves the account's checkpoint afterwards and reports
 * the outcome. The window must be taken before the checkpoint advances, because both use the same
 * account field. The arithmetic is kept apart from the registry write and the event.
 */
#include "accounts/catchup.hpp"

#include <algorithm>

#include "util/app_log.hpp"

namespace tovrand {

std::uint64_t catchup_start_ms(std::uint64_t now_ms, std::optional<std::uint64_t> checkpoint) {
  // Unsigned subtraction would wrap for a clock under 12 hours, so the floor becomes 0.
  std::uint64_t floor = now_ms > kCatchupMinimumMs ? now_ms - kCatchupMinimumMs : 0;
  // A checkpoint 20 hours old wins; one 2 hours old gives way to the 12-hour floor.
  return checkpoint ? std::min(*checkpoint, floor) : floor;
}

CatchupWindow catchup_window(std::uint64_t now_ms, const Account& account) {
  std::optional<std::uint64_t> checkpoint =
      account.catchup_since_ms ? account.catchup_since_ms : account.last_polled_at;
  std::uint64_t since = catchup_start_ms(now_ms, checkpoint);
  return CatchupWindow{since, now_ms - since};
}

std::uint64_t next_catchup_checkpoint(std::optional<std::uint64_t> current, std::optional<std::uint64_t> newest,
                                      std::uint64_t polled_ms) {
  if (current) return newest ? std::max(*current, *newest) : *current;
  // With newest 900 and poll 800 this gives 800; a future-dated message would otherwise set a
  // checkpoint that later calls never lower.
  return newest ? std::min(*newest, polled_ms) : polled_ms;
}

void advance_catchup_checkpoint(const AppHandle& app, Account& account, std::optional<std::uint64_t> newest,
                                std::uint64_t polled_ms) {
  std::uint64_t next = next_catchup_checkpoint(account.catchup_since_ms, newest, polled_ms);
  // An empty checkpoint never equals a number, so the first one is always stored.
  if (account.catchup_since_ms == next) return;
  account.catchup_since_ms = next;
  set_catchup_since_ms(app, account.id, next);
}

void report_catchup(const AppHandle& app, std::string_view provider, const Account& account, std::uint64_t count,
                    std::uint64_t lookback_ms, std::uint64_t unreadable, std::string_view unreadable_reason) {
  eprintln("[tovrand:catchup] provider={} email={} count={} lookback_ms=Some({})", provider, account.email, count,
           lookback_ms);
  Json payload = Json::object();
  payload["accountId"] = account.id;
  payload["error"] = nullptr;
  payload["lookbackMs"] = lookback_ms;
  payload["newCount"] = count;
  payload["provider"] = std::string(provider);
  if (unreadable > 0) {
    eprintln("[tovrand:catchup] provider={} email={} unreadable={} reason={}", provider, account.email, unreadable,
             unreadable_reason);
    payload["unreadable"] = unreadable;
    payload["unreadableReason"] = std::string(unreadable_reason);
  }
  (void)emit_event(app, "mail:catchup", payload);
}

}  // namespace tovrand
