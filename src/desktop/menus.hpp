#pragma once
// The application menu ("Tovrand" and "Edit") and the global shortcut that shows the window.
#include <string_view>

#include "app/app.hpp"

namespace tovrand {

inline constexpr std::string_view kShowShortcutText = "Ctrl+Cmd+P";

// "Tovrand": "Hide Tovrand" (CmdOrCtrl+Q), "Close Window" (CmdOrCtrl+W), "Hide Window"
// (CmdOrCtrl+H), a separator, "Quit Tovrand"; "Edit": the platform's editing items. The
// usual quit chord hides to the tray; quitting is the menu item alone.
Result<Menu> build_app_menu();
void handle_app_menu_event(const AppHandle& app, std::string_view id);

// Shows the main window on a press of "Ctrl+Cmd+P"; releases and other shortcuts do nothing.
void handle_global_shortcut(const AppHandle& app, const Shortcut& shortcut, ShortcutState state);
// Setup: registers "Ctrl+Cmd+P"; a failure is written to the app log and start-up goes on.
void register_show_shortcut(const AppHandle& app);

}  // namespace tovrand
