#include "shell/gtk/gtk_shell.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include "config/embedded_files.hpp"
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
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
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
  // Leaving the app (a link, a dropped file, a new window): never inside the web view.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) && opener_url_allowed(u)) (void)w->shell->open_url(u);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user_data);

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
  auto* sm = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kAppScheme).c_str());
  watch_resume();
  return {};
}

Status GtkShell::create_window(const AppHandle& app, const GtkWindowOptions& o) {
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->app = app;
  w->label = o.label;
  w->ucm = webkit_user_content_manager_new();
  std::string boot = kPageBootstrap;
  boot.replace(boot.find("%KEY%"), 5, dump_json(Json(launch_key_)));
  const char* allow[] = {"app://*/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(w->ucm, "script-message-with-reply-received::tovrand", G_CALLBACK(on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "tovrand", nullptr);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->ucm, nullptr));
  WebKitSettings* ws = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(ws, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(ws, FALSE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), o.width, o.height);
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry geo{};
    geo.min_width = o.min_width;
    geo.min_height = o.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(w->window), o.decorated);
  gtk_window_set_resizable(GTK_WINDOW(w->window), o.resizable);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), o.skip_taskbar);
  gtk_window_set_keep_above(GTK_WINDOW(w->window), o.always_on_top);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  std::string url = std::string(kAppOrigin) + o.page_path;
  webkit_web_view_load_uri(w->view, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(w->view));
  if (o.visible) gtk_widget_show_all(w->window);
  windows_.emplace(o.label, std::move(w));
  return {};
}

namespace {
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* w = static_cast<GtkShell::Window*>(user_data);
  w->shell->request_close(w->label);
  return TRUE;
}
}  // namespace

void GtkShell::destroy_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  gtk_widget_destroy(it->second->window);
  windows_.erase(it);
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
void GtkShell::set_close_handler(std::function<bool(std::string_view)> fn) { on_close_ = std::move(fn); }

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
      webkit_web_view_evaluate_javascript(w->view, script->c_str(), static_cast<gssize>(script->size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkShell::show_window(std::string_view label) {
  auto* w = native_window(label);
  if (!w) return;
  gtk_widget_show_all(w);
  gtk_window_deiconify(GTK_WINDOW(w));
  gtk_window_present(GTK_WINDOW(w));
}

void GtkShell::hide_window(std::string_view label) {
  if (auto* w = native_window(label)) gtk_widget_hide(w);
}

void GtkShell::request_close(std::string_view label) {
  // Closing never ends the process: the window hides (quit is explicit).
  if (on_close_ && on_close_(label)) return;
  hide_window(label);
}

bool GtkShell::window_exists(std::string_view label) const { return native_window(label) != nullptr; }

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
