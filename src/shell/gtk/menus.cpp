// Menus as GTK widgets: the tray's menu items and the application menu as the menu bar of
// the windows that carry it.
#include "shell/gtk/gtk_internal.hpp"

namespace tovrand {

using namespace gtk_detail;

namespace {

// Builds GTK menu rows from item trees and carries an activated row back to whoever handles it.
// fill_menu gives each text, check and predefined row its own heap record, which on_menu_item
// reads on "activate". Editing commands run on the web view at once, while other rows post their
// id to the main-thread queue, where menu_item_activated picks the tray's or the application
// menu's handler. set_app_menu has to store the menu before attach_app_menu, which reads it from
// the shell to build a window's bar.
struct MenuActivation {
  GtkShell* shell;
  bool tray;
  std::string id;
  WebKitWebView* view;  // predefined editing items act on it
  PredefinedItem predefined;
};

// Runs when the signal connection goes away, so a record lives as long as its row and a rebuilt
// menu frees the old ones.
void free_activation(gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); }

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<MenuActivation*>(data);
  if (a->predefined != PredefinedItem::None) {
    // Without a view an editing row does nothing; its id is not reported to a handler either.
    if (!a->view) return;
    const char* cmd = nullptr;
    switch (a->predefined) {
      case PredefinedItem::Undo: cmd = WEBKIT_EDITING_COMMAND_UNDO; break;
      case PredefinedItem::Redo: cmd = WEBKIT_EDITING_COMMAND_REDO; break;
      case PredefinedItem::Cut: cmd = WEBKIT_EDITING_COMMAND_CUT; break;
      case PredefinedItem::Copy: cmd = WEBKIT_EDITING_COMMAND_COPY; break;
      case PredefinedItem::Paste: cmd = WEBKIT_EDITING_COMMAND_PASTE; break;
      case PredefinedItem::SelectAll: cmd = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
      case PredefinedItem::None: break;
    }
    if (cmd) webkit_web_view_execute_editing_command(a->view, cmd);
    return;
  }
  // Leave the menu's own signal first: the handler may rebuild this very menu.
  GtkShell* shell = a->shell;
  // Copied out of the record, which is freed with its row and may be gone before the queue runs.
  bool tray = a->tray;
  std::string id = a->id;
  shell->post_to_main([shell, tray, id] { shell->menu_item_activated(tray, id); });
}

}  // namespace

// Appends rows in list order and calls itself for submenus. The rows are left hidden for the
// caller to show. `accel` may be null: shortcuts are then drawn on the rows but not bound to keys.
void gtk_detail::fill_menu(GtkShell* shell, GtkMenuShell* menu, const std::vector<MenuItem>& items, bool tray,
               GtkAccelGroup* accel, WebKitWebView* view) {
  for (auto& item : items) {
    GtkWidget* w = nullptr;
    switch (item.kind) {
      case MenuItemKind::Separator: w = gtk_separator_menu_item_new(); break;
      case MenuItemKind::Check:
        w = gtk_check_menu_item_new_with_label(item.text.c_str());
        // Must come before "activate" is connected below: GTK emits that signal when the state
        // changes, so a row built checked would otherwise count as a click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        break;
      case MenuItemKind::Submenu: {
        w = gtk_menu_item_new_with_label(item.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
        fill_menu(shell, GTK_MENU_SHELL(sub), item.items, tray, accel, view);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        break;
      }
      case MenuItemKind::Text:
      case MenuItemKind::Predefined: w = gtk_menu_item_new_with_label(item.text.c_str()); break;
    }
    gtk_widget_set_sensitive(w, item.enabled);
    if (item.kind == MenuItemKind::Text || item.kind == MenuItemKind::Check || item.kind == MenuItemKind::Predefined) {
      auto* act = new MenuActivation{shell, tray, item.id, view, item.predefined};
      g_signal_connect_data(w, "activate", G_CALLBACK(on_menu_item), act, free_activation, GConnectFlags(0));
      // A shortcut that does not parse, or whose key comes back as 0, leaves the row clickable
      // with no shortcut shown.
      if (!item.accelerator.empty())
        if (auto sc = parse_shortcut(item.accelerator)) {
          guint key = gdk_key(*sc);
          GdkModifierType mods = gdk_modifiers(sc->modifiers);
          if (accel && key) {
            gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
          } else if (key) {
            // Shown only: the tray item's shortcut is the global one.
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
            if (GTK_IS_ACCEL_LABEL(child)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
          }
        }
    }
    gtk_menu_shell_append(menu, w);
  }
}

// Needs app_menu_ to be set. The old bar is destroyed and rebuilt, but the accelerator group is
// made once per window and reused.
void GtkShell::attach_app_menu(Window& w) {
  if (w.menubar) gtk_widget_destroy(w.menubar);
  if (!w.accel) {
    w.accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accel);
  }
  w.menubar = gtk_menu_bar_new();
  for (auto& top : app_menu_->items) {
    GtkWidget* item = gtk_menu_item_new_with_label(top.text.c_str());
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(sub), w.accel);
    fill_menu(this, GTK_MENU_SHELL(sub), top.items, false, w.accel, w.view);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(w.menubar), item);
  }
  gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(w.menubar);
}

void GtkShell::menu_item_activated(bool tray, const std::string& id) {
  if (tray) {
    // The call comes through the queue, so the tray may have gone since the click; the id is then
    // dropped.
    if (tray_ && tray_->on_menu) tray_->on_menu(id);
  } else if (app_menu_handler_) {
    app_menu_handler_(id);
  }
}

Status GtkShell::set_app_menu(const Menu& menu, MenuEventHandler handler) {
  app_menu_ = menu;
  app_menu_handler_ = std::move(handler);
  for (auto& [label, w] : windows_)
    if (w->spec.app_menu) attach_app_menu(*w);
  return {};
}

}  // namespace tovrand
