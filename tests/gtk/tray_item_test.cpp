// The tray icon as a desktop's tray host meets it: a minimal StatusNotifierWatcher on the
// test's private session bus receives the item's registration, reads its tooltip, clicks
// the icon and the menu's entries through dbusmenu.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "desktop/tray_images.hpp"
#include "gtk/gtk_test_support.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/memory_credential_store.hpp"
#include "gtk/sni_watcher.hpp"
#include "support/temp_dir.hpp"

using namespace tovrand;
using test::pump_until;
using test::MiniWatcher;

namespace {

struct MenuEntry {
  int id = 0;
  std::string label;
  std::string shortcut;  // "Control+Super+p"
};

// The top level of the item's menu as a host reads it.
std::vector<MenuEntry> menu_layout(MiniWatcher& w, const std::string& item) {
  std::vector<MenuEntry> out;
  const gchar* none[] = {nullptr};
  GVariant* r = w.call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii^as)", 0, -1, none));
  if (!r) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);  // (ia{sv}av)
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    g_variant_get_child(child, 0, "i", &e.id);
    GVariant* props = g_variant_get_child_value(child, 1);
    if (GVariant* label = g_variant_lookup_value(props, "label", G_VARIANT_TYPE_STRING)) {
      e.label = g_variant_get_string(label, nullptr);
      g_variant_unref(label);
    } else if (GVariant* type = g_variant_lookup_value(props, "type", G_VARIANT_TYPE_STRING)) {
      e.label = "-";
      g_variant_unref(type);
    }
    if (GVariant* sc = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
      for (gsize k = 0; k < g_variant_n_children(sc); ++k) {
        GVariant* chord = g_variant_get_child_value(sc, k);
        for (gsize j = 0; j < g_variant_n_children(chord); ++j) {
          GVariant* key = g_variant_get_child_value(chord, j);
          if (!e.shortcut.empty()) e.shortcut += "+";
          e.shortcut += g_variant_get_string(key, nullptr);
          g_variant_unref(key);
        }
        g_variant_unref(chord);
      }
      g_variant_unref(sc);
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    out.push_back(std::move(e));
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

class TrayItem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a private session bus";
    set_app_data_dir_override(data.path());
    shell = std::make_unique<GtkShell>(config::generated_context(Settings{}), &store);
    ASSERT_TRUE(shell->init());
    if (!watcher.available()) GTEST_SKIP() << "no session bus";
  }
  void TearDown() override {
    shell.reset();
    set_app_data_dir_override(std::nullopt);
  }

  TraySpec spec() {
    TraySpec s;
    s.id = "main";
    s.image = *decode_tray_image(tray_plain_png(), "plain");
    s.tooltip = "Tovrand";
    s.menu.items = {menu_text("show", "Open Tovrand", "Ctrl+Cmd+P"), menu_text("feedback", "Send Feedback"),
                    menu_separator(), menu_text("quit", "Quit")};
    s.on_menu = [this](const std::string& id) { chosen.push_back(id); };
    s.on_icon = [this](const TrayIconEvent& e) { icon_events.push_back(e); };
    return s;
  }

  test::TempDir data;
  MemoryCredentialStore store;
  std::unique_ptr<GtkShell> shell;
  MiniWatcher watcher;
  std::vector<std::string> chosen;
  std::vector<TrayIconEvent> icon_events;
};

}  // namespace

TEST_F(TrayItem, AWatcherStartedLaterGetsTheItemItsTooltipClicksAndMenu) {
  ASSERT_TRUE(shell->create_tray(spec()));
  EXPECT_FALSE(shell->tray_host_connected()) << "no watcher yet: no host shows the icon";

  // The watcher comes up after the app, as a panel restarting would.
  ASSERT_TRUE(watcher.start());
  std::string item = shell->tray_bus_name();
  // Other copies of the app on the test's bus may register too; ours must be among them.
  auto registered = [&] {
    auto all = watcher.registered();
    return std::find(all.begin(), all.end(), item) != all.end();
  };
  ASSERT_TRUE(pump_until(registered, std::chrono::seconds(10)));
  EXPECT_TRUE(pump_until([&] { return shell->tray_host_connected(); }, std::chrono::seconds(10)));

  // The tooltip is the item's own property; the menu has no stand-in row for it.
  EXPECT_EQ(watcher.tooltip_title(item), "Tovrand");
  ASSERT_TRUE(shell->set_tray_tooltip("main", "Tovrand (Learning mode)"));
  EXPECT_EQ(watcher.tooltip_title(item), "Tovrand (Learning mode)");
  EXPECT_EQ(shell->tray_menu_rows(), (std::vector<std::string>{"Open Tovrand", "Send Feedback", "-", "Quit"}));

  // A left click on the icon is the item's Activate: a plain left click reaches the handler.
  GVariant* r = watcher.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                             g_variant_new("(ii)", 10, 10));
  ASSERT_TRUE(r);
  g_variant_unref(r);
  ASSERT_TRUE(pump_until([&] { return !icon_events.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(icon_events.front().button, MouseButton::Left);
  EXPECT_EQ(icon_events.front().kind, TrayIconEventKind::Click);
  EXPECT_EQ(icon_events.front().state, MouseButtonState::Up);

  // The menu as a host reads it: "Open Tovrand" carries its shortcut; clicking reports its id.
  auto rows = menu_layout(watcher, item);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].label, "Open Tovrand");
  EXPECT_EQ(rows[0].shortcut, "Control+Super+p");
  EXPECT_EQ(rows[2].label, "-");
  r = watcher.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", rows[1].id, "clicked", g_variant_new_int32(0), 0u));
  if (r) g_variant_unref(r);
  ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(chosen, (std::vector<std::string>{"feedback"}));

  // A new menu replaces the old one whole; its items report their own ids.
  Menu next;
  next.items = {menu_text("upgrade_app", "Upgrade to 2.0.0\u2026"), menu_text("golive:a_1", "Go live with a_b@example.com"),
                menu_text("quit", "Quit")};
  ASSERT_TRUE(shell->set_tray_menu("main", next));
  rows = menu_layout(watcher, item);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].label, "Upgrade to 2.0.0\u2026");
  EXPECT_EQ(rows[1].label, "Go live with a__b@example.com") << "an underscore is no mnemonic mark";
  chosen.clear();
  r = watcher.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", rows[2].id, "clicked", g_variant_new_int32(0), 0u));
  if (r) g_variant_unref(r);
  ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit"}));

  // The watcher going away leaves no host: closing the window then minimises it.
  watcher.stop();
  EXPECT_TRUE(pump_until([&] { return !shell->tray_host_connected(); }, std::chrono::seconds(10)));
}
