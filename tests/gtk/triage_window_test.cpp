// The whole new-mail road in the real window under Xvfb: a live Gmail account on the fake
// Google, the model key in the session's real keyring, the Anthropic base on the fake model
// server. A message that arrives at the fake Gmail is noticed by the watcher, classified by
// the page's own request (origin "app://localhost", under the app's content security
// policy) and archived back at the fake Gmail by the built-in cold-email rule.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unistd.h>
#include <memory>
#include <optional>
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
#include "shell/secret_service_store.hpp"
#include "support/accounts_test_support.hpp"
#include "support/fake_google.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace tovrand;
using test::artifacts_dir;
using test::save_snapshot;
using test::FakeGmailMessage;
using test::FakeGoogle;
using test::FakeModelServer;
using test::pump_until;
using test::rfc822;
using test::run_js;

namespace {

constexpr const char* kModelKey = "sk-ant-window-test-key";
constexpr const char* kRefreshToken = "1//window-refresh";


// The session's real Secret Service under a service name of this process's own, so that tests
// running at the same time in the same keyring (the secret store's own tests, the other test
// here) never see each other's entries. Entries are removed at the end.
class OwnServiceStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
    return real_.read(mapped(service), user);
  }
  Status write(std::string_view service, std::string_view user, std::string_view secret) override {
    return real_.write(mapped(service), user, secret);
  }
  Status remove(std::string_view service, std::string_view user) override { return real_.remove(mapped(service), user); }
  void remove_all() {
    for (auto user : {kAccountSecretsUser, std::string_view("model-api-key")}) (void)remove(kAppIdentifier, user);
  }

 private:
  std::string mapped(std::string_view service) const {
    return fmt::format("{}.triage-window-test-{}", service, static_cast<long>(::getpid()));
  }
  SecretServiceStore real_;
};

class TriageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) GTEST_SKIP() << "needs a D-Bus session with an unlocked keyring (devtest.sh)";
    saved_ = settings();
    test::reset_account_globals();
    set_app_data_dir_override(data.path());

    // Every remote endpoint on loopback: Google on its fake, the model services and the
    // block-list resolver on the fake model server.
    set_settings(test::loopback_only_settings());
    google.install_settings();
    model.use_in_settings();
    model.use_as_resolver();

    google.add_refresh_token(kRefreshToken);
    model.set_valid_key(kModelKey);
    model.set_reply_text(R"({"category":"cold_email","confidence":94,"reasoning":"asks a stranger for a sales call"})");
  }
  void TearDown() override {
    if (shell) {
      // The watcher goes on in the background otherwise, against a fake that is about to go.
      test::stop_watchers(state);
      set_page_call_observer(nullptr);
    }
    store.remove_all();
    set_settings(saved_);
    set_app_data_dir_override(std::nullopt);
  }

  void open_window() {
    shell = test::start_shell(settings(), store, state, app, true);
    ASSERT_TRUE(shell);
    test::record_page_calls(calls);
    ASSERT_TRUE(shell->create_window(app, WindowSpec{"settings", "Tovrand", "/index.html", 1100, 760, 800, 560}));
    view = shell->web_view("settings");
    // The page's console in the test log: what the pipeline said is what explains a failure.
    g_object_set(webkit_web_view_get_settings(view), "enable-write-console-messages-to-stdout", TRUE, nullptr);
  }

  // The model key in the real keyring, the window open with onboarding done, a live Gmail
  // account connected, and the page reloaded as at the next launch.
  // `mode` unset is an account just connected, before anyone chose its mode.
  void launch(std::optional<std::string> mode = "live", bool setup_done = true) {
    ASSERT_TRUE(store.write(kAppIdentifier, "model-api-key", kModelKey).has_value());
    open_window();
    Account acc = test::make_account("acc-1", "gmail", "owner@example.com");
    acc.password = kRefreshToken;
    acc.mode = std::move(mode);
    test::relaunch_with_accounts(view, app, calls, {acc}, setup_done);
  }

  static FakeGmailMessage cold_message(const std::string& message_id) {
    FakeGmailMessage m;
    m.raw = rfc822({"From: Dana Reyes <dana@growthly.example>", "To: owner@example.com",
                    "Subject: Quick idea for your team", "Message-ID: " + message_id},
                   "Hi, I help teams like yours book more clients. Worth a 15 minute call next week?");
    return m;
  }

  // The message leaves the fake inbox through the page's one classification, asked under the
  // page's own origin, and the activity feed records the cold-email rule's archive.
  void expect_archived_and_recorded(const std::string& id) {
    auto archived = [&] {
      auto labels = google.labels_of(id);
      return std::find(labels.begin(), labels.end(), "INBOX") == labels.end();
    };
    bool done = pump_until(archived, std::chrono::seconds(20));
    ASSERT_TRUE(done) << "the message was never archived; activity: "
                      << run_js(view, "return localStorage.getItem('tovrand:activity') || '';");
    EXPECT_FALSE(google.requests_to("/modify", "POST").empty());

    // After the browser's preflight, which the fake answers as the service does.
    std::vector<test::FakeRequest> asked;
    for (auto& r : model.requests_to("/v1/messages"))
      if (r.method == "POST") asked.push_back(r);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Origin"), "app://localhost");
    EXPECT_EQ(asked[0].header("x-api-key"), kModelKey);

    ASSERT_TRUE(pump_until(
        [&] {
          return run_js(view,
                        "const a = JSON.parse(localStorage.getItem('tovrand:activity') || '[]');"
                        "const it = a.find((i) => i.subject === 'Quick idea for your team');"
                        "return it ? `${it.action} ${it.category} ${it.matchedRuleId}` : '';") ==
                 "archived cold_email cold";
        },
        std::chrono::seconds(10)))
        << run_js(view, "return localStorage.getItem('tovrand:activity') || '';");
  }

  Settings saved_;
  test::TempDir data;
  OwnServiceStore store;
  AppState state;
  FakeGoogle google;
  FakeModelServer model;
  std::unique_ptr<GtkShell> shell;
  AppHandle app;
  WebKitWebView* view = nullptr;
  std::vector<std::string> calls;
};

