// The Dropzone in the real window under Xvfb, with the fake model server: a message file
// saved from a Gmail account is opened by the native side, judged with the verdict Gmail's
// rule reads from the file's own Authentication-Results, and classified by the page's own
// model request. The bank's authenticated sign-in alert is let through, as live triage lets
// it through; a lookalike with the same words is trashed. Apply Rule acts on the account's
// own message, found at Gmail by the file's Message-ID, once. (The drag itself is the drag
// test's.)
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "accounts/account.hpp"
#include "accounts/secrets.hpp"
#include "config/app_context.hpp"
#include "config/settings.hpp"
#include "gtk/gtk_test_support.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/memory_credential_store.hpp"
#include "support/accounts_test_support.hpp"
#include "support/fake_google.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace tovrand;
using test::pump_until;
using test::run_js;

namespace {

namespace fs = std::filesystem;

std::string js_text(const std::string& s) { return Json(s).dump(); }

const char* const kSignIn = "Security alert: new sign-in to your account";

// A message file as Gmail hands it out: its receiving service's verdict is a header.
std::string message_file(const std::string& from, const std::string& dkim_domain, const std::string& id) {
  return "Authentication-Results: mx.google.com;\r\n       dkim=pass header.i=@" + dkim_domain + " header.d=" + dkim_domain +
         "\r\nFrom: " + from + "\r\nTo: maria@example.com\r\nSubject: " + kSignIn + "\r\nMessage-ID: <" + id +
         ">\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "We noticed a new sign-in to your account from a new device. If this was you, no action is needed.\r\n";
}

class DropzoneWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    saved_ = settings();
    set_app_data_dir_override(data.path());
    reset_secret_state_for_tests();
    model.use_in_settings();
    model.use_as_resolver();
    // The model calls both notices spam: only the authentication tells them apart.
    model.set_reply_text(R"({"category":"spam","confidence":95,"reasoning":"an account notice"})");
    ASSERT_TRUE(store.write(std::string(kAppIdentifier), "model-api-key", "sk-window-test").has_value());
    google.install_settings();
    google.set_email("maria@example.com");
    google.add_refresh_token("1//refresh", 3599);
    google.enforce_limits(true);
    shell = test::start_shell(settings(), store, state, app);
    ASSERT_TRUE(shell);
    // Disabled: no watcher reaches for a provider, and the Dropzone still knows the account.
    Account account = test::make_account("acc-1", "gmail", "maria@example.com");
    account.enabled = false;
    account.password = "1//refresh";
    ASSERT_TRUE(save_accounts(app, {account}).has_value());
    test::record_page_calls(calls);
    ASSERT_TRUE(shell->create_window(app, WindowSpec{"settings", "Tovrand", "/index.html", 1200, 800, 800, 560}));
    view = shell->web_view("settings");
    ASSERT_TRUE(pump_until([&] { return ready(); }, std::chrono::seconds(30))) << "the page never got ready";
    run_js(view,
           "localStorage.setItem('tovrand:onboardingComplete', 'true');"
           "localStorage.setItem('tovrand:modelConfig', JSON.stringify({provider: 'anthropic', model: 'claude-haiku-4-5-20251001',"
           " ollamaModel: 'qwen3'}));"
           "localStorage.setItem('tovrand:settings', JSON.stringify({spamhausEnabled: false}));"
           "return 'ok';");
    calls.clear();
    webkit_web_view_reload(view);
    ASSERT_TRUE(pump_until([&] { return ready(); }, std::chrono::seconds(30)));
  }
  void TearDown() override {
    set_page_call_observer(nullptr);
    set_app_data_dir_override(std::nullopt);
    if (saved_) set_settings(*saved_);
  }
  bool ready() const { return std::find(calls.begin(), calls.end(), "frontend_ready") != calls.end(); }
  bool wait_for(const std::string& expr, std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (run_js(view, "return String(!!(" + expr + "));") == "true") return true;
      pump_until([] { return false; }, std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string page_text() { return run_js(view, "return document.body.innerText;"); }

  // Drops the file on the Dropzone as the shell reports a drop, and gives the result's badge.
  std::string badge_for(const fs::path& file) {
    run_js(view, "const b = document.querySelector('[data-testid=\"drop-result\"]') ? [...document.querySelectorAll('button')]"
                 ".find((x) => x.textContent.trim() === 'Clear') : null; if (b) b.click(); return 'ok';");
    EXPECT_TRUE(wait_for("document.querySelector('[data-testid=\"drop-area\"]')", std::chrono::seconds(10)));
    run_js(view, "window.__tovrandEvent('webview:drag-drop', JSON.stringify({paths: [" + js_text(file.string()) +
                     "], position: {x: 400, y: 300}})); return 'ok';");
    EXPECT_TRUE(wait_for("document.querySelector('[data-testid=\"drop-badge\"]')", std::chrono::seconds(60))) << page_text();
    return run_js(view, "return document.querySelector('[data-testid=\"drop-badge\"]').textContent;");
  }

  // Clicks the button of that text and waits for the apply row to say how it went.
  std::string apply_rule() {
    run_js(view, "[...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Apply Rule').click(); return 'ok';");
    EXPECT_TRUE(wait_for("document.querySelector('.apply-row span')", std::chrono::seconds(30))) << page_text();
    return run_js(view, "return document.querySelector('.apply-row span').textContent;");
  }

  std::optional<Settings> saved_;
  test::FakeGoogle google;
  test::TempDir data;
  test::TempDir files;
  test::FakeModelServer model;
  MemoryCredentialStore store;
  AppState state;
  std::unique_ptr<GtkShell> shell;
  AppHandle app;
  WebKitWebView* view = nullptr;
  std::vector<std::string> calls;
};

TEST_F(DropzoneWindow, AnAuthenticatedAlertIsKeptAndALookalikeIsTrashed) {
  fs::path alert = files.path() / "alert.eml", lure = files.path() / "lure.eml";
  ASSERT_TRUE(write_file_atomic(alert, message_file("Chase <no-reply@alertsp.chase.com>", "alertsp.chase.com", "a1@chase.com")).has_value());
  // Signed by the bank's domain it names, sent from another one: the verdict does not cover it.
  ASSERT_TRUE(write_file_atomic(lure, message_file("Chase Security <alerts@chase-account-verify.com>", "chase.com", "l1@verify.com")).has_value());
  ASSERT_TRUE(wait_for("document.querySelector('[data-tab=\"dropzone\"]')", std::chrono::seconds(15))) << page_text();
  run_js(view, "document.querySelector('[data-tab=\"dropzone\"]').click(); return 'ok';");

  EXPECT_EQ(badge_for(alert), "Allowed to inbox") << page_text();
  EXPECT_NE(page_text().find("Security Alert"), std::string::npos) << page_text();
  EXPECT_TRUE(test::save_snapshot(view, "dropzone-authenticated-alert.png"));
  EXPECT_EQ(badge_for(lure), "Trash") << page_text();
  EXPECT_EQ(page_text().find("authentication could not be checked"), std::string::npos) << page_text();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "inbound_verdict"), 2);
  EXPECT_GE(model.requests().size(), 2u);
}

}  // namespace

