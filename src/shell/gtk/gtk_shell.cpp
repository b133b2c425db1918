#include "shell/gtk/gtk_shell.hpp"

#include <filesystem>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cmath>

#include "config/embedded_files.hpp"
#include "shell/autostart.hpp"
#include "shell/bridge.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"
#include "util/random.hpp"

namespace tovrand {

namespace {

// The page learns its launch key, and links that must leave the app go to the opener:
// a primary click (no Meta/Alt, not already handled) on an http(s)/mailto/tel link with
// target "_blank", or any such link clicked with Ctrl or Shift.
constexpr const char* kPageBootstrap = R"JS(
(function(){
  Object.defineProperty(window, "__TOVRAND_IPC__", {value: Object.freeze({key: %KEY%}), writable: false});
  document.addEventListener("click", function(e){
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (_) { return; }
    if (["http:","https:","mailto:","tel:"].indexOf(url.protocol) < 0) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    window.webkit.messageHandlers.tovrand.postMessage(JSON.stringify(
      {key: window.__TOVRAND_IPC__.key, cmd: "plugin:opener|open_url", args: {url: url.href}}));
  });
})();
)JS";

std::string page_path_of(const char* uri) {
  // "app://localhost/index.html?x" -> "/index.html"
  std::string_view u(uri ? uri : "");
  auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  auto path_start = u.find('/', scheme_end + 3);
  std::string path = path_start == std::string_view::npos ? "/" : std::string(u.substr(path_start));
  auto q = path.find_first_of("?#");
  if (q != std::string::npos) path.resize(q);
  if (path == "/" || path.empty()) path = "/index.html";
  return path;
}

}  // namespace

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
  bool dragging = false;
  bool dropping = false;
};

struct GtkShell::Tray {
  std::string id;
  std::string icon_dir;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  MenuEventHandler on_menu;
  TrayIconEventHandler on_icon;
};

struct GtkShell::ShortcutBinding {
  GtkShell* shell = nullptr;
  Shortcut shortcut;
  std::string accel;
  ShortcutHandler handler;
};

