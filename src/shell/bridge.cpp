/*
 * Decides what happens to a message from a page. The raw text must open with the launch key before
 * it is measured and parsed; a key mismatch gets no answer. The command then goes either to the
 * installed plug-in handler or, after the authority check, to the dispatcher, with answers
 * travelling through the responder. The handler and the observer are process-wide and share one
 * mutex.
 */
#include "shell/bridge.hpp"

#include <mutex>

#include "config/permissions.hpp"

namespace tovrand {

namespace {
std::mutex g_plugin_mu;
PluginCallHandler g_plugin_handler;
PageCallObserver g_observer;
}

void set_page_call_observer(PageCallObserver o) {
  std::lock_guard lk(g_plugin_mu);
  g_observer = std::move(o);
}  // namespace

Result<BridgeCall> parse_bridge_message(std::string_view text) {
  auto j = parse_json_strict(text);
  if (!j) return fail("bridge: " + j.error());
  if (!j->is_object()) return fail("bridge: expected an object");
  BridgeCall c;
  auto key = json_opt_string(*j, "key");
  auto cmd = json_string(*j, "cmd");
  if (!key || !cmd) return fail("bridge: malformed call");
  c.key = key->value_or("");
  c.cmd = *cmd;
  if (auto it = j->find("args"); it != j->end()) c.args = *it;
  else c.args = Json::object();
  return c;
}

bool page_origin_allowed(std::string_view uri) {
  std::string prefix = std::string(kAppOrigin) + "/";
  return uri.starts_with(prefix) || uri == kAppOrigin;
}

bool is_page_blob_url(std::string_view uri) {
  return uri.starts_with("blob:") && page_origin_allowed(uri.substr(5)) && uri.size() > 5 + kAppOrigin.size();
}

bool opener_url_allowed(std::string_view url) {
  for (std::string_view s : {"message:", "mailto:", "tel:", "http://", "https://"}) {
    if (url.size() >= s.size()) {
      bool eq = true;
      for (std::size_t i = 0; i < s.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != s[i]) { eq = false; break; }
      if (eq) return true;
    }
  }
  return false;
}

std::string reply_envelope(bool ok, std::string_view json_text) {
  std::string out = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
  // Inserted as it stands, so the caller must pass complete JSON: null gives
  // {"ok":true,"value":null}.
  out.append(json_text);
  out.push_back('}');
  return out;
}

void set_plugin_call_handler(PluginCallHandler h) {
  std::lock_guard lk(g_plugin_mu);
  g_plugin_handler = std::move(h);
}

namespace {

const config::CommandAuthority& authority() {
  static const config::CommandAuthority a = config::build_command_authority();
  return a;
}

// The page writes its calls with JSON.stringify({key, cmd, args}), so a genuine call begins
// with its key member. Comparing that prefix costs nothing, so a stranger's message (of any
// size) is dropped before anything parses it on the main thread.
bool carries_launch_key(std::string_view message, std::string_view launch_key) {
  // For a key of abc the prefix is {"key":"abc", and its closing quote and comma keep a longer key
  // from matching.
  std::string prefix = "{\"key\":" + dump_json(Json(std::string(launch_key))) + ",";
  return message.starts_with(prefix);
}

}  // namespace

bool handle_page_call(const AppHandle& app, std::string_view window_label, std::string_view page_uri,
                      std::string_view message, std::string_view launch_key, Responder respond) {
  if (!carries_launch_key(message, launch_key)) return false;  // dropped without an answer
  if (message.size() > kMaxBridgeMessageBytes) {
    respond(false, dump_json(Json(fmt::format("bridge: a call of {} bytes is larger than the limit of {} bytes",
                                              message.size(), kMaxBridgeMessageBytes))));
    return true;
  }
  auto call = parse_bridge_message(message);
  if (!call) {
    respond(false, dump_json(Json(call.error())));
    return true;
  }
  if (call->key != launch_key) return false;
  {
    std::lock_guard lk(g_plugin_mu);
    // Runs with the mutex held, so an observer must not call either setter: a `std::mutex` cannot
    // be locked twice by one thread.
    if (g_observer) g_observer(window_label, call->cmd);
  }
  config::CallOrigin origin{page_origin_allowed(page_uri), std::string(page_uri)};
  if (call->cmd.starts_with("plugin:")) {
    // Every grant of the shell's commands is for the application's own pages.
    if (!origin.local) {
      respond(false, dump_json(Json(config::command_not_allowed_text(call->cmd))));
      return true;
    }
    PluginCallHandler h;
    {
      std::lock_guard lk(g_plugin_mu);
      // Copied so that the call below runs unlocked and the handler may itself install another.
      h = g_plugin_handler;
    }
    if (!h) {
      respond(false, dump_json(Json(config::command_not_allowed_text(call->cmd))));
      return true;
    }
    h(window_label, *call, std::move(respond));
    return true;
  }
  if (!config::app_command_allowed(authority(), call->cmd, window_label, window_label, origin)) {
    respond(false, dump_json(Json(config::command_not_allowed_text(call->cmd))));
    return true;
  }
  std::string cmd = call->cmd;
  // `respond` is not moved here because a false result, an unknown command, still has to be
  // answered with it.
  if (!invoke_handler(app, command_table(), cmd, std::move(call->args), respond))
    respond(false, dump_json(Json(unknown_command_text(cmd))));
  return true;
}

// The `&&` makes the script do nothing on a page that has not defined the receiving function.
std::string event_delivery_script(std::string_view name, std::string_view payload_json) {
  // Both parts travel as JSON string literals; the page parses the payload itself.
  return fmt::format("window.__tovrandEvent&&window.__tovrandEvent({},{});", dump_json(Json(std::string(name))),
                     dump_json(Json(std::string(payload_json))));
}

}  // namespace tovrand
