// Files dragged onto a page: "webview:drag-enter", "-over", "-leave" and "-drop" with the
// dropped files' paths, sent to that window only (WebKitGTK gives pages no file paths).
//
// The web view asks the drag source for its data as soon as the pointer enters, and not
// again on the drop, so the file list of that early answer is kept for the drag and sent
// with the drop. A drop that comes before any answer asks for the list itself and is sent
// when it arrives.
#include "shell/gtk/gtk_internal.hpp"

namespace tovrand {

namespace {

struct DragState {
  GtkShell::Window* w = nullptr;
  GdkDragContext* context = nullptr;  // the drag over the view; compared, never used
  std::optional<Json> paths;          // from the drag's URI list, once it came
  bool awaiting_paths = false;        // dropped before the URI list came
  Json drop_position;
};

constexpr const char* kStateKey = "tovrand-drag-state";

Json drag_position(GtkShell::Window* w, gint x, gint y) {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
  return Json{{"x", x * scale}, {"y", y * scale}};
}

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// The local files of a URI list; other URIs (web links) have no path and are left out.
Json local_paths(gchar** uris) {
  Json paths = Json::array();
  for (gchar** u = uris; *u; ++u)
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.push_back(std::string(file));
      g_free(file);
    }
  return paths;
}

void forget_drag(DragState* s) {
  s->context = nullptr;
  s->paths.reset();
  s->awaiting_paths = false;
}

void send_drop(DragState* s, Json paths) {
  GtkShell::Window* w = s->w;
  Json position = std::move(s->drop_position);
  forget_drag(s);
  w->shell->emit_to_window(w->label, "webview:drag-drop",
                           dump_json(Json{{"paths", std::move(paths)}, {"position", std::move(position)}}));
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer user_data) {
  auto* s = static_cast<DragState*>(user_data);
  if (s->context != context) {
    forget_drag(s);
    s->context = context;
    s->w->shell->emit_to_window(s->w->label, "webview:drag-enter",
                                dump_json(Json{{"paths", Json::array()}, {"position", drag_position(s->w, x, y)}}));
  } else {
    s->w->shell->emit_to_window(s->w->label, "webview:drag-over",
                                dump_json(Json{{"position", drag_position(s->w, x, y)}}));
  }
  return FALSE;  // the web view goes on with its own handling
}

// GTK sends a leave right before every drop, from the drop's own event; only a leave that
// is not part of a drop ends the drag for the page.
bool leaving_for_a_drop() {
  GdkEvent* current = gtk_get_current_event();
  bool drop = current && current->type == GDK_DROP_START;
  if (current) gdk_event_free(current);
  return drop;
}

void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer user_data) {
  auto* s = static_cast<DragState*>(user_data);
  if (s->context != context || leaving_for_a_drop()) return;
  forget_drag(s);
  s->w->shell->emit_to_window(s->w->label, "webview:drag-leave", "null");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer user_data) {
  auto* s = static_cast<DragState*>(user_data);
  s->context = context;
  s->drop_position = drag_position(s->w, x, y);
  if (s->paths) {
    send_drop(s, std::move(*s->paths));
  } else if (g_list_find(gdk_drag_context_list_targets(context), uri_list_atom())) {
    s->awaiting_paths = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else {
    // Nothing with a file list, such as a message dragged out of a mail application.
    send_drop(s, Json::array());
  }
  return FALSE;  // the web view finishes the drop
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user_data) {
  auto* s = static_cast<DragState*>(user_data);
  // The web view also asks for text and markup; only the URI list names files.
  if (s->context != context || gtk_selection_data_get_target(data) != uri_list_atom()) return;
  // A source that could not answer yet is asked again on the drop.
  if (gtk_selection_data_get_length(data) < 0 && !s->awaiting_paths) return;
  Json paths = Json::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    paths = local_paths(uris);
    g_strfreev(uris);
  }
  if (s->awaiting_paths)
    send_drop(s, std::move(paths));
  else
    s->paths = std::move(paths);
}

}  // namespace

void gtk_detail::connect_drag_and_drop(GtkShell::Window& w) {
  auto* s = new DragState{};
  s->w = &w;
  g_object_set_data_full(G_OBJECT(w.view), kStateKey, s, [](gpointer p) { delete static_cast<DragState*>(p); });
  g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), s);
  g_signal_connect(w.view, "drag-leave", G_CALLBACK(on_drag_leave), s);
  g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), s);
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data_received), s);
}

}  // namespace tovrand
