// The tray icon: a StatusNotifierItem of our own on the session bus, registered with the
// desktop's StatusNotifierWatcher, with its menu exported as a dbusmenu tree. Hosts call
// Activate on a left click (the window shows), read the tooltip from ToolTip and open the
// menu themselves on a right click.
#include "shell/gtk/gtk_internal.hpp"

#include <libdbusmenu-gtk/menuitem.h>
#include <unistd.h>

#ifdef TOVRAND_HAVE_NOTIFY
#include <libnotify/notify.h>
#endif

#include <cstdlib>
#include <filesystem>

#include "config/app_context.hpp"
#include "shell/tray_icon_file.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"

namespace tovrand {

namespace {

// The watcher is told just a bus name, so hosts look for the item at this agreed path on it.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used twice, by the menu server and by the item's Menu property; the two must agree or hosts find
// no menu.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description before it calls item_method or
// item_property. The type each property declares here must match the variant that item_property
// returns for it.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on first use and kept for the life of the process, so interfaces[0] stays valid for each
// registration.
GDBusNodeInfo* item_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return info;
}

// An empty array has no element to take its type from, so the type is given. The result is
// floating: the caller must sink it or pass it to something that does.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The image as the item's pixmap list: one entry, ARGB32 in network byte order.
GVariant* pixmap_of(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return g_variant_ref_sink(empty_pixmaps());
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // The loader has to be closed even after a failed write, so the close stands on the left of &&
  // where it runs in either case.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  // The pixbuf belongs to the loader, which therefore stays alive until the pixels have been
  // copied out.
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  GVariant* result = nullptr;
  if (pb && gdk_pixbuf_get_bits_per_sample(pb) == 8 && gdk_pixbuf_get_colorspace(pb) == GDK_COLORSPACE_RGB) {
    int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
    bool alpha = gdk_pixbuf_get_has_alpha(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    // The output is packed, 4 bytes a pixel with no row padding: a 22x22 icon takes 1936 bytes.
    std::string argb(static_cast<std::size_t>(w) * h * 4, '\0');
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Source rows may be padded, so the input steps by stride and the output by width. For a
        // 22-pixel-wide RGB image with a stride of 68, pixel (3, 2) is read at 2*68 + 3*3 = 145
        // and written at (2*22 + 3)*4 = 188.
        const guchar* p = px + y * stride + x * channels;
        char* o = argb.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        // Alpha moves from last to first, and an image without alpha counts as opaque.
        // Half-transparent red, 255 0 0 128 in RGBA, becomes 128 255 0 0.
        o[0] = static_cast<char>(alpha ? p[3] : 255);
        o[1] = static_cast<char>(p[0]);
        o[2] = static_cast<char>(p[1]);
        o[3] = static_cast<char>(p[2]);
      }
    // The variant copies the pixels, so the local string may go away afterwards.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* entry = g_variant_new("(ii@ay)", w, h, bytes);
    result = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
  }
  g_object_unref(loader);
  // Sinking turns the floating variant into a reference the caller owns. The tray keeps it over
  // many property reads and releases it once.
  return g_variant_ref_sink(result ? result : empty_pixmaps());
}

// Answers from the tray's current fields each time a host reads, so a setter has to do no more
// than change the field and emit the matching signal.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                        gpointer data) {
  auto* t = static_cast<GtkShell::Tray*>(data);
  std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string((std::string(config::kAppIdentifier) + "-" + t->id).c_str());
  if (n == "Title") return g_variant_new_string("Tovrand");
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconThemePath") return g_variant_new_string(t->icon_dir.c_str());
  if (n == "IconName") return g_variant_new_string(t->icon_name.c_str());
  // GDBus releases the value it is handed, so the tray's own pixmap goes out with an extra
  // reference.
  if (n == "IconPixmap") return t->pixmap ? g_variant_ref(t->pixmap) : empty_pixmaps();
  if (n == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", t->icon_name.c_str(), t->pixmap ? g_variant_ref(t->pixmap) : empty_pixmaps(),
                         t->tooltip.c_str(), "");
  // Tells the host that a left click should call Activate rather than open the menu.
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  // These need an empty list of the declared pixmap type; the empty string below would not match
  // it.
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
  return g_variant_new_string("");  // the overlay, attention and movie names: none
}

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* t = static_cast<GtkShell::Tray*>(data);
  std::string_view m = method;
  // A primary activation is the host's left click; the middle click (secondary), a
  // context-menu request (hosts open the exported menu themselves) and scrolling report
  // events the handler ignores.
  std::optional<TrayIconEvent> event;
  if (m == "Activate") event = TrayIconEvent{TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Up};
  if (m == "SecondaryActivate")
    event = TrayIconEvent{TrayIconEventKind::Click, MouseButton::Middle, MouseButtonState::Up};
  if (m == "ContextMenu") event = TrayIconEvent{TrayIconEventKind::Click, MouseButton::Right, MouseButtonState::Up};
  // Each call is answered, Scroll included, and before the handler runs, so the host does not wait
  // for the application's work.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (event && t->on_icon) {
    GtkShell* shell = t->shell;
    auto e = *event;
    // The task carries the shell and a copy of the event, not the tray, which may be gone by the
    // time the main loop runs it.
    shell->post_to_main([shell, e] { shell->tray_icon_event(e); });
  }
}

