// The page's side of the bridge: the launch user script, page calls and event delivery.
#include "shell/gtk/gtk_internal.hpp"

#include "config/launch_globals.hpp"
#include "config/settings.hpp"
#include "shell/bridge.hpp"
#include "util/memory.hpp"

namespace tovrand {

namespace {

// The page learns its launch key and its launch globals (the model providers' base
// addresses, from the settings), and links that must leave the app go to the opener:
// a primary click (no Meta/Alt, not already handled) on an http(s)/mailto/tel link with
// target "_blank", or any such link clicked with Ctrl or Shift.
constexpr const char* kPageBootstrap = R"JS(
(function(){
  Object.defineProperty(window, "__TOVRAND_IPC__", {value: Object.freeze({key: %KEY%}), writable: false});
  Object.defineProperty(window, "__TOVRAND_LAUNCH__", {value: Object.freeze(%LAUNCH%), writable: false});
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

// Past this size a reply is one that a bulk read of mail built (about 150 KB for 500 inbox
// messages); the settings and list replies stay far below it.
constexpr std::size_t kLargeReplyBytes = 64 * 1024;

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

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
      // A large reply (an inbox fetch) has just left, and what built it on the worker
      // threads is free again: hand those pages back instead of keeping them for the next.
      if (envelope.size() >= kLargeReplyBytes) release_free_memory();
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

}  // namespace

namespace gtk_detail {

std::string launch_user_script(std::string_view launch_key) {
  std::string script = kPageBootstrap;
  script.replace(script.find("%KEY%"), 5, dump_json(Json(std::string(launch_key))));
  Json launch = page_launch_globals(settings());
  // Briefings offer "message:" links only where an application on this machine opens them.
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme("message");
  launch["messageSchemeHandled"] = handler != nullptr;
  if (handler) g_object_unref(handler);
  script.replace(script.find("%LAUNCH%"), 8, dump_json(launch));
  return script;
}

void install_page_bridge(GtkShell::Window& w, std::string_view launch_key) {
  std::string boot = launch_user_script(launch_key);
  const char* allow[] = {"app://*/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w.ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(w.ucm, "script-message-with-reply-received::tovrand", G_CALLBACK(on_script_message), &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.ucm, "tovrand", nullptr);
}

}  // namespace gtk_detail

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

}  // namespace tovrand
