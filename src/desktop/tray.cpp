/*
 * Turns the accounts, briefing schedules and statuses, the update offer and the start-at-login
 * state into the tray menu, and carries out what its items and icon ask for. build_tray_menu
 * gathers the state and tray_menu_model lays it out from that input alone. create_tray_icon
 * installs the first menu; later, refresh_tray replaces menu, image and tooltip from a fresh
 * reading. Item ids join the two halves: the strings and prefixes set while building are what
 * handle_tray_menu_event takes apart.
 */
#include "desktop/tray.hpp"

#include <time.h>

#include "accounts/account.hpp"
#include "accounts/hooks.hpp"
#include "app/tray_hooks.hpp"
#include "desktop/tray_images.hpp"
#include "desktop/windows.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"
#include "util/panic.hpp"

namespace tovrand {

namespace {

bool is_learning(const TrayAccount& a) { return a.mode && *a.mode == "learning"; }

// Account changes (mode, preferences) rebuild the tray through this hook.
const bool kRefreshHookSet = (set_refresh_tray_hook([](const AppHandle& app) { refresh_tray(app); }), true);

}  // namespace

// Together with live_accounts this splits the enabled accounts in two: each lands in exactly one
// list, and a disabled account in neither.
std::vector<TrayAccount> learning_accounts(const std::vector<TrayAccount>& accounts) {
  std::vector<TrayAccount> out;
  for (auto& a : accounts)
    if (a.enabled && is_learning(a)) out.push_back(a);
  return out;
}

std::vector<TrayAccount> live_accounts(const std::vector<TrayAccount>& accounts) {
  std::vector<TrayAccount> out;
  for (auto& a : accounts)
    if (a.enabled && !is_learning(a)) out.push_back(a);
  return out;
}

Menu tray_menu_model(const TrayMenuInput& in) {
  Menu m;
  if (in.update_version) {
    m.items.push_back(menu_text("upgrade_app", fmt::format("Upgrade to {}\u2026", *in.update_version)));
    m.items.push_back(menu_separator());
  }
  for (auto& e : in.briefings.top) m.items.push_back(menu_text(e.id, e.label));
  if (in.briefings.overflow) {
    std::vector<MenuItem> sub;
    for (auto& e : *in.briefings.overflow) sub.push_back(menu_text(e.id, e.label));
    m.items.push_back(menu_submenu("", "Recent Briefings", std::move(sub)));
  }
  m.items.push_back(menu_separator());
  auto learning = learning_accounts(in.accounts);
  auto live = live_accounts(in.accounts);
  if (!learning.empty()) {
    std::vector<MenuItem> sub{menu_text("golive:all", "Go live with all accounts"), menu_separator()};
    for (auto& a : learning) sub.push_back(menu_text("golive:" + a.id, fmt::format("Go live with {}", a.email)));
    m.items.push_back(menu_submenu("", "In Learning Mode", std::move(sub)));
  }
  if (!live.empty()) {
    std::vector<MenuItem> sub;
    for (auto& a : live) sub.push_back(menu_text("learning:" + a.id, fmt::format("Switch {} to Learning", a.email)));
    m.items.push_back(menu_submenu("", "Live Accounts", std::move(sub)));
  }
  // Added only when a submenu stands above; otherwise it would follow the separator after the
  // briefings directly.
  if (!learning.empty() || !live.empty()) m.items.push_back(menu_separator());
  // The chord is written out here and not taken from kShowShortcutText, so a change to that
  // constant must be repeated in this line.
  m.items.push_back(menu_text("show", "Open Tovrand", "Ctrl+Cmd+P"));
  m.items.push_back(menu_text("feedback", "Send Feedback"));
  m.items.push_back(menu_check("toggle_autostart", "Start at Login", in.autostart_enabled));
  m.items.push_back(menu_separator());
  m.items.push_back(menu_text("quit", "Quit"));
  return m;
}

// Uses the system's time zone and drops the milliseconds. A local time of 14:30:05 gives 14 * 3600
// + 30 * 60 + 5 = 52205.
std::int64_t local_time_of_day_secs(std::int64_t unix_ms) {
  time_t t = static_cast<time_t>(unix_ms / 1000);
  struct tm lt {};
  localtime_r(&t, &lt);
  return std::int64_t(lt.tm_hour) * 3600 + lt.tm_min * 60 + lt.tm_sec;
}

Result<Menu> build_tray_menu(const AppHandle& app) {
  TrayMenuInput in;
  in.accounts = tray_accounts(app);
  auto enabled = app.sh().autostart_is_enabled();
  // A failed query shows the item unchecked, the same as switched off.
  in.autostart_enabled = enabled && *enabled;
  // One lock at a time: the offer, then the statuses.
  in.update_version = app.st().available_update.with(
      [](const std::optional<AvailableUpdate>& u) -> std::optional<std::string> {
        // The version is returned as a string of its own, so nothing refers to the shared offer
        // once the lock is released.
        if (!u) return std::nullopt;
        return u->version;
      });
  auto statuses = app.st().tray_briefing_statuses.snapshot();
  auto ordered = order_schedules_by_recency(schedules_for_tray(app), local_time_of_day_secs(app_clock().wall_ms()));
  in.briefings = briefing_tray_entries(ordered, statuses);
  return tray_menu_model(in);
}

void refresh_tray(const AppHandle& app) {
  // The update check calls this from the async runtime; the tray lives on the main thread.
  if (!app.sh().on_main_thread()) {
    // The posted call captures the handle by value, because this function returns before it runs.
    // On the main thread the check above passes and the work is done there.
    app.sh().post_to_main([app] { refresh_tray(app); });
    return;
  }
  auto menu = build_tray_menu(app);
  if (!menu) return;
  auto& sh = app.sh();
  // The refresh hook is set during static initialisation, so a refresh can arrive before
  // create_tray_icon has run; there is then nothing to update.
  if (!sh.tray_exists(kTrayId)) return;
  (void)sh.set_tray_menu(kTrayId, *menu);
  bool offer = app.st().available_update.with([](const std::optional<AvailableUpdate>& u) { return u.has_value(); });
  auto image = offer ? decode_tray_image(tray_update_png(), "update") : decode_tray_image(tray_plain_png(), "plain");
  if (image) (void)sh.set_tray_icon(kTrayId, *image);
  std::string tooltip = "Tovrand";
  if (offer) {
    tooltip = "Tovrand \u2014 update available";
  } else {
    auto accounts = tray_accounts(app);
    // The update offer takes precedence: learning mode reaches the tooltip only when no update is
    // offered. One enabled learning account is enough.
    if (!learning_accounts(accounts).empty()) tooltip = "Tovrand (Learning mode)";
  }
  (void)sh.set_tray_tooltip(kTrayId, tooltip);
}

Status create_tray_icon(const AppHandle& app, Menu menu) {
  auto image = decode_tray_image(tray_plain_png(), "plain");
  // The image is built in; it failing to decode is a broken build.
  if (!image) panic_at(fmt::format("tray icon: {}", image.error()));
  eprintln("[tovrand:tray] stage=build status=start");
  TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.image = *image;
  spec.tooltip = "Tovrand";
  spec.menu = std::move(menu);
  // A left click is kept for showing the window, which handle_tray_icon_event does on release.
  spec.show_menu_on_left_click = false;
  spec.on_menu = [app](const std::string& id) { handle_tray_menu_event(app, id); };
  spec.on_icon = [app](const TrayIconEvent& e) { handle_tray_icon_event(app, e); };
  if (auto built = app.sh().create_tray(std::move(spec)); !built) {
    eprintln("[tovrand:tray] stage=build status=error err={}", built.error());
    return built;
  }
  eprintln("[tovrand:tray] stage=build status=ok");
  return {};
}

void handle_tray_menu_event(const AppHandle& app, std::string_view id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "quit") {
    app.sh().exit(0);
  } else if (id == "feedback") {
    // Set before the window is shown and the event sent, so whatever reacts to either already
    // finds the request pending.
    app.st().feedback_request_pending.exchange(true);
    show_main_window(app);
    (void)emit_event(app, "feedback:open", Json(nullptr));
  } else if (id == "upgrade_app") {
    show_main_window(app);
    // With no install task set, the item just brings up the window.
    if (auto task = update_tasks().install)
      spawn_detached([app, task]() -> Task<void> { return task(app); }, "tray_install_task");
  } else if (id == "toggle_autostart") {
    auto& sh = app.sh();
    auto enabled = sh.autostart_is_enabled();
    // A failed query counts as off, so the toggle then tries to switch start at login on.
    auto changed = (enabled && *enabled) ? sh.autostart_disable() : sh.autostart_enable();
    if (!changed) app_logf("[tovrand:autostart] stage=toggle status=error err={}", changed.error());
    // Rebuilt after a failure too, so the check mark follows the state read back and not the one
    // asked for.
    refresh_tray(app);
  } else if (id.starts_with("golive:") || id.starts_with("learning:")) {
    // 7 and 9 are the lengths of "golive:" and "learning:"; what follows is the account id.
    // "golive:all" passes "all" in the id's place.
    bool live = id.starts_with("golive:");
    // A mode that could not be saved is not taken: the menu keeps showing the old one, and
    // the user, who chose the item with no window open, is told why.
    if (auto st = set_account_mode(app, id.substr(live ? 7 : 9), live ? "live" : "learning"); !st) {
      app_logf("[tovrand:tray] stage=set_mode status=error err={}", st.error());
      app.sh().notify(live ? "Could not switch to Live mode" : "Could not switch to Learning mode", st.error());
    }
  } else if (id.starts_with("briefing:")) {
    show_main_window(app);
    // Nothing after the prefix, as in the plain "Briefings…" entry, sends a null scheduleId.
    auto rest = id.substr(9);
    Json payload = {{"scheduleId", rest.empty() ? Json(nullptr) : Json(std::string(rest))}};
    (void)emit_event(app, "briefings:navigate", payload);
  }
}

void handle_tray_icon_event(const AppHandle& app, const TrayIconEvent& event) {
  // A click reports press and release separately; acting on the release alone shows the window
  // once.
  if (event.kind == TrayIconEventKind::Click && event.button == MouseButton::Left &&
      event.state == MouseButtonState::Up)
    show_main_window(app);
}

std::vector<TrayAccount> tray_accounts(const AppHandle& app) {
  std::vector<TrayAccount> out;
  for (auto& a : load_accounts(app)) out.push_back(TrayAccount{a.id, a.email, a.enabled, a.mode});
  return out;
}

}  // namespace tovrand
