// Page serving: the embedded files on the app scheme, and what the web view may navigate to.
#include "shell/gtk/gtk_internal.hpp"

#include "config/embedded_files.hpp"
#include "shell/bridge.hpp"

namespace tovrand {

namespace {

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

// A page path (no extension, or ".html") that the embedded files lack. A navigation there
// gets the app's own page instead of a blank window whose bridge never answers.
bool is_missing_page(const std::string& path) {
  auto name = path.substr(path.find_last_of('/') + 1);
  auto dot = name.find_last_of('.');
  return dot == std::string::npos || name.substr(dot) == ".html";
}

void on_app_scheme(WebKitURISchemeRequest* req, gpointer user_data) {
  auto* shell = static_cast<GtkShell*>(user_data);
  std::string path = page_path_of(webkit_uri_scheme_request_get_uri(req));
  auto bytes = config::fetch_embedded(path);
  if (!bytes && is_missing_page(path)) {
    path = "/index.html";
    bytes = config::fetch_embedded(path);
  }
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

}  // namespace

namespace gtk_detail {

void register_app_scheme(GtkShell* shell, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), on_app_scheme, shell, nullptr);
  auto* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kAppScheme).c_str());
}

void connect_navigation_policy(GtkShell::Window& w) {
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), &w);
}

}  // namespace gtk_detail

}  // namespace tovrand
