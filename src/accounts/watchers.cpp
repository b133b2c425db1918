#include "accounts/watchers.hpp"

#include <map>
#include <mutex>
#include <variant>

#include "accounts/secrets.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

namespace tovrand {

namespace {

using AnyBody = std::variant<WatcherBody, WatcherBodyWithPassword>;

// Function-local so provider registrars may run before this file's statics.
struct Registry {
  std::mutex mu;
  std::map<std::string, AnyBody> bodies;
};
Registry& registry() {
  static Registry r;
  return r;
}

std::optional<AnyBody> body_for(const std::string& provider) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.bodies.find(provider);
  if (it != r.bodies.end()) return it->second;
  // Gmail and Outlook have their own clients; every other provider is served over IMAP.
  if (provider == "gmail" || provider == "outlook") return std::nullopt;
  it = r.bodies.find("icloud");
  if (it != r.bodies.end()) return it->second;
  return std::nullopt;
}

constexpr std::chrono::seconds kFallbackDelay{20};
constexpr std::chrono::seconds kWakeTick{30};
constexpr std::int64_t kWakeSkewThresholdMs = 300'000;
constexpr std::uint64_t kResumeThrottleMs = 5'000;

}  // namespace

WatcherRegistrar::WatcherRegistrar(std::string provider, WatcherBody run) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.bodies[std::move(provider)] = std::move(run);
}

WatcherRegistrar::WatcherRegistrar(std::string provider, WatcherBodyWithPassword run) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.bodies[std::move(provider)] = std::move(run);
}

void start_account_watcher(const AppHandle& app, const Account& account) {
  if (!account.enabled) return;
  auto body = body_for(account.provider);
  if (!body) {
    eprintln("[tovrand:accounts] stage=watcher_start status=skipped account={} provider={} reason=no_watcher",
             account.id, account.provider);
    return;
  }
  std::function<Task<void>()> make;
  if (auto* plain = std::get_if<WatcherBody>(&*body)) {
    make = [run = *plain, app, acc = account]() { return run(app, acc); };
  } else {
    auto& with_pw = std::get<WatcherBodyWithPassword>(*body);
    make = [run = with_pw, app, acc = account, pw = account.password]() { return run(app, acc, pw); };
  }
  TaskHandle handle = spawn_task(std::move(make), "watcher " + account.id);
  auto replaced = app.st().watchers.with([&](auto& table) {
    std::optional<TaskHandle> old;
    auto it = table.find(account.id);
    if (it != table.end()) old = it->second;
    table[account.id] = handle;
    return old;
  });
  if (replaced) replaced->abort();
}

void stop_account_watcher(AppState& state, const std::string& account_id) {
  state.watchers.with([&](auto& table) {
    auto it = table.find(account_id);
    if (it == table.end()) return;
    it->second.abort();
    table.erase(it);
  });
  state.gmail_tokens.with([&](auto& m) { m.erase(account_id); });
  state.outlook_tokens.with([&](auto& m) { m.erase(account_id); });
  state.held_connections.with([&](auto& m) { m.erase(account_id); });
  // A stopped watcher reports nothing more: the stored status speaks for the account again.
  forget_account_status(state, account_id);
}

std::size_t ensure_active_watchers(const AppHandle& app) {
  std::size_t started = 0;
  for (const auto& a : load_accounts(app)) {
    if (!a.enabled) continue;
    bool has_entry = app.st().watchers.with([&](auto& table) { return table.count(a.id) > 0; });
    if (has_entry) continue;
    start_account_watcher(app, a);
    ++started;
  }
  return started;
}

std::size_t restart_active_watchers(const AppHandle& app) {
  std::vector<Account> enabled;
  for (auto& a : load_accounts(app))
    if (a.enabled) enabled.push_back(std::move(a));
  for (const auto& a : enabled) stop_account_watcher(app.st(), a.id);
  for (const auto& a : enabled) {
    emit_account_status(app, mail::AccountStatusEvent{a.id, mail::AccountStatus::Connecting,
                                                      std::string("Reconnecting after network restoration")});
    start_account_watcher(app, a);
  }
  return enabled.size();
}

void frontend_ready(const AppHandle& app) {
  // Notices raised during setup were sent before the page listened: tell this page now (a
  // reload calls this again and gets them again).
  if (keychain_unavailable()) (void)emit_event(app, "keychain:unavailable", keychain_unavailable_payload());
  if (auto notice = accounts_load_failure()) (void)emit_event(app, "accounts:load_failed", Json{{"message", *notice}});
  std::size_t n = ensure_active_watchers(app);
  app_logf("[tovrand:setup] stage=frontend_ready watchers_started={}", n);
}

