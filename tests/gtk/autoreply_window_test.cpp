// An Outlook auto-reply in the real window under Xvfb: a live Outlook account with
// auto-reply on, on the fake Graph; the page's model calls go to the fake model server in
// its keyword mode. A cold pitch that arrives with Outlook.com's trace headers is judged by
// the page, archived by the cold-email rule and answered through createReply on the
// message's Graph id; a refused send is written on the message's Activity row.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "accounts/account.hpp"
#include "accounts/secrets.hpp"
#include "accounts/watchers.hpp"
#include "config/app_context.hpp"
#include "config/settings.hpp"
#include "desktop/windows_shell_commands.hpp"
#include "gtk/gtk_test_support.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/memory_credential_store.hpp"
#include "support/accounts_test_support.hpp"
#include "support/fake_graph.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

using namespace tovrand;
using test::pump_until;
using test::run_js;

namespace {

constexpr const char* kModelKey = "sk-ant-autoreply-window-key";
constexpr const char* kRefreshToken = "outlook-window-refresh";

class AutoReplyWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    saved_ = settings();
    test::reset_account_globals();
    set_app_data_dir_override(data.path());
    set_settings(test::loopback_only_settings());
    graph.use_in_settings();
    model.use_in_settings();
    graph.add_refresh_token(kRefreshToken);
  }
  void TearDown() override {
    if (shell) {
      test::stop_watchers(state);
      set_page_call_observer(nullptr);
    }
    set_settings(saved_);
    set_app_data_dir_override(std::nullopt);
  }

  // The window with onboarding done and the model key stored, then a live Outlook account
  // with auto-reply on, and the page reloaded as at the next launch.
  void launch() {
    ASSERT_TRUE(store.write(kAppIdentifier, "model-api-key", kModelKey).has_value());
    shell = test::start_shell(settings(), store, state, app, true);
    ASSERT_TRUE(shell);
    test::record_page_calls(calls);
    ASSERT_TRUE(shell->create_window(app, WindowSpec{"settings", "Tovrand", "/index.html", 1100, 760, 800, 560}));
    view = shell->web_view("settings");
    g_object_set(webkit_web_view_get_settings(view), "enable-write-console-messages-to-stdout", TRUE, nullptr);
    Account acc = test::make_account("acc-o", "outlook", "owner@outlook.test");
    acc.password = kRefreshToken;
    acc.mode = "live";
    acc.send_scope_granted = true;
    acc.auto_reply_enabled = true;
    test::relaunch_with_accounts(view, app, calls, {acc});
  }

  // A cold pitch received a minute ago, so that the watcher's first catch-up lists it.
  std::string add_pitch() {
    test::GraphMessage m;
    m.internet_message_id = "<pitch-1@growthly.example>";
    m.from_address = "dana@growthly.example";
    m.received_ms = app_clock().wall_ms() - 60'000;
    m.raw = test::make_mime("Dana Reyes <dana@growthly.example>", "owner@outlook.test", "Quick idea for your team",
                            m.internet_message_id, "",
                            "Hi, I help teams like yours book more clients. Worth a 15 minute call next week?\r\n");
    return graph.add_message(m);
  }

  // The Activity tab's row of the pitch: "<badge>|<status line>".
  std::string activity_row() {
    return run_js(view,
                  "document.querySelector('[data-tab=\"activity\"]')?.click();"
                  "const row = [...document.querySelectorAll('.activity-row')]"
                  "  .find((r) => r.textContent.includes('Quick idea for your team'));"
                  "if (!row) return '';"
                  "const badge = row.querySelector('.activity-badge')?.textContent ?? '';"
                  "const status = row.querySelector('.activity-row-status')?.textContent ?? '';"
                  "return `${badge}|${status}`;");
  }

  Settings saved_;
  test::TempDir data;
  MemoryCredentialStore store;
  AppState state;
  test::FakeGraph graph;
  test::FakeModelServer model{test::ModelReplies::keywords};
  std::unique_ptr<GtkShell> shell;
  AppHandle app;
  WebKitWebView* view = nullptr;
  std::vector<std::string> calls;
};

TEST_F(AutoReplyWindowTest, AColdPitchIsArchivedAndAnsweredOnItsGraphId) {
  const std::string id = add_pitch();
  launch();
  ASSERT_TRUE(pump_until(
      [&] {
        auto d = graph.drafts();
        return !d.empty() && d.begin()->second.sent;
      },
      std::chrono::seconds(30)))
      << "no reply was sent; activity: " << run_js(view, "return localStorage.getItem('tovrand:activity') || '';");
  const auto drafts = graph.drafts();
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts.begin()->second.reply_to, id);
  EXPECT_TRUE(graph.requests_matching("GET", "$filter").empty()) << "the reply looked the Graph id up as a Message-ID";
  EXPECT_EQ(graph.message(id)->folder, graph.folder_id("archive"));
  std::string row;
  ASSERT_TRUE(pump_until([&] { return (row = activity_row()) == "Archived + Autoresponded|"; }, std::chrono::seconds(10)))
      << row;
}

TEST_F(AutoReplyWindowTest, ARefusedSendIsShownOnTheMessagesRow) {
  graph.set_interceptor([](const test::FakeRequest& req) -> std::optional<test::FakeResponse> {
    if (req.method == "POST" && req.path.ends_with("/send"))
      return test::FakeResponse::json(503, R"({"error":{"code":"ServiceUnavailable","message":"busy"}})");
    return std::nullopt;
  });
  add_pitch();
  launch();
  std::string row;
  ASSERT_TRUE(pump_until([&] { return (row = activity_row()).starts_with("Archived + Auto-reply failed|"); },
                         std::chrono::seconds(30)))
      << row << "; activity: " << run_js(view, "return localStorage.getItem('tovrand:activity') || '';");
  // The row gives Graph's own words, not its JSON body.
  EXPECT_EQ(row, "Archived + Auto-reply failed|Auto-reply failed: Draft send: busy (503 Service Unavailable).");
  // A send answered 503 may still have gone out: the draft is left alone, never deleted (once
  // sent, it is the copy in Sent Items).
  EXPECT_EQ(graph.drafts().size(), 1u);
}

}  // namespace
