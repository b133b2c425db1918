/*
 * Lays out the application menu as data, maps its item ids to window and quit actions, and ties
 * the global shortcut to showing the main window. The ids given in build_app_menu are the strings
 * handle_app_menu_event compares, so both must change together. Registration and the press handler
 * each parse kShowShortcutText, so changing that constant changes the chord in both.
 */
#include "desktop/menus.hpp"

#include "desktop/windows.hpp"
#include "util/app_log.hpp"

namespace tovrand {

Result<Menu> build_app_menu() {
  Menu m;
  m.items.push_back(menu_submenu("app_menu", "Tovrand",
                                 {menu_text("menu_hide", "Hide Tovrand", "CmdOrCtrl+Q"),
                                  menu_text("menu_close", "Close Window", "CmdOrCtrl+W"),
                                  menu_text("menu_hide_app", "Hide Window", "CmdOrCtrl+H"), menu_separator(),
                                  menu_text("menu_quit", "Quit Tovrand")}));
  m.items.push_back(menu_submenu(
      "edit_menu", "Edit",
      {menu_predefined(PredefinedItem::Undo), menu_predefined(PredefinedItem::Redo), menu_separator(),
       menu_predefined(PredefinedItem::Cut), menu_predefined(PredefinedItem::Copy),
       menu_predefined(PredefinedItem::Paste), menu_predefined(PredefinedItem::SelectAll)}));
  return m;
}

void handle_app_menu_event(const AppHandle& app, std::string_view id) {
  // Two items share one action: closing from the menu hides to the tray just as the quit chord
  // does, and the process keeps running.
  if (id == "menu_hide" || id == "menu_close") hide_to_tray(app);
  else if (id == "menu_hide_app") hide_main_window(app);
  else if (id == "menu_quit") app.sh().exit(0);
}

void handle_global_shortcut(const AppHandle& app, const Shortcut& shortcut, ShortcutState state) {
  if (state != ShortcutState::Pressed) return;
  // Compared in parsed form, not as text; a constant that does not parse matches no key press.
  auto expected = parse_shortcut(kShowShortcutText);
  if (expected && *expected == shortcut) show_main_window(app);
}

void register_show_shortcut(const AppHandle& app) {
  auto shortcut = parse_shortcut(kShowShortcutText);
  if (!shortcut) return;
  auto registered = app.sh().register_global_shortcut(
      *shortcut, [app](const Shortcut& s, ShortcutState st) { handle_global_shortcut(app, s, st); });
  if (!registered)
    app_logf("[tovrand:shortcut] stage=register status=error code={} err={}", kShowShortcutText, registered.error());
}

}  // namespace tovrand
