// Windows: each a GtkWindow holding one web view on the app scheme, with its geometry
// events, close requests and the monitors they are placed on.
#include "shell/gtk/gtk_internal.hpp"

#include <cmath>

#include "config/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/web_footprint.hpp"

namespace tovrand {

namespace {

// user_data is the bare Window pointer held by the shell's windows_ map. destroy_window
// disconnects this handler before it frees that Window, and that order keeps the pointer valid
// here.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* w = static_cast<GtkShell::Window*>(user_data);
  w->shell->request_close(w->label);
  return TRUE;  // the window is never destroyed by its close button
}

// GTK sends this for moves and resizes alike, often without a real change, so window_configured
// compares against the last known values. Returning FALSE lets the event go on to GTK's own
// handling.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* w = static_cast<GtkShell::Window*>(user_data);
  w->shell->window_configured(w);
  return FALSE;
}

// The default window icon of the configuration (16 x 16 RGBA), shown in the title bar,
// the task switcher and the taskbar.
void apply_window_icon(GtkWindow* win) {
  const auto& px = config::window_icon_rgba();
  constexpr int kSide = 16;
  // The pixbuf below reads exactly 16 * 16 * 4 = 1024 bytes. An array of another length leaves the
  // window without this icon instead of being read past its end.
  if (px.size() != static_cast<std::size_t>(kSide * kSide * 4)) return;
  // The pixels are not copied: the array has to outlive the icon. The pixbuf holds its own
  // reference to the bytes and the window its own to the pixbuf, so both local references are
  // dropped here.
  GBytes* bytes = g_bytes_new_static(px.data(), px.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kSide, kSide, kSide * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(win, icon);
  g_object_unref(icon);
}

}  // namespace

// Uses the handle that the first call of the two-argument overload stored in app_.
Status GtkShell::create_window(const WindowSpec& spec) { return create_window(app_, spec); }

// Builds the window completely, starts loading its page and only then files it under its label. A
// duplicate label is refused before anything is created. Sizes and positions in the spec go to GTK
// unscaled, in logical pixels, unlike those given to set_window_size and set_window_position.
Status GtkShell::create_window(const AppHandle& app, const WindowSpec& o) {
  if (windows_.find(o.label) != windows_.end()) return failf("a window with the label `{}` already exists", o.label);
  if (!app_.shell) app_ = app;
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->app = app;
  w->spec = o;
  w->label = o.label;
  w->ucm = webkit_user_content_manager_new();
  if (o.page_bridge) gtk_detail::install_page_bridge(*w, launch_key_);

  // Both properties can be set only at construction, so the content manager has to exist before
  // the view does.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->ucm, nullptr));
  WebKitSettings* ws = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(ws, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(ws, FALSE);
  gtk_detail::apply_view_footprint(ws, gpu_compositing_);
  gtk_detail::connect_navigation_policy(*w);
  if (o.page_bridge) gtk_detail::connect_drag_and_drop(*w);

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
  apply_window_icon(win);
  // Three separate steps: no focus when the window is mapped, none accepted from the window
  // manager later, and none for the view inside.
  if (!o.focused) {
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_set_accept_focus(win, FALSE);
    gtk_widget_set_can_focus(GTK_WIDGET(w->view), FALSE);
  }
  // A position counts only when both coordinates are given; with one alone the placement is left
  // to the window manager.
  if (o.x && o.y) gtk_window_move(win, static_cast<int>(std::lround(*o.x)), static_cast<int>(std::lround(*o.y)));
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  // Packed from the end and expanding, so a widget packed from the start of the box later lands
  // above the page.
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
  std::string url = std::string(kAppOrigin) + o.page_path;
  webkit_web_view_load_uri(w->view, url.c_str());
  // The map takes over the unique_ptr, but the Window itself stays at the same address. This
  // reference and the pointers given to the signal handlers therefore remain valid after the move.
  auto& ref = *w;
  windows_.emplace(o.label, std::move(w));
  if (o.app_menu && app_menu_) attach_app_menu(ref);
  // The content is shown even for a window that starts hidden, because show_window later shows
  // only the toplevel.
  gtk_widget_show_all(ref.box);
  if (o.visible) gtk_widget_show(ref.window);
  return {};
}

// The entry leaves the map first, so a lookup by label during the teardown no longer finds it. The
// handlers carrying the Window pointer are disconnected before the widget is destroyed, and the
// Window is freed last, when w goes out of scope.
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

void GtkShell::show_window(std::string_view label) {
  auto* w = native_window(label);
  if (!w) return;
  // Showing alone does not bring back a minimized window, hence the second call.
  gtk_widget_show(w);
  gtk_window_deiconify(GTK_WINDOW(w));
}

void GtkShell::hide_window(std::string_view label) {
  if (auto* w = native_window(label)) gtk_widget_hide(w);
}

void GtkShell::minimize_window(std::string_view label) {
  if (auto* w = native_window(label)) gtk_window_iconify(GTK_WINDOW(w));
}

void GtkShell::focus_window(std::string_view label) {
  if (auto* w = native_window(label)) gtk_window_present(GTK_WINDOW(w));
}

void GtkShell::set_skip_taskbar(std::string_view label, bool skip) {
  if (auto* w = native_window(label)) gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), skip);
}

