#pragma once
// The tray icon "main" and its menu: the menu as data, its rebuild on every change, the
// icon image and tooltip, and what each menu item and icon gesture does.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "desktop/tray_briefings.hpp"

namespace tovrand {

inline constexpr std::string_view kTrayId = "main";

// What the tray needs of an account.
struct TrayAccount {
  std::string id;
  std::string email;
  bool enabled = true;
  std::optional<std::string> mode;  // "learning", "live", or absent (counts as live)
  bool operator==(const TrayAccount&) const = default;
};
// Enabled accounts in "learning" mode, and enabled accounts in any other mode (a missing
// mode included), both in registry order.
std::vector<TrayAccount> learning_accounts(const std::vector<TrayAccount>& accounts);
std::vector<TrayAccount> live_accounts(const std::vector<TrayAccount>& accounts);

struct TrayMenuInput {
  std::optional<std::string> update_version;  // the offered update, when there is one
  BriefingTrayEntries briefings;
  std::vector<TrayAccount> accounts;
  bool autostart_enabled = false;
};
// The tray menu, top to bottom: the update item, the briefing entries (with "Recent
// Briefings" when there are more than two schedules), the learning and live submenus,
// "Open Tovrand", "Send Feedback", "Start at Login" and "Quit".
Menu tray_menu_model(const TrayMenuInput& input);

// Gathers the input (accounts, update offer, tray statuses, schedules at the current local
// time of day, start-at-login state) and builds the menu.
Result<Menu> build_tray_menu(const AppHandle& app);
// Rebuilds the menu and sets the image (badge when an update is offered) and the tooltip.
void refresh_tray(const AppHandle& app);
// Setup: builds the icon with the plain image, the tooltip "Tovrand" and `menu`; writes its
// start and outcome lines to standard error. An error ends the start-up.
Status create_tray_icon(const AppHandle& app, Menu menu);

void handle_tray_menu_event(const AppHandle& app, std::string_view id);
void handle_tray_icon_event(const AppHandle& app, const TrayIconEvent& event);

// The account registry as the tray sees it.
std::vector<TrayAccount> tray_accounts(const AppHandle& app);

// The local time of day in seconds (hours * 3600 + minutes * 60 + seconds) of a Unix time.
std::int64_t local_time_of_day_secs(std::int64_t unix_ms);

}  // namespace tovrand