// The empty third slot is the property setter: the properties are all read-only.
const GDBusInterfaceVTable kItemVtable = {item_method, item_property, nullptr, {}};

// Sends to every listener on the bus. The signals sent through here carry no arguments, hosts read
// the changed property back. Without a session bus there is no exported object and nothing is
// sent.
void emit_item_signal(GtkShell::Tray* t, const char* name) {
  if (t->bus && t->object_id)
    g_dbus_connection_emit_signal(t->bus, nullptr, kItemPath, kItemInterface, name, nullptr, nullptr);
}

// Asks the watcher, without blocking, whether a host is there to draw icons, and passes the answer
// to note_tray_host. An error or no reply within 5 seconds counts as no host.
void read_host_registered(GtkShell::Tray* t) {
  g_dbus_connection_call(
      t->bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, t->cancel,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        // Cancellation comes from the tray's destructor, and this callback still runs after it.
        // The data pointer is then dangling, so the return must come before any use of it.
        if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(err);
          return;
        }
        auto* t = static_cast<GtkShell::Tray*>(data);
        bool host = false;
        if (reply) {
          GVariant* v = nullptr;
          g_variant_get(reply, "(v)", &v);
          // The property arrives wrapped in a variant whose content the reply type does not fix,
          // so its type is checked before it is read as a boolean.
          host = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
          g_variant_unref(v);
          g_variant_unref(reply);
        }
        if (err) g_error_free(err);
        t->shell->note_tray_host(host);
      },
      t);
}

// Gives the watcher the item's bus name, then goes on to read the host state. An error other than
// cancellation is logged and the host state is read all the same.
void register_with_watcher(GtkShell::Tray* t) {
  g_dbus_connection_call(
      t->bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", t->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, t->cancel,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (reply) g_variant_unref(reply);
        if (err) {
          bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          if (!cancelled) eprintln("[tovrand:tray] stage=register status=error err={}", err->message);
          g_error_free(err);
          // As in read_host_registered, a cancelled call must not touch the tray.
          if (cancelled) return;
        }
        read_host_registered(static_cast<GtkShell::Tray*>(data));
      },
      t);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  // Also when a watcher starts (or restarts) after the item: it only knows items that
  // register with it.
  register_with_watcher(static_cast<GtkShell::Tray*>(data));
}

// GLib also calls this soon after the watch starts if no watcher is running, so a desktop without
// one is reported as having no host.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<GtkShell::Tray*>(data)->shell->note_tray_host(false);
}

