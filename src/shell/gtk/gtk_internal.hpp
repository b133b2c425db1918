#pragma once
// Private to the GTK shell: the per-window, tray and shortcut records, and the helpers one
// concern file offers another. Only files of this folder include it.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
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

// The tray icon as a StatusNotifierItem of our own on the session bus: its properties and
// methods, the bus name it registers with the watcher, and its menu as a dbusmenu tree.
struct GtkShell::Tray {
  GtkShell* shell = nullptr;
  std::string id;
  std::string icon_dir;   // IconThemePath
  std::string icon_name;  // IconName, a file in icon_dir
  GVariant* pixmap = nullptr;  // IconPixmap, a(iiay), owned
  Menu items;
  std::string tooltip;
  MenuEventHandler on_menu;
  TrayIconEventHandler on_icon;
  GDBusConnection* bus = nullptr;
  std::string bus_name;
  guint object_id = 0, own_id = 0, watch_id = 0, host_signal_id = 0;
  GCancellable* cancel = nullptr;  // ends calls to the watcher still under way at shutdown
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  std::vector<std::string> menu_rows;  // the rows as a host shows them, for tests
  ~Tray();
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

// Exports the page downloads go to the Downloads folder, and the pages hear how each ended;
// every other download is refused.
void connect_downloads(GtkShell* shell, WebKitWebContext* context);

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
