#pragma once
// Which shell commands the page may call from which window: the permission catalogue of
// the shell core and its plug-ins, the allowed-command table of the two windows, the URL
// scopes of the opener, and the decision made before every page call of a shell command.
// Built once at start-up; read-only afterwards.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tovrand::config {

// An allow list and a deny list of scope values ({"url": "mailto:*"}).
struct PermissionScope {
  std::optional<std::vector<Json>> allow;
  std::optional<std::vector<Json>> deny;
  bool operator==(const PermissionScope&) const = default;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<PermissionScope> scope;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint32_t> version;
  bool operator==(const Permission&) const = default;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Permission identifiers of the same manifest, or "<manifest key>:<identifier>".
  std::vector<std::string> members;
  bool operator==(const PermissionSet&) const = default;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::optional<Json> global_scope_schema;
  std::map<std::string, Permission> permissions;  // byte order of the identifier
  std::map<std::string, PermissionSet> permission_sets;
  bool operator==(const PermissionManifest&) const = default;
};

// Plug-in key ("core:window", "opener") to its manifest, in byte order of the key.
using PermissionCatalogue = std::map<std::string, PermissionManifest>;

// A wildcard pattern over window labels ("*" any run, "?" one byte), matched against the
// whole label, letter case significant.
class LabelPattern {
 public:
  static Result<LabelPattern> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }
  bool operator==(const LabelPattern& o) const { return text_ == o.text_; }

 private:
  std::string text_;
};

enum class GrantOrigin { Local, Remote };

struct CommandGrant {
  GrantOrigin origin = GrantOrigin::Local;
  std::optional<LabelPattern> remote_url;  // Remote grants only
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  std::optional<std::uint64_t> scope_id;
  bool operator==(const CommandGrant&) const = default;
};

struct CommandScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
  bool operator==(const CommandScope&) const = default;
};

struct CommandAuthority {
  PermissionCatalogue catalogue;
  std::map<std::string, std::vector<CommandGrant>> allowed;  // "plugin:<name>|<command>"
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, CommandScope> scopes_by_id;
  std::map<std::string, CommandScope> scopes_by_plugin;
  bool checks_app_commands = false;
  bool operator==(const CommandAuthority&) const = default;
};

// The whole catalogue, manifest by manifest.
PermissionCatalogue permission_catalogue();
// The catalogue, the allowed-command table of "settings" and "tray-hint" and the scopes.
CommandAuthority build_command_authority();

// Where a page call comes from: one of the application's own embedded pages (local), or
// another page with its URL.
struct CallOrigin {
  bool local = true;
  std::string url;
};

// The grants that let `key` run from the given window and web view, in table order; empty
// when the call is refused. An application command (no "plugin:" prefix) from a local page
// is not looked up while `checks_app_commands` is false: it gets no grants but is allowed
// (see `app_command_allowed`).
std::vector<const CommandGrant*> decide_call(const CommandAuthority& authority, std::string_view key,
                                             std::string_view window_label, std::string_view webview_label,
                                             const CallOrigin& origin);
// The window that shows the application's page; the hint window's page runs no script.
inline constexpr std::string_view kAppPageWindow = "settings";
// The one rule for the application's own commands, used by the bridge before every call:
// a local page in the main window may call any of them; any other page or window none,
// unless the tables are consulted (`checks_app_commands`) and grant the command.
bool app_command_allowed(const CommandAuthority& authority, std::string_view key, std::string_view window_label,
                         std::string_view webview_label, const CallOrigin& origin);
// The refusal text of a call that has no grant.
std::string command_not_allowed_text(std::string_view key);

// The URL scope values that apply to an opener call with these grants: those of the
// grants' scope ids, then the opener's global scope.
CommandScope opener_scope_for(const CommandAuthority& authority, const std::vector<const CommandGrant*>& grants);
// True when the URL matches an allow value of the scope ("url" patterns, "*" wildcards,
// the scheme compared without letter case) and no deny value.
bool url_in_scope(const CommandScope& scope, std::string_view url);

}  // namespace tovrand::config