namespace {

// The lure is in the Gmail account: Apply Rule trashes the account's own message, found by
// the file's Message-ID; the same file dropped again names no message Gmail still lists
// outside its trash, so nothing is sent a second time.
TEST_F(DropzoneWindow, ApplyRuleTrashesTheAccountsOwnMessageOnce) {
  fs::path lure = files.path() / "lure.eml";
  const std::string raw = message_file("Chase Security <alerts@chase-account-verify.com>", "chase.com", "l1@verify.com");
  ASSERT_TRUE(write_file_atomic(lure, raw).has_value());
  test::FakeGmailMessage m;
  m.raw = raw;
  m.labels = {"INBOX"};
  const std::string id = google.add_message(m);
  ASSERT_TRUE(wait_for("document.querySelector('[data-tab=\"dropzone\"]')", std::chrono::seconds(15))) << page_text();
  run_js(view, "document.querySelector('[data-tab=\"dropzone\"]').click(); return 'ok';");

  EXPECT_EQ(badge_for(lure), "Trash") << page_text();
  EXPECT_EQ(apply_rule(), "Rule applied.") << page_text();
  auto labels = google.labels_of(id);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "TRASH"), labels.end());
  EXPECT_TRUE(test::save_snapshot(view, "dropzone-rule-applied.png"));
  EXPECT_EQ(badge_for(lure), "Trash") << page_text();
  EXPECT_EQ(apply_rule(), "This email is not in maria@example.com, so the rule was not applied to anything.") << page_text();
  EXPECT_TRUE(test::save_snapshot(view, "dropzone-not-in-account.png"));
  EXPECT_EQ(google.requests_to("/trash", "POST").size(), 1u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "apply_mail_action"), 1);
}

}  // namespace