// GTK's widget scale is a whole number, so this gives 1.0 or 2.0 but no fraction such as 1.5.
std::optional<double> GtkShell::window_scale_factor(std::string_view label) const {
  auto* w = native_window(label);
  if (!w) return std::nullopt;
  return static_cast<double>(gtk_widget_get_scale_factor(w));
}

// Takes physical pixels and hands GTK logical ones: 801 x 600 at scale 2 becomes 400 x 300. The
// result is kept within 1 to 32767, since GTK refuses a size of zero; a width of 1 at scale 2
// divides to 0 and is raised to 1.
void GtkShell::set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  int s = gtk_widget_get_scale_factor(it->second->window);
  int lw = std::max(1, static_cast<int>(std::min<std::uint64_t>(width / s, 32767)));
  int lh = std::max(1, static_cast<int>(std::min<std::uint64_t>(height / s, 32767)));
  // Kept for center_window, which may run before the resize has taken effect.
  it->second->requested_size = {static_cast<std::uint32_t>(lw), static_cast<std::uint32_t>(lh)};
  gtk_window_resize(GTK_WINDOW(it->second->window), lw, lh);
}

void GtkShell::set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {
  auto* w = native_window(label);
  if (!w) return;
  int s = gtk_widget_get_scale_factor(w);
  // Physical to logical pixels; the division drops the fraction towards zero, so -15 at scale 2
  // becomes -7.
  gtk_window_move(GTK_WINDOW(w), x / s, y / s);
}

void GtkShell::center_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  GtkWindow* win = GTK_WINDOW(it->second->window);
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* mon = nullptr;
  // A window that has not been realized has no GdkWindow yet. The primary monitor stands in for
  // it, then the first one; with no monitor at all the window stays where it is.
  if (GdkWindow* gw = gtk_widget_get_window(it->second->window)) mon = gdk_display_get_monitor_at_window(display, gw);
  if (!mon) mon = gdk_display_get_primary_monitor(display);
  if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
  if (!mon) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(mon, &area);
  int w = 0, h = 0;
  // GTK may still report the old size just after a resize, so the requested one goes first.
  if (it->second->requested_size) {
    w = static_cast<int>(it->second->requested_size->first);
    h = static_cast<int>(it->second->requested_size->second);
  } else {
    gtk_window_get_size(win, &w, &h);
  }
  // An 800 x 600 window in a 1920 x 1040 work area starting at 0,40 goes to 560,260. One larger
  // than the area is put at its top left corner, so its title bar stays in reach.
  gtk_window_move(win, area.x + std::max(0, (area.width - w) / 2), area.y + std::max(0, (area.height - h) / 2));
}

void GtkShell::set_window_event_handler(std::string_view label, WindowEventHandler handler) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second->handler = std::move(handler);
}

// Turns GTK's logical geometry into physical pixels (400 x 300 at scale 2 is reported as 800 x
// 600) and reports only what differs from the last call. A resize comes before a move when both
// changed. The page hears of resizes alone, and only if it has the bridge.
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
  // Called after both last values are stored, so a configure event caused by the handler is
  // compared with the current geometry.
  if (w->handler)
    for (auto& e : events) w->handler(e);
}

// With a handler set, the decision is the handler's alone: the window is neither hidden nor
// destroyed here.
void GtkShell::request_close(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  if (it->second->handler) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::CloseRequested;
    // Called through a copy, because the handler may close this window and so free the Window that
    // holds the original.
    auto handler = it->second->handler;
    handler(e);
    return;
  }
  // Closing never ends the process: the window hides (quit is explicit).
  hide_window(label);
}

void GtkShell::close_window(std::string_view label) { destroy_window(label); }

// A hidden window still exists; only destroy_window takes it out of the map.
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
    // GDK gives logical geometry, and each monitor is multiplied by its own scale: one at x 1920
    // with scale 2 is reported at x 3840.
    out.push_back(MonitorInfo{g.x * s, g.y * s, static_cast<std::uint32_t>(g.width * s),
                              static_cast<std::uint32_t>(g.height * s), static_cast<double>(s)});
  }
  return out;
}

std::optional<MonitorInfo> GtkShell::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  // Some displays name no primary monitor. The result is then empty, without the fallback to the
  // first monitor that center_window has.
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m) return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int s = gdk_monitor_get_scale_factor(m);
  return MonitorInfo{g.x * s, g.y * s, static_cast<std::uint32_t>(g.width * s), static_cast<std::uint32_t>(g.height * s),
                     static_cast<double>(s)};
}

}  // namespace tovrand
