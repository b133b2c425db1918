/*
 * Describes which shell commands exist and decides which of them a window may call. The command
 * lists feed permission_catalogue, which builds the plug-in manifests, while granted_commands
 * lists the calls that are really open; build_command_authority joins both with the URL scopes
 * into one CommandAuthority. At call time decide_call looks up the key and returns the grants that
 * apply, and app_command_allowed handles keys outside the plug-ins. For opening a URL, the grants
 * go on to opener_scope_for and its scope to url_in_scope. These decisions don't consult the
 * catalogue, so editing a manifest alone opens or closes nothing.
 */
#include "config/permissions.hpp"

#include <stdexcept>

namespace tovrand::config {

namespace {

using Names = std::vector<std::string>;

// "set_size" -> "set-size"
std::string kebab(std::string_view command) {
  std::string s(command);
  // Only the permission identifiers use dashes; the command names inside a permission and in the
  // "plugin:" keys keep their underscores.
  for (auto& c : s)
    if (c == '_') c = '-';
  return s;
}

// A manifest whose permissions follow the plain rule: "allow-<c>" allows exactly c and
// "deny-<c>" denies exactly c, for every command c.
PermissionManifest plain_manifest(const Names& commands, Names default_members) {
  PermissionManifest m;
  m.default_set = PermissionSet{"default", "", std::move(default_members)};
  for (auto& c : commands) {
    auto id = kebab(c);
    // The two entries differ only in which list c goes into: the first is the allowed commands,
    // the second the denied ones. "open_url" yields "allow-open-url" and "deny-open-url", both
    // naming open_url.
    m.permissions.emplace("allow-" + id, Permission{"allow-" + id, {c}, {}, {}, {}, {}, {}});
    m.permissions.emplace("deny-" + id, Permission{"deny-" + id, {}, {c}, {}, {}, {}, {}});
  }
  return m;
}

// The default set that holds the "allow-" permission of every command, in the given order.
Names allow_all(const Names& commands_in_set_order) {
  Names out;
  // For {"new", "remove_at"} the result is {"allow-new", "allow-remove-at"}. The argument must
  // hold command names; a list that already holds identifiers would get the prefix twice.
  for (auto& c : commands_in_set_order) out.push_back("allow-" + kebab(c));
  return out;
}

// ---- The shell core --------------------------------------------------------------------

const Names kAppCommands = {"app_hide",       "app_show",          "bundle_type",      "default_window_icon",
                            "fetch_data_store_identifiers", "identifier", "name",  "register_listener",
                            "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
                            "shell_version",  "supports_multiple_windows", "version"};
// Chosen by hand and already in identifier form, so it goes to plain_manifest directly. The
// commands that hide or show the app, change its theme or dock, or handle data stores have
// permissions but stay out of the default.
const Names kAppDefault = {"allow-version",           "allow-name",           "allow-shell-version",
                           "allow-identifier",        "allow-bundle-type",    "allow-register-listener",
                           "allow-remove-listener",   "allow-supports-multiple-windows"};

const Names kEventCommands = {"emit", "emit_to", "listen", "unlisten"};
// The same commands a second time, because allow_all keeps the order it is given while the list
// above is alphabetical. A new command belongs in both lists, or it gets permissions without being
// in the default set.
const Names kEventDefaultOrder = {"listen", "unlisten", "emit", "emit_to"};

const Names kImageCommands = {"from_bytes", "from_path", "new", "rgba", "size"};
const Names kImageDefaultOrder = {"new", "from_bytes", "from_path", "rgba", "size"};

const Names kMenuCommands = {"append",          "create_default",  "get",
                             "insert",          "is_checked",      "is_enabled",
                             "items",           "new",             "popup",
                             "prepend",         "remove",          "remove_at",
                             "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                             "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
                             "set_enabled",     "set_icon",        "set_text",
                             "text"};
const Names kMenuDefaultOrder = {"new",
                                 "append",
                                 "prepend",
                                 "insert",
                                 "remove",
                                 "remove_at",
                                 "items",
                                 "get",
                                 "popup",
                                 "create_default",
                                 "set_as_app_menu",
                                 "set_as_window_menu",
                                 "text",
                                 "set_text",
                                 "is_enabled",
                                 "set_enabled",
                                 "set_accelerator",
                                 "set_as_windows_menu_for_nsapp",
                                 "set_as_help_menu_for_nsapp",
                                 "is_checked",
                                 "set_checked",
                                 "set_icon"};

const Names kPathCommands = {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                             "resolve_directory"};
const Names kPathDefaultOrder = {"resolve_directory", "resolve", "normalize", "join",
                                 "dirname",           "extname", "basename",  "is_absolute"};

const Names kResourcesCommands = {"close"};

const Names kTrayCommands = {"get_by_id",         "new",          "remove_by_id",
                             "set_icon",          "set_icon_as_template", "set_icon_with_as_template",
                             "set_menu",          "set_show_menu_on_left_click", "set_temp_dir_path",
                             "set_title",         "set_tooltip",  "set_visible"};
const Names kTrayDefaultOrder = {"new",          "get_by_id",         "remove_by_id",
                                 "set_icon",     "set_menu",          "set_tooltip",
                                 "set_title",    "set_visible",       "set_temp_dir_path",
                                 "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"};

const Names kWebviewCommands = {"clear_all_browsing_data", "create_webview",       "create_webview_window",
                                "get_all_webviews",        "internal_toggle_devtools", "print",
                                "reparent",                "set_webview_auto_resize", "set_webview_background_color",
                                "set_webview_focus",       "set_webview_position", "set_webview_size",
                                "set_webview_zoom",        "webview_close",        "webview_hide",
                                "webview_position",        "webview_show",         "webview_size"};
const Names kWebviewDefault = {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                               "allow-internal-toggle-devtools"};

const Names kWindowCommands = {
    "activity_name",     "available_monitors",    "center",
    "close",             "create",                "current_monitor",
    "cursor_position",   "destroy",               "get_all_windows",
    "hide",              "inner_position",        "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated",      "is_enabled",            "is_focused",
    "is_fullscreen",     "is_maximizable",        "is_maximized",
    "is_minimizable",    "is_minimized",          "is_resizable",
    "is_visible",        "maximize",              "minimize",
    "monitor_from_point", "outer_position",       "outer_size",
    "primary_monitor",   "request_user_attention", "scale_factor",
    "scene_identifier",  "set_always_on_bottom",  "set_always_on_top",
    "set_background_color", "set_badge_count",    "set_badge_label",
    "set_closable",      "set_content_protected", "set_cursor_grab",
    "set_cursor_icon",   "set_cursor_position",   "set_cursor_visible",
    "set_decorations",   "set_effects",           "set_enabled",
    "set_focus",         "set_focusable",         "set_fullscreen",
    "set_icon",          "set_ignore_cursor_events", "set_max_size",
    "set_maximizable",   "set_min_size",          "set_minimizable",
    "set_overlay_icon",  "set_position",          "set_progress_bar",
    "set_resizable",     "set_shadow",            "set_simple_fullscreen",
    "set_size",          "set_size_constraints",  "set_skip_taskbar",
    "set_theme",         "set_title",             "set_title_bar_style",
    "set_visible_on_all_workspaces", "show",      "start_dragging",
    "start_resize_dragging", "theme",             "title",
    "toggle_maximize",   "unmaximize",            "unminimize"};
// Queries about windows and monitors, with internal_toggle_maximize as the one entry that changes
// a window. granted_commands opens the same 28 commands, so compare the two lists when either
// changes.
const Names kWindowDefault = {
    "allow-get-all-windows",  "allow-scale-factor",   "allow-inner-position",   "allow-outer-position",
    "allow-inner-size",       "allow-outer-size",     "allow-is-fullscreen",    "allow-is-minimized",
    "allow-is-maximized",     "allow-is-focused",     "allow-is-decorated",     "allow-is-resizable",
    "allow-is-maximizable",   "allow-is-minimizable", "allow-is-closable",      "allow-is-visible",
    "allow-is-enabled",       "allow-title",          "allow-current-monitor",  "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
    "allow-is-always-on-top", "allow-activity-name",  "allow-scene-identifier", "allow-internal-toggle-maximize"};

// ---- The added plug-ins ------------------------------------------------------------------

const Names kAutostartCommands = {"disable", "enable", "is_enabled"};
const Names kAutostartDefault = {"allow-enable", "allow-disable", "allow-is-enabled"};

const Names kGlobalShortcutCommands = {"is_registered", "register", "register_all", "unregister",
                                       "unregister_all"};

const Names kNotificationCommands = {"batch",           "cancel",          "check_permissions",
                                     "create_channel",  "delete_channel",  "get_active",
                                     "get_pending",     "is_permission_granted", "list_channels",
                                     "notify",          "permission_state", "register_action_types",
                                     "register_listener", "remove_active", "request_permission",
                                     "show"};
const Names kNotificationDefaultOrder = {"is_permission_granted", "request_permission", "notify",
                                         "register_action_types", "register_listener",  "cancel",
                                         "get_pending",           "remove_active",      "get_active",
                                         "check_permissions",     "show",               "batch",
                                         "list_channels",         "delete_channel",     "create_channel",
                                         "permission_state"};

const Names kOpenerCommands = {"open_path", "open_url", "reveal_item_in_dir"};
// allow-default-urls names no command: permission_catalogue adds it by hand as a scope with the
// patterns below, because plain_manifest makes entries only from commands.
const Names kOpenerDefault = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
// Used twice: in the catalogue's allow-default-urls entry and, through build_command_authority, in
// the scope that url_in_scope tests. A scheme added here widens both.
const Names kOpenerDefaultUrls = {"mailto:*", "tel:*", "http://*", "https://*"};

const Names kProcessCommands = {"exit", "restart"};
const Names kProcessDefault = {"allow-exit", "allow-restart"};

const Names kShellCommands = {"execute", "kill", "open", "spawn", "stdin_write"};
// Only open is in the default; the commands that start, feed or stop a process are left out.
const Names kShellDefault = {"allow-open"};

const Names kStoreCommands = {"clear", "delete", "entries", "get",   "get_store", "has",    "keys",
                              "length", "load",  "reload",  "reset", "save",      "set",    "values"};
const Names kStoreDefaultOrder = {"load", "get_store", "set",     "get",    "has",    "delete", "clear",
                                  "reset", "keys",     "values",  "entries", "length", "reload", "save"};

const Names kUpdaterCommands = {"check", "download", "download_and_install", "install"};
const Names kUpdaterDefault = {"allow-check", "allow-download", "allow-install", "allow-download-and-install"};

// ---- What the two windows may call -----------------------------------------------------

struct GrantedPlugin {
  const char* name;  // as in the command key: the core plug-ins without "core:"
  Names commands;
};

const std::vector<GrantedPlugin>& granted_commands() {
  // The one place that opens a plug-in command to the windows: a command without an entry here
  // gets no key in allowed, so decide_call returns nothing for it. That covers whole plug-ins such
  // as autostart and single commands such as open_path or get_store. Rows that name a shared
  // command list open every command in it, later additions included. The table copies those lists
  // on the first call, which must therefore come after this file's globals are initialised.
  static const std::vector<GrantedPlugin> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
        "supports_multiple_windows", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"global-shortcut", {"is_registered", "register", "unregister"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", kMenuCommands},
      {"notification", kNotificationCommands},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", kPathCommands},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"store", {"clear", "delete", "entries", "get", "has", "keys", "load", "save", "set"}},
      {"tray", kTrayCommands},
      {"updater", kUpdaterCommands},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",    "available_monitors", "current_monitor",  "cursor_position", "get_all_windows",
        "inner_position",   "inner_size",         "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated",     "is_enabled",         "is_focused",       "is_fullscreen",   "is_maximizable",
        "is_maximized",     "is_minimizable",     "is_minimized",     "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",   "outer_size",       "primary_monitor", "scale_factor",
        "scene_identifier", "theme",              "title"}},
  };
  return table;
}

