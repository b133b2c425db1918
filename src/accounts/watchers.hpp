#pragma once
// Watcher supervision: one watcher task per enabled account, started, stopped and
// restarted here; the watcher bodies belong to the providers, which register them by
// provider name with a static `WatcherRegistrar`. Also the wake detector, the start-up
// fallback, the throttled "app:resumed" event and the events the watchers send.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account.hpp"
#include "app/app.hpp"
#include "mail/mail.hpp"
#include "util/runtime.hpp"

namespace tovrand {

// A provider's watcher body. It runs until aborted, and never removes its own entry from
// `AppState.watchers`. The account is a copy that holds its secret (`password`); the app
// password form is for the IMAP watcher, which takes the password as its own argument.
using WatcherBody = std::function<Task<void>(AppHandle app, Account account)>;
using WatcherBodyWithPassword = std::function<Task<void>(AppHandle app, Account account, std::string app_password)>;

// Used as a static object in each provider:
//   const WatcherRegistrar gmail_watcher("gmail", run_watcher);
//   const WatcherRegistrar imap_watcher("icloud", run_watcher);   // (app, account, app_password)
// An account whose provider has no registration of its own gets the "icloud" watcher, as
// every provider other than "gmail" and "outlook" is served over IMAP.
struct WatcherRegistrar {
  WatcherRegistrar(std::string provider, WatcherBody run);
  WatcherRegistrar(std::string provider, WatcherBodyWithPassword run);
};

// Spawns the account's watcher (nothing for a disabled account) and puts it into
// `AppState.watchers`, aborting the one it replaces.
void start_account_watcher(const AppHandle& app, const Account& account);
// Removes and aborts the account's watcher and drops its cached access tokens.
void stop_account_watcher(AppState& state, const std::string& account_id);
// Starts a watcher for every enabled account that has no entry; returns how many.
std::size_t ensure_active_watchers(const AppHandle& app);
// Stops every enabled account's watcher, then reports each "connecting" and starts it
// anew; returns the number of enabled accounts.
std::size_t restart_active_watchers(const AppHandle& app);
// The page has subscribed to the events: replay the start-up notices it missed
// ("keychain:unavailable", "accounts:load_failed"), start the missing watchers and log it.
void frontend_ready(const AppHandle& app);

// Long-running tasks spawned once by the setup sequence.
Task<void> watchers_fallback_task(AppHandle app);
Task<void> wake_detector_task(AppHandle app);
void spawn_watchers_fallback_task(const AppHandle& app);
void spawn_wake_detector_task(const AppHandle& app);

// The wake detector's arithmetic, apart from its loop: feed it each tick's readings.
class WakeDetector {
 public:
  WakeDetector(std::int64_t wall_ms, std::int64_t steady_ms) : wall_(wall_ms), steady_(steady_ms) {}
  // The skew in whole milliseconds when the wall clock ran more than 300 s ahead of the
  // monotonic clock since the previous tick; the readings become the previous ones.
  std::optional<std::uint64_t> tick(std::int64_t wall_ms, std::int64_t steady_ms);

 private:
  std::int64_t wall_;
  std::int64_t steady_;
};

// The operating system's resume-from-sleep event: "app:resumed" (source
// "run_event_resumed", throttled) and a restart of the watchers either way.
void handle_os_resumed(const AppHandle& app);

// "app:resumed" {source, skewMs}, at most once per 5,000 ms; callers restart the watchers
// themselves whether or not it was sent.
void emit_app_resumed(const AppHandle& app, std::string_view source, std::optional<std::uint64_t> skew_ms);
// "mail:poll" {accountId, provider, mode, newCount, error}; with `unreadable` messages the
// pass listed but could not download (refused past the retries; kept for the next pass),
// also unreadable and unreadableReason, as a catch-up says its shortfall.
void emit_mail_poll(const AppHandle& app, std::string_view account_id, std::string_view provider,
                    std::string_view mode, std::uint64_t new_count, std::optional<std::string> error,
                    std::uint64_t unreadable = 0, std::string_view unreadable_reason = {});
// "account:status" {id, status, message} (message null when none). The status and its
// message also become the account's current ones, which `get_accounts` and the account
// events report.
void emit_account_status(const AppHandle& app, const mail::AccountStatusEvent& event);
// The same from the status text ("connecting", "connected", "error", "needs_reauth").
void emit_account_status(const AppHandle& app, std::string_view account_id, std::string_view status,
                         std::optional<std::string> message);

}  // namespace tovrand