namespace {

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

void on_app_scheme(WebKitURISchemeRequest* req, gpointer user_data) {
  auto* shell = static_cast<GtkShell*>(user_data);
  std::string path = page_path_of(webkit_uri_scheme_request_get_uri(req));
  auto bytes = config::fetch_embedded(path);
  if (!bytes) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  GBytes* b = g_bytes_new_static(bytes->data(), bytes->size());
  GInputStream* st = g_memory_input_stream_new_from_bytes(b);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(st, static_cast<gint64>(bytes->size()));
  std::string mime(config::mime_type_for(path));
  webkit_uri_scheme_response_set_content_type(r, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With explicit headers the type must be among them too, or nosniff refuses the script.
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  soup_message_headers_append(h, "Content-Security-Policy", shell->context().csp.c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(r, h);
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
  g_object_unref(st);
  g_bytes_unref(b);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  auto* w = static_cast<GtkShell::Window*>(user_data);
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  const char* uri = webkit_web_view_get_uri(w->view);
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  GtkShell* shell = w->shell;
  auto respond = [shell, pending](bool ok, std::string json) {
    auto envelope = reply_envelope(ok, json);
    shell->post_to_main([pending, envelope = std::move(envelope)] {
      JSCValue* rv = jsc_value_new_string(pending->js, envelope.c_str());
      webkit_script_message_reply_return_value(pending->reply, rv);
      g_object_unref(rv);
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->js);
      delete pending;
    });
  };
  bool answered = handle_page_call(w->app, w->label, uri ? uri : "", message, shell->launch_key(), respond);
  if (!answered) {
    // Dropped without an answer: release the reply without resolving it.
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    delete pending;
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user_data) {
  auto* w = static_cast<GtkShell::Window*>(user_data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string u = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && page_origin_allowed(u)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A link with a download attribute on a blob the page made itself: an export to save.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_blob_url(u)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  // Leaving the app (a link, a dropped file, a new window): never inside the web view.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) && opener_url_allowed(u)) (void)w->shell->open_url(u);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Exports (a settings backup, a rules file) are blob downloads made by the page itself;
// they are saved into the user's Downloads folder under a name that does not overwrite
// anything. Any other download is refused: the page never fetches files from elsewhere.
std::string downloads_dir() {
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (d && *d) return d;
  return (std::filesystem::path(g_get_home_dir()) / "Downloads").string();
}

std::string unique_download_path(const std::string& dir, std::string name) {
  // Only the last path element of the page's suggestion, never a hidden or empty name.
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
  if (name.empty()) name = "download";
  std::filesystem::path base(name);
  std::string stem = base.stem().string(), ext = base.extension().string();
  std::filesystem::path candidate = std::filesystem::path(dir) / name;
  for (int i = 1; std::filesystem::exists(candidate) && i < 10000; ++i)
    candidate = std::filesystem::path(dir) / fmt::format("{} ({}){}", stem, i, ext);
  return candidate.string();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::string dir = downloads_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string path = unique_download_path(dir, suggested ? suggested : "");
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri ? uri : path.c_str());
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* req = webkit_download_get_request(download);
  std::string uri = req ? webkit_uri_request_get_uri(req) : "";
  if (!is_page_blob_url(uri) && !uri.starts_with("data:")) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* w = static_cast<GtkShell::Window*>(user_data);
  w->shell->request_close(w->label);
  return TRUE;  // the window is never destroyed by its close button
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* w = static_cast<GtkShell::Window*>(user_data);
  w->shell->window_configured(w);
  return FALSE;
}

// ---- Shortcuts and accelerators --------------------------------------------------------

GdkModifierType gdk_modifiers(std::uint32_t mods) {
  unsigned m = 0;
  if (mods & kModCtrl) m |= GDK_CONTROL_MASK;
  if (mods & kModShift) m |= GDK_SHIFT_MASK;
  if (mods & kModAlt) m |= GDK_MOD1_MASK;
  if (mods & kModSuper) m |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(m);
}

guint gdk_key(const Shortcut& s) {
  std::string name = s.key;
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return gdk_keyval_from_name(name.c_str());
}

// "<Ctrl><Super>p": the form keybinder and GTK accelerators read.
std::string accelerator_string(const Shortcut& s) {
  std::string out;
  if (s.modifiers & kModCtrl) out += "<Ctrl>";
  if (s.modifiers & kModShift) out += "<Shift>";
  if (s.modifiers & kModAlt) out += "<Alt>";
  if (s.modifiers & kModSuper) out += "<Super>";
  std::string key = s.key;
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') key[0] = static_cast<char>(key[0] - 'A' + 'a');
  return out + key;
}

void on_keybinding(const char*, void* user_data) {
  auto* b = static_cast<GtkShell::ShortcutBinding*>(user_data);
  // The grab reports presses only.
  if (b->handler) b->handler(b->shortcut, ShortcutState::Pressed);
}

// ---- Menus -------------------------------------------------------------------------------

struct MenuActivation {
  GtkShell* shell;
  bool tray;
  std::string id;
  WebKitWebView* view;  // predefined editing items act on it
  PredefinedItem predefined;
};

void free_activation(gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); }

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<MenuActivation*>(data);
  if (a->predefined != PredefinedItem::None) {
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
  bool tray = a->tray;
  std::string id = a->id;
  shell->post_to_main([shell, tray, id] { shell->menu_item_activated(tray, id); });
}

void fill_menu(GtkShell* shell, GtkMenuShell* menu, const std::vector<MenuItem>& items, bool tray,
               GtkAccelGroup* accel, WebKitWebView* view) {
  for (auto& item : items) {
    GtkWidget* w = nullptr;
    switch (item.kind) {
      case MenuItemKind::Separator: w = gtk_separator_menu_item_new(); break;
      case MenuItemKind::Check:
        w = gtk_check_menu_item_new_with_label(item.text.c_str());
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

// ---- Drag and drop onto the page ------------------------------------------------------------

Json drag_position(GtkShell::Window* w, gint x, gint y) {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
  return Json{{"x", x * scale}, {"y", y * scale}};
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer user_data) {
  auto* w = static_cast<GtkShell::Window*>(user_data);
  if (!w->dragging) {
    w->dragging = true;
    w->dropping = false;
    w->shell->emit_to_window(w->label, "webview:drag-enter",
                             dump_json(Json{{"paths", Json::array()}, {"position", drag_position(w, x, y)}}));
  } else {
    w->shell->emit_to_window(w->label, "webview:drag-over", dump_json(Json{{"position", drag_position(w, x, y)}}));
  }
  return FALSE;  // the web view goes on with its own handling
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user_data) {
  auto* w = static_cast<GtkShell::Window*>(user_data);
  // GTK sends a leave before a drop too; the drop follows with the paths.
  if (w->dragging) w->shell->emit_to_window(w->label, "webview:drag-leave", "null");
  w->dragging = false;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user_data) {
  static_cast<GtkShell::Window*>(user_data)->dropping = true;
  return FALSE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                           gpointer user_data) {
  auto* w = static_cast<GtkShell::Window*>(user_data);
  if (!w->dropping) return;
  w->dropping = false;
  w->dragging = false;
  Json paths = Json::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u)
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(std::string(file));
        g_free(file);
      }
    g_strfreev(uris);
  }
  w->shell->emit_to_window(w->label, "webview:drag-drop",
                           dump_json(Json{{"paths", paths}, {"position", drag_position(w, x, y)}}));
}

// ---- Tray ----------------------------------------------------------------------------------

void on_tray_connection(AppIndicator*, gboolean connected, gpointer user_data) {
  static_cast<GtkShell*>(user_data)->note_tray_host(connected);
}

}  // namespace

GtkShell::GtkShell(config::AppContext ctx, CredentialStore* store) : ctx_(std::move(ctx)), store_(store) {
  launch_key_ = random_hex(16);
}

GtkShell::~GtkShell() = default;

Status GtkShell::init() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  main_thread_ = static_cast<unsigned long>(pthread_self());
  auto dir = app_data_dir();
  WebKitWebsiteDataManager* mgr = nullptr;
  if (dir) {
    auto data = (*dir / "webview").string();
    auto cache = (*dir / "webview-cache").string();
    mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                          nullptr);
  } else {
    mgr = webkit_website_data_manager_new(nullptr);
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(mgr);
  g_object_unref(mgr);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), on_app_scheme, this, nullptr);
  g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), this);
  auto* sm = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kAppScheme).c_str());
  keybinder_init();
  watch_resume();
  return {};
}