// The id links two entries: the extra grant for open_url carries it, and scopes_by_id holds the
// "message:*" scope under it. The two only have to agree.
constexpr std::uint64_t kMessageUrlScope = 1;

CommandGrant window_grant(std::optional<std::uint64_t> scope_id) {
  CommandGrant g;
  g.origin = GrantOrigin::Local;
  // Neither label has a wildcard, so each matches exactly one window label. No webview pattern is
  // added here, so the window label decides.
  for (const char* label : {"settings", "tray-hint"}) {
    auto p = LabelPattern::compile(label);
    // The labels are plain text and always compile; a failure here ends start-up.
    if (!p) throw std::runtime_error("window label pattern: " + p.error());
    g.window_patterns.push_back(std::move(*p));
  }
  g.scope_id = scope_id;
  return g;
}

Json url_value(const std::string& pattern) { return Json{{"url", pattern}}; }

// Byte-wise glob: "*" any run, "?" one byte.
bool glob_match(std::string_view pattern, std::string_view text) {
  // star remembers the last "*" and mark the text position where its run ends. On a mismatch that
  // run grows by one byte and matching resumes after the star. With "a*c" and "abcc" the first "c"
  // ends the pattern too early, so the run grows from "b" to "bc" and the last "c" completes the
  // match.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end stand for empty runs; any other rest means the text ended too soon.
  return p == pattern.size();
}

