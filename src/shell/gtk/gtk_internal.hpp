#pragma once
// Private to the GTK shell: the per-window, tray and shortcut records, and the helpers one
// concern file offers another. Only files of this folder include it.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_shell.hpp"

namespace tovrand {

struct GtkShell::Window {
  GtkShell* shell = nullptr;
  AppHandle app;
  WindowSpec spec;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  WindowEventHandler handler;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_size, requested_size;
  std::optional<std::pair<std::int32_t, std::int32_t>> last_position;
};

struct GtkShell::Tray {
  std::string id;
  std::string icon_dir;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  Menu items;           // the menu as last set, shown below the tooltip row
  std::string tooltip;  // also the first row of the menu
  MenuEventHandler on_menu;
  TrayIconEventHandler on_icon;
};

struct GtkShell::ShortcutBinding {
  GtkShell* shell = nullptr;
  Shortcut shortcut;
  std::string accel;
  ShortcutHandler handler;
};

namespace gtk_detail {

// Page serving: the app scheme answers from the embedded files.
void register_app_scheme(GtkShell* shell, WebKitWebContext* context);
// Navigation off the app scheme and new windows are refused; links to allowed schemes go
// to the opener.
void connect_navigation_policy(GtkShell::Window& w);

// The page's launch user script: the per-launch key and the link hand-off to the opener.
std::string launch_user_script(std::string_view launch_key);
// Adds the launch script and the script message handler "tovrand" to a window's web view.
void install_page_bridge(GtkShell::Window& w, std::string_view launch_key);

// Exports the page downloads go to the Downloads folder; every other download is refused.
void connect_downloads(WebKitWebContext* context);

// Files dropped on the page reach it as "webview:drag-*" events.
void connect_drag_and_drop(GtkShell::Window& w);

// Menu items (tray and application menu) as GTK widgets appended to `menu`.
void fill_menu(GtkShell* shell, GtkMenuShell* menu, const std::vector<MenuItem>& items, bool tray,
               GtkAccelGroup* accel, WebKitWebView* view);

// Key and modifiers of a shortcut in GDK's terms.
GdkModifierType gdk_modifiers(std::uint32_t mods);
guint gdk_key(const Shortcut& s);

}  // namespace gtk_detail
}  // namespace tovrand