Status GtkShell::create_window(const WindowSpec& spec) { return create_window(app_, spec); }

Status GtkShell::create_window(const AppHandle& app, const WindowSpec& o) {
  if (windows_.find(o.label) != windows_.end()) return failf("a window with the label `{}` already exists", o.label);
  if (!app_.shell) app_ = app;
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->app = app;
  w->spec = o;
  w->label = o.label;
  w->ucm = webkit_user_content_manager_new();
  if (o.page_bridge) {
    std::string boot = kPageBootstrap;
    boot.replace(boot.find("%KEY%"), 5, dump_json(Json(launch_key_)));
    const char* allow[] = {"app://*/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(w->ucm, "script-message-with-reply-received::tovrand", G_CALLBACK(on_script_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "tovrand", nullptr);
  }

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->ucm, nullptr));
  WebKitSettings* ws = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(ws, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(ws, FALSE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  if (o.page_bridge) {
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w.get());
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w.get());
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w.get());
  }

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(o.width), static_cast<int>(o.height));
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry geo{};
    geo.min_width = static_cast<int>(o.min_width);
    geo.min_height = static_cast<int>(o.min_height);
    gtk_window_set_geometry_hints(win, nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(win, o.decorated);
  gtk_window_set_resizable(win, o.resizable);
  // A window that cannot be resized takes its content's size, not the default size.
  if (!o.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(o.width), static_cast<int>(o.height));
  gtk_window_set_skip_taskbar_hint(win, o.skip_taskbar);
  gtk_window_set_keep_above(win, o.always_on_top);
  if (!o.focused) {
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_set_accept_focus(win, FALSE);
    gtk_widget_set_can_focus(GTK_WIDGET(w->view), FALSE);
  }
  if (o.x && o.y) gtk_window_move(win, static_cast<int>(std::lround(*o.x)), static_cast<int>(std::lround(*o.y)));
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
  std::string url = std::string(kAppOrigin) + o.page_path;
  webkit_web_view_load_uri(w->view, url.c_str());
  auto& ref = *w;
  windows_.emplace(o.label, std::move(w));
  if (o.app_menu && app_menu_) attach_app_menu(ref);
  gtk_widget_show_all(ref.box);
  if (o.visible) gtk_widget_show(ref.window);
  return {};
}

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