TEST_F(TriageWindowTest, NewGmailMessageIsClassifiedByThePageAndArchived) {
  launch();
  // The watcher is up once it has listed the catch-up window; the message arrives after it.
  ASSERT_TRUE(pump_until([&] { return !google.requests_to("/messages", "GET").empty(); }, std::chrono::seconds(15)))
      << "the Gmail watcher never listed the inbox";
  std::string id = google.add_message(cold_message("<cold-1@growthly.example>"));
  expect_archived_and_recorded(id);
  run_js(view, "document.querySelector('[data-tab=\"activity\"]')?.click(); return 'ok';");
  pump_until([] { return false; }, std::chrono::milliseconds(600));
  EXPECT_TRUE(save_snapshot(view, "triage-window-activity.png"));
}

// Mail that came while the app was closed reaches the page through the watcher's catch-up,
// right after the page reported ready: the page must already know the account by then.
TEST_F(TriageWindowTest, MailFromBeforeTheLaunchIsJudgedByTheCatchUp) {
  std::string id = google.add_message(cold_message("<cold-2@growthly.example>"));
  launch();
  expect_archived_and_recorded(id);
}

// An account connected in the setup wizard has no mode yet, and its watcher runs from the
// moment it is connected. While setup is unfinished its mail waits as a preview: the wizard
// promises that nothing is touched until the user goes live.
TEST_F(TriageWindowTest, MailArrivingDuringSetupIsOnlyPreviewed) {
  launch(std::nullopt, /*setup_done=*/false);
  ASSERT_TRUE(pump_until([&] { return !google.requests_to("/messages", "GET").empty(); }, std::chrono::seconds(15)))
      << "the Gmail watcher never listed the inbox";
  std::string id = google.add_message(cold_message("<cold-3@growthly.example>"));
  ASSERT_TRUE(pump_until(
      [&] {
        return run_js(view,
                      "const a = JSON.parse(localStorage.getItem('tovrand:activity') || '[]');"
                      "const it = a.find((i) => i.subject === 'Quick idea for your team');"
                      "return it ? `${it.action} ${it.previewed}` : '';") == "archived true";
      },
      std::chrono::seconds(20)))
      << run_js(view, "return localStorage.getItem('tovrand:activity') || '';");
  EXPECT_TRUE(google.requests_to("/modify", "POST").empty());
  auto labels = google.labels_of(id);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "INBOX"), labels.end());
  // The wizard is what the user sees meanwhile.
  EXPECT_EQ(run_js(view, "return document.querySelector('ol.wizard-steps') ? 'wizard' : document.body.innerText.slice(0, 200);"),
            "wizard");
}

// A steady history pass that lists a message Gmail refuses to hand out (503 past every retry)
// says so: Diagnostics shows the pass's shortfall with the account and Gmail's words, as a
// catch-up's shortfall reads, never a quiet "Poll completed".
TEST_F(TriageWindowTest, ASteadyPassThatCannotReadAMessageSaysSoInDiagnostics) {
  launch();
  ASSERT_TRUE(pump_until([&] { return !google.requests_to("/messages", "GET").empty(); }, std::chrono::seconds(15)))
      << "the Gmail watcher never listed the inbox";
  ASSERT_EQ(run_js(view, "localStorage.setItem('tovrand:diagnosticsEnabled', 'true'); return 'ok';"), "ok");
  auto ready = [&] { return std::count(calls.begin(), calls.end(), "frontend_ready"); };
  webkit_web_view_reload(view);
  ASSERT_TRUE(pump_until([&] { return ready() >= 3; }, std::chrono::seconds(30)));
  std::string id = google.add_message(cold_message("<cold-4@growthly.example>"));
  google.set_override([id](const test::FakeRequest& r) -> std::optional<test::FakeResponse> {
    if (r.path.ends_with("/messages/" + id))
      return test::FakeResponse::json(503, R"({"error":{"code":503,"message":"Backend Error"}})");
    return std::nullopt;
  });
  run_js(view, "document.querySelector('[data-tab=\"diagnostics\"]')?.click(); return 'ok';");
  const std::string expected = "1 message of owner@example.com could not be read";
  ASSERT_TRUE(pump_until(
      [&] {
        return run_js(view, "return String(document.body.innerText.includes('Poll incomplete (gmail/history)') && "
                            "document.body.innerText.includes(" + dump_json(Json(expected)) + "));") == "true";
      },
      std::chrono::seconds(30)))
      << run_js(view, "return document.body.innerText.slice(0, 2000);");
  EXPECT_NE(run_js(view, "return document.body.innerText;").find("Backend Error"), std::string::npos);
  pump_until([] { return false; }, std::chrono::milliseconds(600));
  // What the picture is about stands in view, not under a dialog or below the fold.
  EXPECT_EQ(run_js(view,
                   "const e = [...document.querySelectorAll('main *')].find((n) => n.childElementCount === 0 &&"
                   " n.textContent.trim() === 'Poll incomplete (gmail/history)'); if (!e) return 'missing';"
                   "const r = e.getBoundingClientRect(); const hit = document.elementFromPoint(r.left + r.width / 2,"
                   " r.top + r.height / 2); return String(r.bottom <= window.innerHeight && !!hit && e.contains(hit));"),
            "true");
  EXPECT_TRUE(save_snapshot(view, "triage-window-diagnostics-shortfall.png"));
}

}  // namespace