// The subscription names no member, so any signal from the watcher leads here. The state is read
// afresh instead of being worked out from the signal.
void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                    gpointer data) {
  read_host_registered(static_cast<GtkShell::Tray*>(data));
}

void on_name_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
  auto* t = static_cast<GtkShell::Tray*>(data);
  // A name can be lost and acquired again. A second watch would overwrite the first id, and the
  // destructor could then no longer end the first one.
  if (t->watch_id) return;
  t->watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                               on_watcher_vanished, t, nullptr);
}

// dbusmenu labels treat "_" as a mnemonic mark: an address with one keeps it.
std::string menu_label(std::string_view text) {
  // Each underscore is doubled: "a_b" goes out as "a__b" and the host shows "a_b".
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// One heap copy per clickable item, owned by its signal connection and deleted with it, so it does
// not depend on the Menu it was built from.
struct ItemActivation {
  GtkShell* shell;
  std::string id;
};

// Builds the dbusmenu children of parent in order, calling itself for submenus. When rows is given
// it also gets a plain-text line per item at this level: "-" for a separator, "More >" for a
// submenu, "Quit (off)" for a disabled item.
void fill_dbusmenu(GtkShell* shell, DbusmenuMenuitem* parent, const std::vector<MenuItem>& items,
                   std::vector<std::string>* rows) {
  for (auto& item : items) {
    DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
    std::string row;
    switch (item.kind) {
      case MenuItemKind::Separator:
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        row = "-";
        break;
      case MenuItemKind::Check:
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           item.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                        : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        // A check item is a text item with a toggle, so it goes on to get its label.
        [[fallthrough]];
      case MenuItemKind::Text:
      case MenuItemKind::Predefined:
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(item.text).c_str());
        row = item.text;
        break;
      case MenuItemKind::Submenu:
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(item.text).c_str());
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
        // Null rows: the items inside a submenu are not listed.
        fill_dbusmenu(shell, mi, item.items, nullptr);
        row = item.text + " >";
        break;
    }
    // Items count as enabled unless told otherwise, so the property is written just for disabled
    // ones.
    if (item.kind != MenuItemKind::Separator && !item.enabled) {
      dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
      row += " (off)";
    }
    // Separators, submenus and predefined items get no activation handler here.
    if (item.kind == MenuItemKind::Text || item.kind == MenuItemKind::Check) {
      // Shown only: the item's shortcut is the global one.
      if (!item.accelerator.empty())
        if (auto sc = parse_shortcut(item.accelerator))
          if (guint key = gtk_detail::gdk_key(*sc))
            dbusmenu_menuitem_property_set_shortcut(mi, key, gtk_detail::gdk_modifiers(sc->modifiers));
      g_signal_connect_data(
          mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
          G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
            auto* a = static_cast<ItemActivation*>(data);
            // Leave the menu's own signal first: the handler may replace this very menu.
            GtkShell* shell = a->shell;
            // Copied because replacing the menu can delete the ItemActivation before the posted
            // task runs.
            std::string id = a->id;
            shell->post_to_main([shell, id] { shell->menu_item_activated(true, id); });
          }),
          new ItemActivation{shell, item.id}, [](gpointer data, GClosure*) { delete static_cast<ItemActivation*>(data); },
          GConnectFlags(0));
    }
    dbusmenu_menuitem_child_append(parent, mi);
    g_object_unref(mi);  // the parent holds it
    if (rows) rows->push_back(std::move(row));
  }
}

}  // namespace

// Cancels first, so that replies still on their way return without using this object. Each step is
// guarded because create_tray can stop halfway. The bus reference goes last, as the unsubscribe
// and unregister calls need the connection.
GtkShell::Tray::~Tray() {
  if (cancel) {
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
  }
  if (watch_id) g_bus_unwatch_name(watch_id);
  if (own_id) g_bus_unown_name(own_id);
  if (bus && host_signal_id) g_dbus_connection_signal_unsubscribe(bus, host_signal_id);
  if (bus && object_id) g_dbus_connection_unregister_object(bus, object_id);
  if (menu_server) g_object_unref(menu_server);
  if (menu_root) g_object_unref(menu_root);
  if (pixmap) g_variant_unref(pixmap);
  if (bus) g_object_unref(bus);
}