bool grant_applies(const CommandGrant& g, std::string_view window_label, std::string_view webview_label,
                   const CallOrigin& origin) {
  // A local grant never covers a remote page, and a remote one never covers the local page. A
  // remote grant without a URL pattern applies to nothing.
  if (g.origin == GrantOrigin::Local) {
    if (!origin.local) return false;
  } else {
    if (origin.local || !g.remote_url || !g.remote_url->matches(origin.url)) return false;
  }
  // One matching label is enough, whether the webview's or the window's; a grant with no patterns
  // applies nowhere.
  for (auto& p : g.webview_patterns)
    if (p.matches(webview_label)) return true;
  for (auto& p : g.window_patterns)
    if (p.matches(window_label)) return true;
  return false;
}

// The URL with its scheme in lower case (schemes compare without letter case).
std::string normalised_url(std::string_view url) {
  // glob_match compares bytes, so without this "TEL:123" would miss "tel:*". Only the part before
  // the first colon changes, since the rest of a URL can depend on case; text without a colon
  // comes back as it is.
  std::string u(url);
  auto colon = u.find(':');
  if (colon == std::string::npos) return u;
  for (std::size_t i = 0; i < colon; ++i)
    if (u[i] >= 'A' && u[i] <= 'Z') u[i] = static_cast<char>(u[i] - 'A' + 'a');
  return u;
}

