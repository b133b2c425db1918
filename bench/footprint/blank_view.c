// The floor of any program whose window is a web page: one GTK window holding one WebKit web
// view that shows a small static page, with the same web-view settings the program uses
// without a GPU (WebKit paints, no DMA-BUF renderer, no WebGL, no page cache, the document
// viewer's cache model). The footprint script starts it beside the program and Geary, so the
// part of the program's memory that is WebKit's own before any page shows in the same run.
//
// Usage: blank_view   (ends with its window)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><body style='margin:0;font:15px sans-serif'>"
    "<div style='display:flex;flex-wrap:wrap'>"
    "<div style='width:220px;height:120px;background:#1f6feb'></div>"
    "<div style='width:220px;height:120px;background:#d1242f'></div>"
    "<div style='width:220px;height:120px;background:#1a7f37'></div>"
    "<div style='width:220px;height:120px;background:#9a6700'></div>"
    "<div style='width:220px;height:120px;background:#8250df'></div>"
    "</div><h1>A page</h1><p>Some text in a paragraph, drawn with antialiasing.</p>"
    "</body></html>";

int main(int argc, char** argv) {
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 750);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, kPage, NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