// Writes the PNG and returns the icon's name without ".png", as hosts look it up by name inside
// IconThemePath. The folder comes back through tray_icon_dir_, which callers copy into the tray
// after a successful call.
Result<std::string> GtkShell::tray_icon_file(const TrayImage& image) {
  // Hosts that prefer an icon by name find it in a folder of the user's cache, else of the
  // user's runtime or temporary folder (see write_tray_icon_file); the pixmap goes along
  // for the rest.
  std::string name = "tovrand-tray-" + image.name;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A missing runtime folder is passed as an empty string, since a null pointer is no valid text.
  TrayIconPlaces places{g_get_user_cache_dir(), runtime ? runtime : "", g_get_tmp_dir(), static_cast<unsigned>(getuid())};
  auto dir = write_tray_icon_file(places, name + ".png", image.png);
  if (!dir) return fail(dir.error());
  tray_icon_dir_ = dir->string();
  return name;
}

// The icon file is written before anything reaches the bus, so a failure there leaves nothing to
// undo. The item and its menu server are then set up before the bus name is requested: the watcher
// learns of the item through that name and may read it at once.
Status GtkShell::create_tray(TraySpec spec) {
  if (tray_) return failf("a tray icon with the id `{}` already exists", spec.id);
  auto icon = tray_icon_file(spec.image);
  if (!icon) return fail(icon.error());
  auto t = std::make_unique<Tray>();
  t->shell = this;
  t->icon_dir = tray_icon_dir_;
  t->icon_name = *icon;
  t->pixmap = pixmap_of(spec.image.png);
  t->id = spec.id;
  t->tooltip = spec.tooltip;
  t->on_menu = std::move(spec.on_menu);
  t->on_icon = std::move(spec.on_icon);
  t->cancel = g_cancellable_new();
  GError* err = nullptr;
  t->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!t->bus) {
    // Without a session bus no tray host can show the icon: the window, the shortcut and
    // the menus keep working, and closing the window minimises it.
    eprintln("[tovrand:tray] stage=bus status=error err={}", err ? err->message : "no session bus");
    if (err) g_error_free(err);
    // The tray is kept without a bus, so later calls with its id still work and its rows can still
    // be read; the menu is built but not served.
    tray_ = std::move(t);
    return set_tray_menu(spec.id, spec.menu);
  }
  t->object_id = g_dbus_connection_register_object(t->bus, kItemPath, item_info()->interfaces[0], &kItemVtable,
                                                   t.get(), nullptr, &err);
  if (!t->object_id) {
    std::string message = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    // Returning destroys the half-built tray, whose destructor releases what was taken so far.
    return failf("the tray item could not be exported: {}", message);
  }
  t->menu_server = dbusmenu_server_new(kMenuPath);
  // Process 4321 asks for org.kde.StatusNotifierItem-4321-1; the process id keeps running programs
  // from clashing.
  t->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", static_cast<long>(getpid()));
  t->host_signal_id = g_dbus_connection_signal_subscribe(t->bus, kWatcherName, kWatcherName, nullptr, kWatcherPath,
                                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_host_signal, t.get(),
                                                         nullptr);
  // The result arrives through the main loop. on_name_acquired then starts the watch on the
  // watcher, and that in turn registers the item.
  t->own_id = g_bus_own_name_on_connection(t->bus, t->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                                           nullptr, t.get(), nullptr);
  // Moving the unique_ptr leaves the Tray at the same address, so the pointers handed to the
  // callbacks above stay valid.
  tray_ = std::move(t);
  return set_tray_menu(spec.id, spec.menu);
}

