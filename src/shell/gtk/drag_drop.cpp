// Files dragged onto a page: "webview:drag-enter", "-over", "-leave" and "-drop" with the
// dropped files' paths, sent to that window only (WebKitGTK gives pages no file paths).
#include "shell/gtk/gtk_internal.hpp"

namespace tovrand {

namespace {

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

}  // namespace

void gtk_detail::connect_drag_and_drop(GtkShell::Window& w) {
  g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(w.view, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
}

}  // namespace tovrand
