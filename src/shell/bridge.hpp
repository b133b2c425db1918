#pragma once
// Platform-free checks of page calls, shared by every backend: the page message format,
// the launch key, the caller's origin and the reply envelope.
#include <string>
#include <string_view>

#include "app/dispatch.hpp"

namespace tovrand {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

struct BridgeCall {
  std::string key;  // the key handed to the page at launch
  std::string cmd;
  Json args;
};
// Parses the page's message {"key","cmd","args"}.
Result<BridgeCall> parse_bridge_message(std::string_view text);

// True only for pages of the embedded origin (app://localhost/...).
bool page_origin_allowed(std::string_view page_uri);
// A blob the page made itself (blob:app://localhost/…): the only source of page downloads.
bool is_page_blob_url(std::string_view uri);
// The schemes the opener accepts: message:, mailto:, tel:, http:, https:.
bool opener_url_allowed(std::string_view url);

// The reply to the page: {"ok":true,"value":V} or {"ok":false,"error":E}, as JSON text.
std::string reply_envelope(bool ok, std::string_view json_text);

// Handles `plugin:` calls (shell commands); set by the window layer. Answers through respond.
using PluginCallHandler = std::function<void(std::string_view window_label, const BridgeCall& call, Responder respond)>;
void set_plugin_call_handler(PluginCallHandler h);

// Sees every page call that carries the launch key (diagnostics and tests).
using PageCallObserver = std::function<void(std::string_view window_label, std::string_view cmd)>;
void set_page_call_observer(PageCallObserver o);

// The largest page call accepted; a larger one with the launch key is refused with a text.
inline constexpr std::size_t kMaxBridgeMessageBytes = 16u << 20;

// Decides one page call. A message that does not begin with the launch key member is
// dropped unanswered (returns false) before it is parsed; an oversized or malformed call is
// refused; calls from another origin or window are refused by the one command rule of
// `config::app_command_allowed`; the rest go to the plug-in handler or the dispatcher.
bool handle_page_call(const AppHandle& app, std::string_view window_label, std::string_view page_uri,
                      std::string_view message, std::string_view launch_key, Responder respond);

// The script that delivers one event to a page: data only, never evaluated as code.
std::string event_delivery_script(std::string_view name, std::string_view payload_json);

}  // namespace tovrand