void GtkShell::destroy_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  auto w = std::move(it->second);
  windows_.erase(it);
  g_signal_handlers_disconnect_by_data(w->window, w.get());
  g_signal_handlers_disconnect_by_data(w->view, w.get());
  if (w->ucm) g_signal_handlers_disconnect_by_data(w->ucm, w.get());
  gtk_widget_destroy(w->window);
}

GtkWidget* GtkShell::native_window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->window;
}

WebKitWebView* GtkShell::web_view(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

int GtkShell::run_loop() {
  gtk_main();
  return exit_code_;
}

void GtkShell::set_resume_handler(std::function<void()> fn) { on_resume_ = std::move(fn); }

int GtkShell::drain_queue(void* self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(self->q_mu_);
    batch.swap(self->queue_);
    self->drain_scheduled_ = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

void GtkShell::post_to_main(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lk(q_mu_);
    queue_.push_back(std::move(fn));
    if (!drain_scheduled_) {
      drain_scheduled_ = true;
      schedule = true;
    }
  }
  // One FIFO queue drained by one idle source keeps the order of every caller.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain_queue, this, nullptr);
}

bool GtkShell::on_main_thread() const { return static_cast<unsigned long>(pthread_self()) == main_thread_; }

void GtkShell::emit_to_pages(std::string name, std::string payload_json) {
  auto script = std::make_shared<std::string>(event_delivery_script(name, payload_json));
  post_to_main([this, script] {
    for (auto& [label, w] : windows_)
      if (w->spec.page_bridge)
        webkit_web_view_evaluate_javascript(w->view, script->c_str(), static_cast<gssize>(script->size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkShell::emit_to_window(std::string_view label, std::string name, std::string payload_json) {
  auto script = std::make_shared<std::string>(event_delivery_script(name, payload_json));
  post_to_main([this, target = std::string(label), script] {
    if (auto* v = web_view(target))
      webkit_web_view_evaluate_javascript(v, script->c_str(), static_cast<gssize>(script->size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  });
}

void GtkShell::show_window(std::string_view label) {
  auto* w = native_window(label);
  if (!w) return;
  gtk_widget_show(w);
  gtk_window_deiconify(GTK_WINDOW(w));
}

void GtkShell::hide_window(std::string_view label) {
  if (auto* w = native_window(label)) gtk_widget_hide(w);
}

void GtkShell::focus_window(std::string_view label) {
  if (auto* w = native_window(label)) gtk_window_present(GTK_WINDOW(w));
}

void GtkShell::set_skip_taskbar(std::string_view label, bool skip) {
  if (auto* w = native_window(label)) gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), skip);
}

std::optional<double> GtkShell::window_scale_factor(std::string_view label) const {
  auto* w = native_window(label);
  if (!w) return std::nullopt;
  return static_cast<double>(gtk_widget_get_scale_factor(w));
}

void GtkShell::set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  int s = gtk_widget_get_scale_factor(it->second->window);
  int lw = std::max(1, static_cast<int>(std::min<std::uint64_t>(width / s, 32767)));
  int lh = std::max(1, static_cast<int>(std::min<std::uint64_t>(height / s, 32767)));
  it->second->requested_size = {static_cast<std::uint32_t>(lw), static_cast<std::uint32_t>(lh)};
  gtk_window_resize(GTK_WINDOW(it->second->window), lw, lh);
}

void GtkShell::set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {
  auto* w = native_window(label);
  if (!w) return;
  int s = gtk_widget_get_scale_factor(w);
  gtk_window_move(GTK_WINDOW(w), x / s, y / s);
}

void GtkShell::center_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  GtkWindow* win = GTK_WINDOW(it->second->window);
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* mon = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(it->second->window)) mon = gdk_display_get_monitor_at_window(display, gw);
  if (!mon) mon = gdk_display_get_primary_monitor(display);
  if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
  if (!mon) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(mon, &area);
  int w = 0, h = 0;
  if (it->second->requested_size) {
    w = static_cast<int>(it->second->requested_size->first);
    h = static_cast<int>(it->second->requested_size->second);
  } else {
    gtk_window_get_size(win, &w, &h);
  }
  gtk_window_move(win, area.x + std::max(0, (area.width - w) / 2), area.y + std::max(0, (area.height - h) / 2));
}

void GtkShell::set_window_event_handler(std::string_view label, WindowEventHandler handler) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second->handler = std::move(handler);
}

void GtkShell::window_configured(Window* w) {
  int s = gtk_widget_get_scale_factor(w->window);
  int lw = 0, lh = 0, lx = 0, ly = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &lw, &lh);
  gtk_window_get_position(GTK_WINDOW(w->window), &lx, &ly);
  std::pair<std::uint32_t, std::uint32_t> size{static_cast<std::uint32_t>(std::max(0, lw * s)),
                                               static_cast<std::uint32_t>(std::max(0, lh * s))};
  std::pair<std::int32_t, std::int32_t> pos{lx * s, ly * s};
  std::vector<WindowEvent> events;
  if (w->last_size != size) {
    w->last_size = size;
    WindowEvent e;
    e.kind = WindowEvent::Kind::Resized;
    e.width = size.first;
    e.height = size.second;
    events.push_back(e);
    if (w->spec.page_bridge)
      emit_to_window(w->label, "window:resized", dump_json(Json{{"width", size.first}, {"height", size.second}}));
  }
  if (w->last_position != pos) {
    w->last_position = pos;
    WindowEvent e;
    e.kind = WindowEvent::Kind::Moved;
    e.x = pos.first;
    e.y = pos.second;
    events.push_back(e);
  }
  if (w->handler)
    for (auto& e : events) w->handler(e);
}

void GtkShell::request_close(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  if (it->second->handler) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::CloseRequested;
    auto handler = it->second->handler;
    handler(e);
    return;
  }
  // Closing never ends the process: the window hides (quit is explicit).
  hide_window(label);
}

