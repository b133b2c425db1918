#include "desktop/windows_shell_commands.hpp"

#include <atomic>

#include "config/app_context.hpp"

namespace tovrand {

namespace {

std::atomic<std::uint64_t> g_next_listener{1};

void answer_error(const Responder& respond, const std::string& message) { respond(false, dump_json(Json(message))); }
void answer(const Responder& respond, const Json& value) { respond(true, dump_json(value)); }

// The string argument `key`, or an error text naming it and the command.
Result<std::string> string_arg(const BridgeCall& call, std::string_view key) {
  if (!call.args.is_object()) return failf("invalid args `{}` for command `{}`: expected an object", key, call.cmd);
  auto it = call.args.find(std::string(key));
  if (it == call.args.end() || it->is_null()) return failf("invalid args `{}` for command `{}`: missing", key, call.cmd);
  if (!it->is_string())
    return failf("invalid args `{}` for command `{}`: expected a string", key, call.cmd);
  return it->get<std::string>();
}

}  // namespace

void handle_shell_command(const AppHandle& app, const config::CommandAuthority& authority,
                          std::string_view window_label, const BridgeCall& call, const Responder& respond) {
  // Only the application's own pages reach here (the bridge refuses other origins), and
  // each window holds one web view with the window's label.
  auto grants = config::decide_call(authority, call.cmd, window_label, window_label, config::CallOrigin{true, ""});
  if (grants.empty()) return answer_error(respond, config::command_not_allowed_text(call.cmd));
  const std::string& cmd = call.cmd;
  if (cmd == "plugin:event|listen") {
    // Events reach every page anyway; the page keeps its own listeners. The id lets it unlisten.
    auto event = string_arg(call, "event");
    if (!event) return answer_error(respond, event.error());
    return answer(respond, Json(g_next_listener.fetch_add(1)));
  }
  if (cmd == "plugin:event|unlisten") return answer(respond, Json(nullptr));
  if (cmd == "plugin:app|version") return answer(respond, Json(config::kVersion));
  if (cmd == "plugin:opener|open_url") {
    auto url = string_arg(call, "url");
    if (!url) return answer_error(respond, url.error());
    // The page may not choose the application ("with"): the default one opens it.
    if (!config::url_in_scope(config::opener_scope_for(authority, grants), *url))
      return answer_error(respond, fmt::format("Not allowed to open url {}", *url));
    auto opened = app.sh().open_url(*url);
    if (!opened) return answer_error(respond, opened.error());
    return answer(respond, Json(nullptr));
  }
  if (cmd == "plugin:window|scale_factor") {
    auto s = app.sh().window_scale_factor(window_label);
    if (!s) return answer_error(respond, fmt::format("window {} not found", window_label));
    return answer(respond, Json(*s));
  }
  answer_error(respond, fmt::format("{} is not available in this application", cmd));
}

void install_shell_command_handler(const AppHandle& app, const config::CommandAuthority& authority) {
  set_plugin_call_handler([app, &authority](std::string_view label, const BridgeCall& call, Responder respond) {
    handle_shell_command(app, authority, label, call, respond);
  });
}

}  // namespace tovrand
