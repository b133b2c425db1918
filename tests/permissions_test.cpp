// The permission catalogue, the windows' allowed-command table, the URL scopes and the
// decision on each page call of a shell command, with the handler that carries out the
// few shell commands the page uses.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "desktop/windows_shell_commands.hpp"
#include "config/app_context.hpp"
#include "config/permissions.hpp"
#include "support/headless_app.hpp"

using namespace tovrand;
using namespace tovrand::config;

namespace {

const CommandAuthority& authority() {
  static const CommandAuthority a = build_command_authority();
  return a;
}

std::size_t granted(std::string_view key, std::string_view window) {
  return decide_call(authority(), key, window, window, CallOrigin{true, ""}).size();
}

// The commands that a set's members allow, references to other manifests' sets expanded.
std::set<std::string> allowed_by_set(const PermissionCatalogue& c, const std::string& manifest_key,
                                     const PermissionSet& set) {
  std::set<std::string> out;
  for (auto& member : set.members) {
    auto colon = member.rfind(':');
    if (colon != std::string::npos) {
      auto& other = c.at(member.substr(0, colon));
      auto sub = allowed_by_set(c, member.substr(0, colon), other.default_set);
      out.insert(sub.begin(), sub.end());
      continue;
    }
    auto plugin = manifest_key.starts_with("core:") ? manifest_key.substr(5) : manifest_key;
    for (auto& cmd : c.at(manifest_key).permissions.at(member).allowed_commands)
      out.insert("plugin:" + plugin + "|" + cmd);
  }
  return out;
}

}  // namespace

TEST(PermissionCatalogue, ManifestsHaveTheirCountsAndFollowThePlainRule) {
  struct Row {
    const char* key;
    std::size_t permissions, default_members;
  };
  const Row rows[] = {{"autostart", 6, 3},        {"core", 0, 9},          {"core:app", 30, 8},
                      {"core:event", 8, 4},       {"core:image", 10, 5},   {"core:menu", 44, 22},
                      {"core:path", 16, 8},       {"core:resources", 2, 1}, {"core:tray", 24, 12},
                      {"core:webview", 36, 4},    {"core:window", 156, 28}, {"global-shortcut", 10, 0},
                      {"notification", 32, 16},   {"opener", 7, 3},        {"process", 4, 2},
                      {"shell", 10, 1},           {"store", 28, 14},       {"updater", 8, 4}};
  auto c = permission_catalogue();
  ASSERT_EQ(c.size(), std::size(rows));
  // Iteration is the byte order of the keys only while the catalogue is ordered by plain
  // string comparison; the rows above are listed in that order.
  static_assert(std::is_same_v<PermissionCatalogue::key_compare, std::less<std::string>>);
  ASSERT_TRUE(std::is_sorted(std::begin(rows), std::end(rows),
                             [](const Row& a, const Row& b) { return std::string_view(a.key) < b.key; }));
  std::size_t i = 0;
  for (auto& [key, m] : c) {
    SCOPED_TRACE(key);
    EXPECT_EQ(key, rows[i].key);
    EXPECT_EQ(m.permissions.size(), rows[i].permissions);
    EXPECT_EQ(m.default_set.members.size(), rows[i].default_members);
    EXPECT_EQ(m.default_set.identifier, "default");
    EXPECT_EQ(m.default_set.description, "");
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema);
    for (auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description || p.platforms || p.version);
      if (id == "allow-default-urls") continue;
      EXPECT_FALSE(p.scope) << id;
      bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-")) << id;
      auto& list = allow ? p.allowed_commands : p.denied_commands;
      ASSERT_EQ(list.size(), 1u) << id;
      EXPECT_TRUE((allow ? p.denied_commands : p.allowed_commands).empty()) << id;
      std::string kebab = list[0];
      std::replace(kebab.begin(), kebab.end(), '_', '-');
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + kebab);
    }
    for (auto& member : m.default_set.members) EXPECT_FALSE(member.starts_with("deny-")) << member;
    ++i;
  }
  auto& window = c.at("core:window");
  EXPECT_EQ(window.permissions.at("allow-set-size").allowed_commands, std::vector<std::string>{"set_size"});
  EXPECT_EQ(window.permissions.at("deny-set-size").denied_commands, std::vector<std::string>{"set_size"});
  auto& wd = window.default_set.members;
  EXPECT_EQ(std::find(wd.begin(), wd.end(), "allow-set-size"), wd.end());
  EXPECT_EQ(c.at("core:app").permissions.at("allow-shell-version").allowed_commands,
            std::vector<std::string>{"shell_version"});
  EXPECT_EQ(c.at("core").default_set.members.front(), "core:path:default");
  EXPECT_EQ(c.at("core").default_set.members.back(), "core:tray:default");
  EXPECT_EQ(c.at("core:menu").default_set.members[17], "allow-set-as-windows-menu-for-nsapp");
}