void GtkShell::close_window(std::string_view label) { destroy_window(label); }

bool GtkShell::window_exists(std::string_view label) const { return native_window(label) != nullptr; }

std::vector<MonitorInfo> GtkShell::monitors() const {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int s = gdk_monitor_get_scale_factor(m);
    out.push_back(MonitorInfo{g.x * s, g.y * s, static_cast<std::uint32_t>(g.width * s),
                              static_cast<std::uint32_t>(g.height * s), static_cast<double>(s)});
  }
  return out;
}

std::optional<MonitorInfo> GtkShell::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m) return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int s = gdk_monitor_get_scale_factor(m);
  return MonitorInfo{g.x * s, g.y * s, static_cast<std::uint32_t>(g.width * s), static_cast<std::uint32_t>(g.height * s),
                     static_cast<double>(s)};
}

Status GtkShell::open_url(std::string_view url) {
  if (!opener_url_allowed(url)) return failf("Not allowed to open url {}", url);
  GError* err = nullptr;
  std::string u(url);
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "failed to open url";
    if (err) g_error_free(err);
    return fail(msg);
  }
  return {};
}

// ---- Tray ----------------------------------------------------------------------------------

Result<std::string> GtkShell::tray_icon_file(const TrayImage& image) {
  // The indicator names its icon by file: each image is written into a folder of the
  // user's cache, or of the temporary folder when the cache cannot be written.
  std::string name = "tovrand-tray-" + image.name;
  std::string first_error;
  for (const auto& dir : {std::filesystem::path(g_get_user_cache_dir()) / config::kAppIdentifier / "tray",
                          std::filesystem::path(g_get_tmp_dir()) / fmt::format("{}-tray-{}", config::kAppIdentifier,
                                                                               static_cast<unsigned>(getuid()))}) {
    auto written = write_file_atomic(dir / (name + ".png"), image.png);
    if (written) {
      if (tray_ && tray_->icon_dir != dir.string()) {
        tray_->icon_dir = dir.string();
        app_indicator_set_icon_theme_path(tray_->indicator, tray_->icon_dir.c_str());
      }
      tray_icon_dir_ = dir.string();
      return name;
    }
    if (first_error.empty()) first_error = written.error();
  }
  return fail(first_error);
}