void GtkShell::note_tray_host(bool connected) {
  // The watcher may report the same state many times; a repeat changes and logs nothing.
  if (connected == tray_connected_) return;
  tray_connected_ = connected;
  // Without a tray host the icon is not shown; the window, the shortcut and the menus
  // keep working, and closing the window minimises it instead of hiding it.
  eprintln("[tovrand:tray] stage=host status={}", connected ? "connected" : "none");
}

void GtkShell::tray_icon_event(const TrayIconEvent& event) {
  // Looks at the tray as it is when the posted event runs, which may be after it has gone.
  if (tray_ && tray_->on_icon) tray_->on_icon(event);
}

bool GtkShell::tray_exists(std::string_view id) const { return tray_ && tray_->id == id; }

// Stores a copy of the menu first, because publish_tray_menu builds from the stored one.
Status GtkShell::set_tray_menu(std::string_view id, const Menu& menu) {
  if (!tray_exists(id)) return failf("no tray icon `{}`", id);
  tray_->items = menu;
  publish_tray_menu();
  return {};
}

void GtkShell::publish_tray_menu() {
  // A new tree replaces the old one whole; the server drops its hold on the old root, so
  // nothing keeps pointing at items of a menu that is gone.
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  std::vector<std::string> rows;
  fill_dbusmenu(this, root, tray_->items.items, &rows);
  if (tray_->menu_server) dbusmenu_server_set_root(tray_->menu_server, root);
  // The old root's reference is dropped after the server has been given the new tree, so the
  // server is not left with a freed root.
  if (tray_->menu_root) g_object_unref(tray_->menu_root);
  tray_->menu_root = root;
  tray_->menu_rows = std::move(rows);
}

std::vector<std::string> GtkShell::tray_menu_rows() const { return tray_ ? tray_->menu_rows : std::vector<std::string>{}; }

std::string GtkShell::tray_bus_name() const { return tray_ ? tray_->bus_name : std::string(); }

// The file is written first: if that fails, the old icon stays in place whole.
Status GtkShell::set_tray_icon(std::string_view id, const TrayImage& image) {
  if (!tray_exists(id)) return failf("no tray icon `{}`", id);
  auto icon = tray_icon_file(image);
  if (!icon) return fail(icon.error());
  tray_->icon_dir = tray_icon_dir_;
  tray_->icon_name = *icon;
  // Gives back the reference pixmap_of returned for the previous image.
  if (tray_->pixmap) g_variant_unref(tray_->pixmap);
  tray_->pixmap = pixmap_of(image.png);
  emit_item_signal(tray_.get(), "NewIcon");
  // The tooltip carries the icon's name and pixmap too, so hosts must read it again as well.
  emit_item_signal(tray_.get(), "NewToolTip");
  return {};
}

Status GtkShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  if (!tray_exists(id)) return failf("no tray icon `{}`", id);
  tray_->tooltip = std::string(tooltip);
  // Without a bus this does nothing, but the new text is stored all the same.
  emit_item_signal(tray_.get(), "NewToolTip");
  return {};
}

std::optional<PhysicalRect> GtkShell::tray_rect(std::string_view) const {
  // The item protocol does not tell where the host shows the icon.
  return std::nullopt;
}

void GtkShell::notify(std::string_view title, std::string_view body) {
#ifdef TOVRAND_HAVE_NOTIFY
  // Set up at the first notification. If libnotify cannot start, the message is dropped and the
  // next call tries again.
  if (!notify_is_initted() && !notify_init("Tovrand")) return;
  // A string_view need not end in NUL, hence the temporary strings, which live until the call
  // returns.
  NotifyNotification* n = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
  GError* err = nullptr;
  if (!notify_notification_show(n, &err)) {
    eprintln("[tovrand:notify] status=error err={}", err ? err->message : "unknown");
    if (err) g_error_free(err);
  }
  // This frees the local object; a notification already shown is in the hands of the notification
  // server.
  g_object_unref(n);
#else
  // Built without libnotify, the message goes to the log instead.
  eprintln("[tovrand:notify] {}: {}", title, body);
#endif
}

}  // namespace tovrand