Task<void> watchers_fallback_task(AppHandle app) {
  co_await app_clock().sleep(kFallbackDelay);
  std::size_t n = ensure_active_watchers(app);
  if (n != 0) app_logf("[tovrand:setup] stage=watchers_fallback_start count={}", n);
}

std::optional<std::uint64_t> WakeDetector::tick(std::int64_t wall_ms, std::int64_t steady_ms) {
  std::int64_t wall_elapsed = wall_ms > wall_ ? wall_ms - wall_ : 0;
  std::int64_t steady_elapsed = steady_ms - steady_;
  std::int64_t skew = wall_elapsed >= steady_elapsed ? wall_elapsed - steady_elapsed : 0;
  wall_ = wall_ms;
  steady_ = steady_ms;
  if (skew > kWakeSkewThresholdMs) return static_cast<std::uint64_t>(skew);
  return std::nullopt;
}

Task<void> wake_detector_task(AppHandle app) {
  auto& clock = app_clock();
  WakeDetector detector(clock.wall_ms(), clock.steady_ms());
  for (;;) {
    co_await app_clock().sleep(kWakeTick);
    auto& now = app_clock();
    auto skew_ms = detector.tick(now.wall_ms(), now.steady_ms());
    if (!skew_ms) continue;
    app_logf("[tovrand:wake] stage=detect source=wallclock_skew skew_ms={}", *skew_ms);
    emit_app_resumed(app, "wallclock_skew", *skew_ms);
    std::size_t n = restart_active_watchers(app);
    app_logf("[tovrand:wake] stage=restart_watchers count={}", n);
  }
}

void spawn_watchers_fallback_task(const AppHandle& app) {
  spawn_detached([app]() { return watchers_fallback_task(app); }, "watchers_fallback_task");
}

void spawn_wake_detector_task(const AppHandle& app) {
  spawn_detached([app]() { return wake_detector_task(app); }, "wake_detector_task");
}

void handle_os_resumed(const AppHandle& app) {
  emit_app_resumed(app, "run_event_resumed", std::nullopt);
  restart_active_watchers(app);
}

void emit_app_resumed(const AppHandle& app, std::string_view source, std::optional<std::uint64_t> skew_ms) {
  std::int64_t wall = app_clock().wall_ms();
  std::uint64_t now = wall > 0 ? static_cast<std::uint64_t>(wall) : 0;
  std::uint64_t last = app.st().last_resume_emit_ms.load();
  std::uint64_t elapsed = now > last ? now - last : 0;
  if (elapsed < kResumeThrottleMs) return;
  app.st().last_resume_emit_ms.store(now);
  Json payload = Json::object();
  payload["source"] = std::string(source);
  payload["skewMs"] = skew_ms ? Json(*skew_ms) : Json(nullptr);
  (void)emit_event(app, "app:resumed", payload);
}

void emit_mail_poll(const AppHandle& app, std::string_view account_id, std::string_view provider,
                    std::string_view mode, std::uint64_t new_count, std::optional<std::string> error,
                    std::uint64_t unreadable, std::string_view unreadable_reason) {
  Json payload = Json::object();
  payload["accountId"] = std::string(account_id);
  payload["provider"] = std::string(provider);
  payload["mode"] = std::string(mode);
  payload["newCount"] = new_count;
  payload["error"] = error ? Json(*error) : Json(nullptr);
  if (unreadable > 0) {
    payload["unreadable"] = unreadable;
    payload["unreadableReason"] = std::string(unreadable_reason);
  }
  (void)emit_event(app, "mail:poll", payload);
}

void emit_account_status(const AppHandle& app, const mail::AccountStatusEvent& event) {
  record_account_status(app.st(), event.id, std::string(mail::to_string(event.status)), event.message.value_or(""));
  (void)emit_event(app, "account:status", mail::to_json(event));
}

void emit_account_status(const AppHandle& app, std::string_view account_id, std::string_view status,
                         std::optional<std::string> message) {
  mail::AccountStatus s = mail::AccountStatus::Error;
  if (status == "connecting") s = mail::AccountStatus::Connecting;
  else if (status == "connected") s = mail::AccountStatus::Connected;
  else if (status == "needs_reauth") s = mail::AccountStatus::NeedsReauth;
  emit_account_status(app, mail::AccountStatusEvent{std::string(account_id), s, std::move(message)});
}

}  // namespace tovrand