bool value_matches(const Json& v, std::string_view url) {
  // A value that isn't an object with a string under "url" matches nothing, in an allow list as in
  // a deny list.
  if (!v.is_object()) return false;
  auto it = v.find("url");
  if (it == v.end() || !it->is_string()) return false;
  return glob_match(it->get_ref<const std::string&>(), url);
}

}  // namespace

Result<LabelPattern> LabelPattern::compile(std::string_view text) {
  // Empty text is the only input refused; everything else is taken as a glob, so matches has no
  // failure to report.
  if (text.empty()) return fail("an empty label pattern");
  LabelPattern p;
  p.text_ = std::string(text);
  return p;
}

bool LabelPattern::matches(std::string_view label) const { return glob_match(text_, label); }

PermissionCatalogue permission_catalogue() {
  PermissionCatalogue c;
  c.emplace("autostart", plain_manifest(kAutostartCommands, kAutostartDefault));
  {
    // This manifest gets no permissions of its own. Its default set names the default sets of the
    // nine core plug-ins, which are added below under the same names without ":default".
    PermissionManifest core;
    core.default_set = PermissionSet{"default",
                                     "",
                                     {"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}};
    c.emplace("core", std::move(core));
  }
  c.emplace("core:app", plain_manifest(kAppCommands, kAppDefault));
  c.emplace("core:event", plain_manifest(kEventCommands, allow_all(kEventDefaultOrder)));
  c.emplace("core:image", plain_manifest(kImageCommands, allow_all(kImageDefaultOrder)));
  c.emplace("core:menu", plain_manifest(kMenuCommands, allow_all(kMenuDefaultOrder)));
  c.emplace("core:path", plain_manifest(kPathCommands, allow_all(kPathDefaultOrder)));
  c.emplace("core:resources", plain_manifest(kResourcesCommands, allow_all(kResourcesCommands)));
  c.emplace("core:tray", plain_manifest(kTrayCommands, allow_all(kTrayDefaultOrder)));
  c.emplace("core:webview", plain_manifest(kWebviewCommands, kWebviewDefault));
  c.emplace("core:window", plain_manifest(kWindowCommands, kWindowDefault));
  c.emplace("global-shortcut", plain_manifest(kGlobalShortcutCommands, {}));
  c.emplace("notification", plain_manifest(kNotificationCommands, allow_all(kNotificationDefaultOrder)));
  {
    auto opener = plain_manifest(kOpenerCommands, kOpenerDefault);
    // The allow list starts as an empty vector, not as nullopt, because the loop below pushes
    // through the optional.
    Permission urls{"allow-default-urls", {}, {}, PermissionScope{std::vector<Json>{}, std::nullopt}, {}, {}, {}};
    for (auto& u : kOpenerDefaultUrls) urls.scope->allow->push_back(url_value(u));
    opener.permissions.emplace(urls.identifier, std::move(urls));
    c.emplace("opener", std::move(opener));
  }
  c.emplace("process", plain_manifest(kProcessCommands, kProcessDefault));
  c.emplace("shell", plain_manifest(kShellCommands, kShellDefault));
  c.emplace("store", plain_manifest(kStoreCommands, allow_all(kStoreDefaultOrder)));
  c.emplace("updater", plain_manifest(kUpdaterCommands, kUpdaterDefault));
  return c;
}

CommandAuthority build_command_authority() {
  CommandAuthority a;
  a.catalogue = permission_catalogue();
  std::map<std::string, std::vector<CommandGrant>> allowed;
  for (auto& plugin : granted_commands())
    for (auto& command : plugin.commands) {
      // Gives keys such as "plugin:path|join". The core plug-ins lack "core:" here, unlike their
      // names in the catalogue.
      auto key = fmt::format("plugin:{}|{}", plugin.name, command);
      std::vector<CommandGrant> grants{window_grant(std::nullopt)};
      // Opening a URL also holds a second grant that names the "message:" scope.
      if (key == "plugin:opener|open_url") grants.push_back(window_grant(kMessageUrlScope));
      // key is moved here, so the comparison with open_url has to come first.
      allowed.emplace(std::move(key), std::move(grants));
    }
  a.allowed = std::move(allowed);
  a.scopes_by_id.emplace(kMessageUrlScope, CommandScope{{url_value("message:*")}, {}});
  // Held by plug-in name, so opener_scope_for adds it whichever grant let the call through, unlike
  // the "message:" scope, which is reached only by its id.
  CommandScope opener;
  for (auto& u : kOpenerDefaultUrls) opener.allow.push_back(url_value(u));
  a.scopes_by_plugin.emplace("opener", std::move(opener));
  // With this off, app_command_allowed judges a local call by its window label alone. No keys for
  // app commands are put into allowed, so turning it on without adding them would refuse every
  // such call.
  a.checks_app_commands = false;
  return a;
}

std::vector<const CommandGrant*> decide_call(const CommandAuthority& authority, std::string_view key,
                                             std::string_view window_label, std::string_view webview_label,
                                             const CallOrigin& origin) {
  std::vector<const CommandGrant*> out;
  std::string k(key);
  // Denials come first and outrank everything: one that applies ends the search with an empty
  // list, before any grant is collected.
  if (auto d = authority.denied.find(k); d != authority.denied.end())
    for (auto& g : d->second)
      if (grant_applies(g, window_label, webview_label, origin)) return out;
  auto it = authority.allowed.find(k);
  if (it == authority.allowed.end()) return out;
  // All applying grants are returned, not just the first, because each may bring a scope. A local
  // open_url call from "settings" yields two, the second with id 1. The pointers lead into
  // authority, which must outlive them and keep its grants unchanged.
  for (auto& g : it->second)
    if (grant_applies(g, window_label, webview_label, origin)) out.push_back(&g);
  return out;
}

bool app_command_allowed(const CommandAuthority& authority, std::string_view key, std::string_view window_label,
                         std::string_view webview_label, const CallOrigin& origin) {
  // Plug-in commands belong to decide_call; refusing them here keeps the window label test below
  // from opening them.
  if (key.starts_with("plugin:")) return false;
  if (origin.local && !authority.checks_app_commands) return window_label == kAppPageWindow;
  // Remote callers end up here, as do local ones when checks_app_commands is on; they need an
  // explicit grant for the key.
  return !decide_call(authority, key, window_label, webview_label, origin).empty();
}

std::string command_not_allowed_text(std::string_view key) {
  return fmt::format("{} not allowed: the window has no permission to call it", key);
}

CommandScope opener_scope_for(const CommandAuthority& authority, const std::vector<const CommandGrant*>& grants) {
  CommandScope out;
  auto add = [&](const CommandScope& s) {
    out.allow.insert(out.allow.end(), s.allow.begin(), s.allow.end());
    out.deny.insert(out.deny.end(), s.deny.begin(), s.deny.end());
  };
  // For a local open_url call the first grant has no id and the second leads to "message:*"; with
  // the plug-in's scope below that makes five allowed patterns. An id without an entry adds
  // nothing.
  for (auto* g : grants)
    if (g->scope_id)
      if (auto it = authority.scopes_by_id.find(*g->scope_id); it != authority.scopes_by_id.end()) add(it->second);
  // Added even when grants is empty, so a scope from here doesn't show that the call is allowed;
  // test the result of decide_call first.
  if (auto it = authority.scopes_by_plugin.find("opener"); it != authority.scopes_by_plugin.end()) add(it->second);
  return out;
}

bool url_in_scope(const CommandScope& scope, std::string_view url) {
  // "TEL:123" becomes "tel:123", passes the deny list and matches "tel:*". A denial wins over any
  // allowance, and a URL that matches neither list is refused, so an empty scope refuses
  // everything.
  auto u = normalised_url(url);
  for (auto& v : scope.deny)
    if (value_matches(v, u)) return false;
  for (auto& v : scope.allow)
    if (value_matches(v, u)) return true;
  return false;
}

}  // namespace tovrand::config
