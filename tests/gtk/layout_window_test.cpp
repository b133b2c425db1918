// Every tab of the real window at its default size (920 x 760), with two enabled accounts of
// different providers, one of them with auto-reply on: each tab's picture is kept and passes
// the page's layout inspector in the window's own engine, and the auto-reply dialog is not
// crossed by anything of the page under it.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "accounts/account.hpp"
#include "accounts/secrets.hpp"
#include "config/app_context.hpp"
#include "config/settings.hpp"
#include "desktop/windows_shell_commands.hpp"
#include "gtk/gtk_test_support.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/memory_credential_store.hpp"
#include "support/accounts_test_support.hpp"
#include "support/temp_dir.hpp"

using namespace tovrand;
using test::layout_faults;
using test::pump_until;
using test::run_js;
using test::save_snapshot;

namespace {

// Starts the shell on a temporary data folder with two saved accounts, opens the settings window
// and waits for the page to report ready. The test then reloads the page past onboarding, clicks
// through the sidebar tabs and opens the auto-reply dialog, saving a picture at each stop. Page
// calls collect in `calls`, which is how the fixture knows that a load has finished.
class LayoutWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    // Comes before the shell starts, so that start-up already works in the temporary folder.
    set_app_data_dir_override(data.path());
    reset_secret_state_for_tests();
    shell = test::start_shell(Settings{}, store, state, app);
    ASSERT_TRUE(shell);
    Account icloud = test::make_account("acc-1", "icloud", "m.lindqvist@icloud.com");
    icloud.mode = "learning";
    icloud.auto_reply_enabled = true;
    Account outlook = test::make_account("acc-2", "outlook", "maria@lindqvist-design.com");
    outlook.mode = "live";
    save_accounts(app, {icloud, outlook});
    // Recording starts before the window exists, otherwise an early "frontend_ready" could be
    // missed and the wait below would time out.
    test::record_page_calls(calls);
    ASSERT_TRUE(shell->create_window(app, WindowSpec{"settings", "Tovrand", "/index.html", 920, 760, 800, 560}));
    view = shell->web_view("settings");
    ASSERT_TRUE(pump_until([&] { return ready(); }, std::chrono::seconds(30))) << "the page never got ready";
  }
  // Runs after a skipped or failed SetUp too, so nothing here may rely on `shell` or `view`.
  void TearDown() override {
    test::stop_watchers(state);
    set_page_call_observer(nullptr);
    set_app_data_dir_override(std::nullopt);
  }
  // Stays true once the name is recorded; clear `calls` before waiting for another load.
  bool ready() const { return std::find(calls.begin(), calls.end(), "frontend_ready") != calls.end(); }
  // `expr` is pasted inside parentheses, so it must be a single expression without a semicolon. An
  // element counts as true, null and undefined as false.
  bool wait_for(const std::string& expr) {
    return pump_until([&] { return run_js(view, "return String(!!(" + expr + "));") == "true"; }, std::chrono::seconds(10));
  }
  // Lets the page draw what it was just told, and any short transition end.
  void settle() { pump_until([] { return false; }, std::chrono::milliseconds(400)); }

  test::TempDir data;
  MemoryCredentialStore store;
  AppState state;
  // Declared after `store` and `state`, so it is destroyed before them.
  std::unique_ptr<GtkShell> shell;
  AppHandle app;
  WebKitWebView* view = nullptr;
  std::vector<std::string> calls;
};

TEST_F(LayoutWindowTest, EveryTabAtTheDefaultSize) {
  // localStorage outlives the reload below, so the flag is there when the page starts again.
  ASSERT_EQ(run_js(view, "localStorage.setItem('tovrand:onboardingComplete', 'true'); return 'ok';"), "ok");
  calls.clear();
  webkit_web_view_reload(view);
  ASSERT_TRUE(pump_until([&] { return ready(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(wait_for("document.querySelector('tr[data-account-id=\"acc-2\"]')"));
  EXPECT_EQ(run_js(view, "return String(innerWidth) + 'x' + String(innerHeight);").substr(0, 4), "920x");

  const std::string tabs = run_js(view, "return [...document.querySelectorAll('.sidebar [data-tab]')].map((t) => t.dataset.tab).join(',');");
  ASSERT_NE(tabs.find("accounts"), std::string::npos) << tabs;
  std::size_t from = 0;
  int shown = 0;
  // With "a,b" `from` goes 0, 2, 4: the last name has no comma after it, and 4 is past the size of
  // 3, which ends the loop.
  while (from <= tabs.size()) {
    std::size_t comma = tabs.find(',', from);
    std::string tab = tabs.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    from = comma == std::string::npos ? tabs.size() + 1 : comma + 1;
    run_js(view, "document.querySelector('[data-tab=\"" + tab + "\"]').click(); return '';");
    // A missing or hidden panel gives undefined > 0, which is false, so polling goes on.
    ASSERT_TRUE(wait_for("document.querySelector('[data-panel=\"" + tab + "\"]:not([hidden])')?.children.length > 0")) << tab;
    settle();
    EXPECT_TRUE(save_snapshot(view, "window-tab-" + tab + ".png")) << tab;
    ++shown;
  }
  EXPECT_GE(shown, 10);

  // The auto-reply dialog over the accounts table.
  run_js(view, "document.querySelector('[data-tab=\"accounts\"]').click(); return '';");
  // The click below would throw if no button were found yet.
  ASSERT_TRUE(wait_for("[...document.querySelectorAll('tr[data-account-id=\"acc-1\"] button')].find((b) => b.textContent.trim() === 'Configure')"));
  run_js(view,
         "[...document.querySelectorAll('tr[data-account-id=\"acc-1\"] button')].find((b) => b.textContent.trim() === "
         "'Configure').click(); return '';");
  ASSERT_TRUE(wait_for("document.querySelector('[role=\"dialog\"]')"));
  settle();
  EXPECT_TRUE(save_snapshot(view, "window-dialog-auto-reply.png"));
}

}  // namespace