Status GtkShell::create_tray(TraySpec spec) {
  if (tray_) return failf("a tray icon with the id `{}` already exists", spec.id);
  auto icon = tray_icon_file(spec.image);
  if (!icon) return fail(icon.error());
  auto dir = tray_icon_dir_;
  auto t = std::make_unique<Tray>();
  t->icon_dir = dir;
  t->id = spec.id;
  t->on_menu = std::move(spec.on_menu);
  t->on_icon = std::move(spec.on_icon);
  std::string indicator_id = std::string(config::kAppIdentifier) + "-" + spec.id;
  t->indicator = app_indicator_new_with_path(indicator_id.c_str(), icon->c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (!t->indicator) return fail("the tray indicator could not be created");
  g_signal_connect(t->indicator, "connection-changed", G_CALLBACK(on_tray_connection), this);
  app_indicator_set_title(t->indicator, spec.tooltip.c_str());
  app_indicator_set_icon_full(t->indicator, icon->c_str(), spec.tooltip.c_str());
  app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray_ = std::move(t);
  return set_tray_menu(spec.id, spec.menu);
}

void GtkShell::note_tray_host(bool connected) {
  if (connected == tray_connected_) return;
  tray_connected_ = connected;
  // Without a tray host the icon is not shown; the window, the shortcut and the menus
  // keep working.
  eprintln("[tovrand:tray] stage=host status={}", connected ? "connected" : "none");
}

bool GtkShell::tray_exists(std::string_view id) const { return tray_ && tray_->id == id; }

Status GtkShell::set_tray_menu(std::string_view id, const Menu& menu) {
  if (!tray_exists(id)) return failf("no tray icon `{}`", id);
  GtkWidget* m = gtk_menu_new();
  fill_menu(this, GTK_MENU_SHELL(m), menu.items, true, nullptr, nullptr);
  gtk_widget_show_all(m);
  app_indicator_set_menu(tray_->indicator, GTK_MENU(m));
  // The indicator has no left-click signal of its own; a middle click opens the window.
  GList* children = gtk_container_get_children(GTK_CONTAINER(m));
  int index = 0;
  for (GList* l = children; l; l = l->next, ++index)
    if (static_cast<std::size_t>(index) < menu.items.size() && menu.items[index].id == "show")
      app_indicator_set_secondary_activate_target(tray_->indicator, GTK_WIDGET(l->data));
  g_list_free(children);
  tray_->menu = m;
  return {};
}

Status GtkShell::set_tray_icon(std::string_view id, const TrayImage& image) {
  if (!tray_exists(id)) return failf("no tray icon `{}`", id);
  auto icon = tray_icon_file(image);
  if (!icon) return fail(icon.error());
  app_indicator_set_icon_full(tray_->indicator, icon->c_str(), app_indicator_get_title(tray_->indicator));
  return {};
}

Status GtkShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  if (!tray_exists(id)) return failf("no tray icon `{}`", id);
  app_indicator_set_title(tray_->indicator, std::string(tooltip).c_str());
  return {};
}

std::optional<PhysicalRect> GtkShell::tray_rect(std::string_view) const {
  // The indicator protocol does not tell where the host shows the icon.
  return std::nullopt;
}

void GtkShell::menu_item_activated(bool tray, const std::string& id) {
  if (tray) {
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

// ---- Start at login, shortcut, power -------------------------------------------------------

Result<bool> GtkShell::autostart_is_enabled() {
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  return XdgAutostart(*exe).is_enabled();
}

Status GtkShell::autostart_enable() {
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  return XdgAutostart(*exe).enable();
}

Status GtkShell::autostart_disable() {
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  return XdgAutostart(*exe).disable();
}

Status GtkShell::register_global_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  auto b = std::make_unique<ShortcutBinding>();
  b->shell = this;
  b->shortcut = shortcut;
  b->accel = accelerator_string(shortcut);
  b->handler = std::move(handler);
  if (!keybinder_bind(b->accel.c_str(), on_keybinding, b.get()))
    return failf("the key combination {} could not be grabbed (another application may hold it)", b->accel);
  shortcuts_.push_back(std::move(b));
  return {};
}

Status GtkShell::set_power_throttling(const PowerThrottlingState&) {
  // Linux has no per-process execution-speed throttling to switch off.
  return {};
}

void GtkShell::exit(int code) {
  exit_code_ = code;
  post_to_main([] { gtk_main_quit(); });
}

CredentialStore& GtkShell::credentials() { return *store_; }

void GtkShell::watch_resume() {
  // logind announces sleep and resume with PrepareForSleep(bool) on the system bus.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return;
  }
  g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
        gboolean going_to_sleep = TRUE;
        g_variant_get(params, "(b)", &going_to_sleep);
        auto* shell = static_cast<GtkShell*>(self);
        if (!going_to_sleep && shell->on_resume_) shell->on_resume_();
      },
      this, nullptr);
}

}  // namespace tovrand