TEST(PermissionCatalogue, OpenerUrlsAreItsOnlyScope) {
  auto c = permission_catalogue();
  auto& urls = c.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  EXPECT_TRUE(urls.denied_commands.empty());
  ASSERT_TRUE(urls.scope && urls.scope->allow);
  EXPECT_FALSE(urls.scope->deny);
  std::vector<Json> expected = {Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}}, Json{{"url", "http://*"}},
                                Json{{"url", "https://*"}}};
  EXPECT_EQ(*urls.scope->allow, expected);
  EXPECT_EQ(c.at("opener").default_set.members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  EXPECT_EQ(authority().scopes_by_plugin.at("opener").allow, expected);
  EXPECT_TRUE(authority().scopes_by_plugin.at("opener").deny.empty());
  ASSERT_EQ(authority().scopes_by_id.size(), 1u);
  EXPECT_EQ(authority().scopes_by_id.at(1).allow, (std::vector<Json>{Json{{"url", "message:*"}}}));
}

TEST(CommandAuthority, AllowedTableHasItsKeysInByteOrder) {
  auto& a = authority();
  ASSERT_EQ(a.allowed.size(), 129u);
  std::size_t grants = 0;
  std::string previous;
  for (auto& [key, list] : a.allowed) {
    EXPECT_LT(previous, key);
    previous = key;
    grants += list.size();
    for (auto& g : list) {
      EXPECT_EQ(g.origin, GrantOrigin::Local);
      ASSERT_EQ(g.window_patterns.size(), 2u);
      EXPECT_EQ(g.window_patterns[0].text(), "settings");
      EXPECT_EQ(g.window_patterns[1].text(), "tray-hint");
      EXPECT_TRUE(g.webview_patterns.empty());
      if (key != "plugin:opener|open_url") {
        EXPECT_FALSE(g.scope_id) << key;
      }
    }
  }
  EXPECT_EQ(grants, 130u);
  EXPECT_EQ(a.allowed.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(a.allowed.rbegin()->first, "plugin:window|title");
  auto resources = a.allowed.find("plugin:resources|close");
  ASSERT_NE(resources, a.allowed.end());
  EXPECT_EQ(std::distance(a.allowed.begin(), resources), 70) << "the first half ends with resources|close";
  EXPECT_TRUE(a.denied.empty());
  EXPECT_FALSE(a.checks_app_commands);
  auto& opener = a.allowed.at("plugin:opener|open_url");
  ASSERT_EQ(opener.size(), 2u);
  EXPECT_FALSE(opener[0].scope_id);
  EXPECT_EQ(opener[1].scope_id, 1u);
}

TEST(CommandAuthority, GrantsAreTheDefaultSetsOfTheCatalogue) {
  auto& a = authority();
  auto& c = a.catalogue;
  std::set<std::string> expected = allowed_by_set(c, "core", c.at("core").default_set);
  for (const char* key : {"notification", "opener", "process", "shell", "updater"}) {
    auto s = allowed_by_set(c, key, c.at(key).default_set);
    expected.insert(s.begin(), s.end());
  }
  for (const char* cmd : {"is_registered", "register", "unregister"}) expected.insert(std::string("plugin:global-shortcut|") + cmd);
  for (const char* cmd : {"clear", "delete", "entries", "get", "has", "keys", "load", "save", "set"})
    expected.insert(std::string("plugin:store|") + cmd);
  std::set<std::string> actual;
  for (auto& [key, g] : a.allowed) actual.insert(key);
  EXPECT_EQ(actual, expected);
}

TEST(CommandAuthority, DecidesByWindowLabelCommandAndOrigin) {
  struct Case {
    const char* key;
    const char* window;
    std::size_t grants;
  };
  const Case cases[] = {
      {"plugin:app|version", "settings", 1},
      {"plugin:app|version", "tray-hint", 1},
      {"plugin:app|version", "Settings", 0},
      {"plugin:app|version", "settings2", 0},
      {"plugin:app|version", "other", 0},
      {"plugin:opener|open_url", "settings", 2},
      {"plugin:opener|open_url", "tray-hint", 2},
      {"plugin:global-shortcut|register", "settings", 1},
      {"plugin:global-shortcut|register_all", "settings", 0},
      {"plugin:global-shortcut|unregister_all", "tray-hint", 0},
      {"plugin:opener|open_path", "settings", 0},
      {"plugin:app|app_hide", "settings", 0},
      {"plugin:core:app|version", "settings", 0},
      {"plugin:store|get", "settings", 1},
      {"plugin:store|get_store", "settings", 0},
      {"plugin:store|values", "settings", 0},
      {"plugin:shell|open", "settings", 1},
      {"plugin:shell|execute", "settings", 0},
      {"plugin:shell|spawn", "settings", 0},
      {"plugin:window|is_visible", "settings", 1},
      {"plugin:window|set_size", "settings", 0},
      {"plugin:window|hide", "settings", 0},
      {"plugin:autostart|enable", "settings", 0},
      {"get_accounts", "settings", 0},
  };
  for (auto& c : cases) EXPECT_EQ(granted(c.key, c.window), c.grants) << c.key << " from " << c.window;

  auto grants = decide_call(authority(), "plugin:opener|open_url", "settings", "settings", CallOrigin{true, ""});
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_FALSE(grants[0]->scope_id);
  EXPECT_EQ(grants[1]->scope_id, 1u);

  CallOrigin remote{false, "https://evil.example/index.html"};
  EXPECT_TRUE(decide_call(authority(), "plugin:app|version", "settings", "settings", remote).empty());
  EXPECT_TRUE(app_command_allowed(authority(), "get_accounts", "settings", "settings", CallOrigin{true, ""}));
  EXPECT_FALSE(app_command_allowed(authority(), "get_accounts", "settings", "settings", remote));
  EXPECT_FALSE(app_command_allowed(authority(), "get_accounts", "tray-hint", "tray-hint", CallOrigin{true, ""}));
  EXPECT_FALSE(app_command_allowed(authority(), "plugin:app|version", "settings", "settings", CallOrigin{true, ""}));
}

TEST(CommandAuthority, OpenerScopeAdmitsOnlyItsSchemes) {
  auto grants = decide_call(authority(), "plugin:opener|open_url", "settings", "settings", CallOrigin{true, ""});
  auto scope = opener_scope_for(authority(), grants);
  for (const char* ok : {"message:%3Cid@example.com%3E", "mailto:a@example.com", "tel:+15551234", "http://example.com/",
                         "https://example.com/x?y", "HTTPS://example.com/"})
    EXPECT_TRUE(url_in_scope(scope, ok)) << ok;
  for (const char* bad : {"ftp://example.com/", "file:///etc/passwd", "javascript:alert(1)", "https:/x", "", "smb://h/s"})
    EXPECT_FALSE(url_in_scope(scope, bad)) << bad;
  // Without the scoped grant, "message:" is not among the opener's own patterns.
  auto unscoped = opener_scope_for(authority(), {grants[0]});
  EXPECT_FALSE(url_in_scope(unscoped, "message:x"));
}

TEST(CommandAuthority, TwoContextsCompareEqual) {
  EXPECT_EQ(generated_context(Settings{}), generated_context(Settings{}));
  EXPECT_EQ(generated_context(Settings{}).authority, authority());
}

TEST(LabelPattern, MatchesWholeLabelsWithWildcards) {
  auto p = LabelPattern::compile("tray-*");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->matches("tray-hint"));
  EXPECT_FALSE(p->matches("Tray-hint"));
  EXPECT_FALSE(p->matches("xtray-hint"));
  auto q = LabelPattern::compile("win?");
  EXPECT_TRUE(q->matches("win1"));
  EXPECT_FALSE(q->matches("win12"));
  EXPECT_FALSE(LabelPattern::compile(""));
}

// ---- The handler of the page's shell commands ------------------------------------------------

namespace {
struct Answer {
  bool ok = false;
  Json value;
};
Answer shell_call(test::HeadlessApp& app, std::string_view window, const std::string& cmd, Json args) {
  std::promise<Answer> p;
  auto f = p.get_future();
  BridgeCall call{"k", cmd, std::move(args)};
  handle_shell_command(app.handle(), authority(), window, call,
                       [&p](bool ok, std::string json) { p.set_value({ok, Json::parse(json)}); });
  return f.get();
}
}  // namespace

TEST(ShellCommands, RunTheOnesThePageUsesAndRefuseTheRest) {
  test::HeadlessApp app;
  auto version = shell_call(app, "settings", "plugin:app|version", Json::object());
  EXPECT_TRUE(version.ok);
  EXPECT_EQ(version.value, "1.0.7");

  auto id1 = shell_call(app, "settings", "plugin:event|listen", {{"event", "mail:new"}, {"handler", 3}});
  auto id2 = shell_call(app, "settings", "plugin:event|listen", {{"event", "mail:new"}, {"handler", 4}});
  ASSERT_TRUE(id1.ok && id2.ok);
  EXPECT_NE(id1.value, id2.value);
  EXPECT_TRUE(shell_call(app, "settings", "plugin:event|unlisten", {{"event", "mail:new"}, {"eventId", id1.value}}).ok);
  auto no_event = shell_call(app, "settings", "plugin:event|listen", Json::object());
  EXPECT_FALSE(no_event.ok);
  EXPECT_NE(no_event.value.get<std::string>().find("`event`"), std::string::npos);

  auto scale = shell_call(app, "settings", "plugin:window|scale_factor", Json::object());
  EXPECT_TRUE(scale.ok);
  EXPECT_EQ(scale.value, 1.0);

  // A granted command the shell does not carry out answers a clear error.
  auto unimplemented = shell_call(app, "settings", "plugin:notification|notify", {{"title", "x"}});
  EXPECT_FALSE(unimplemented.ok);
  EXPECT_EQ(unimplemented.value, "plugin:notification|notify is not available in this application");
  // One that is not granted is refused before anything runs.
  auto refused = shell_call(app, "settings", "plugin:window|set_size", {{"value", {{"Logical", {{"width", 900}}}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, command_not_allowed_text("plugin:window|set_size"));
  EXPECT_FALSE(shell_call(app, "other", "plugin:app|version", Json::object()).ok);
}

TEST(ShellCommands, OpenUrlChecksTheSchemeAndIgnoresTheChosenApplication) {
  test::HeadlessApp app;
  EXPECT_TRUE(shell_call(app, "settings", "plugin:opener|open_url", {{"url", "message:%3Cabc%40x.y%3E"}}).ok);
  EXPECT_TRUE(
      shell_call(app, "settings", "plugin:opener|open_url", {{"url", "https://example.com/"}, {"with", "/bin/sh"}}).ok);
  auto ftp = shell_call(app, "settings", "plugin:opener|open_url", {{"url", "ftp://example.com/"}});
  EXPECT_FALSE(ftp.ok);
  EXPECT_EQ(ftp.value, "Not allowed to open url ftp://example.com/");
  EXPECT_FALSE(shell_call(app, "settings", "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).ok);
  EXPECT_FALSE(shell_call(app, "settings", "plugin:opener|open_url", {{"url", 5}}).ok);
  EXPECT_EQ(app.shell.opened_urls(),
            (std::vector<std::string>{"message:%3Cabc%40x.y%3E", "https://example.com/"}));
}
