// A new user's first hour in the real window under Xvfb, once per provider kind (a loopback
// Dovecot as iCloud, the fake Gmail, the fake Graph), with the fake model server in its
// keyword mode: mail arrives while the setup wizard is at step 1, setup is finished through
// its sixth step, an Inbox Cleaner review is left open, every account goes live (the
// previews are replayed) and the open review is applied. Each message is acted on exactly
// once at the server, the go-live dialog counts the review's previews, and Analytics counts
// what the server saw.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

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
#include "support/dovecot.hpp"
#include "support/fake_google.hpp"
#include "support/fake_graph.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

using namespace tovrand;
using test::pump_until;
using test::run_js;
using test::save_snapshot;

namespace {

constexpr const char* kModelKey = "sk-ant-handled-once-key";
constexpr const char* kRefreshToken = "handled-once-refresh";
// Two days old: older than the watchers' catch-up, inside the wizard's and the Cleaner's scans.
constexpr std::int64_t kOldMs = 2 * 24 * 3600 * 1000LL;
constexpr int kNewsletters = 4;  // archived by the newsletter rule: previewed by the wizard's review
constexpr int kSales = 3;        // archived by the marketing rule, turned on after setup: the Cleaner's own

std::string js_text(const std::string& s) { return Json(s).dump(); }

struct Mail {
  std::string from, subject, message_id, extra;  // message_id with angle brackets
};

std::string raw_of(const Mail& m, const std::string& to) {
  std::string out = fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\nMessage-ID: {}\r\nDate: Thu, 05 Mar 2026 13:00:00 +0000\r\n",
                                m.from, to, m.subject, m.message_id);
  out += m.extra;
  out += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  out += m.subject + ". Thanks for reading.\r\n";
  return out;
}

// Requests per message: a request counts for each message whose server id it names.
std::map<std::string, int> per_message(const std::vector<test::FakeRequest>& requests, const std::map<std::string, std::string>& ids,
                                       bool in_body = false) {
  std::map<std::string, int> out;
  for (const auto& r : requests)
    for (const auto& [id, mid] : ids)
      if (in_body ? r.body.find("\"" + id + "\"") != std::string::npos : r.path.find("/messages/" + id + "/") != std::string::npos)
        out[mid] += 1;
  return out;
}

// One provider kind: how mail lands in its inbox and what its server saw done to each message.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Account account() = 0;
  virtual void deliver(const Mail& m, std::int64_t age_ms) = 0;
  // Mail actions the server received for each message (by Message-ID); empty when the
  // server keeps no such count (Dovecot), and then `in_archive` tells.
  virtual std::map<std::string, int> actions() = 0;
  virtual std::size_t in_archive() = 0;
};

class DovecotProvider : public Provider {
 public:
  DovecotProvider() { dovecot.use_in_settings(); }
  Account account() override {
    Account a = test::make_account("acc-d", "icloud", test::Dovecot::user);
    a.password = test::Dovecot::password;
    return a;
  }
  void deliver(const Mail& m, std::int64_t age_ms) override {
    dovecot.deliver({raw_of(m, "test@example.com")}, "INBOX", (app_clock().wall_ms() - age_ms) / 1000);
  }
  std::map<std::string, int> actions() override { return {}; }
  std::size_t in_archive() override { return dovecot.uids("Archive").size(); }
  test::Dovecot dovecot{test::DovecotOptions::icloud()};
};

class GmailProvider : public Provider {
 public:
  GmailProvider() {
    google.install_settings();
    google.set_email("owner@example.com");
    google.add_refresh_token(kRefreshToken);
  }
  Account account() override {
    Account a = test::make_account("acc-g", "gmail", "owner@example.com");
    a.password = kRefreshToken;
    return a;
  }
  void deliver(const Mail& m, std::int64_t age_ms) override {
    test::FakeGmailMessage g;
    g.raw = raw_of(m, "owner@example.com");
    g.internal_date_ms = app_clock().wall_ms() - age_ms;
    ids[google.add_message(g)] = m.message_id;
  }
  std::map<std::string, int> actions() override {
    auto out = per_message(google.requests_to("/modify", "POST"), ids);
    for (const auto& [mid, n] : per_message(google.requests_to("/messages/batchModify", "POST"), ids, true)) out[mid] += n;
    return out;
  }
  std::size_t in_archive() override {
    std::size_t n = 0;
    for (const auto& [id, mid] : ids) {
      auto labels = google.labels_of(id);
      n += std::find(labels.begin(), labels.end(), "INBOX") == labels.end();
    }
    return n;
  }
  test::FakeGoogle google;
  std::map<std::string, std::string> ids;  // Gmail id -> Message-ID
};

class GraphProvider : public Provider {
 public:
  GraphProvider() {
    graph.use_in_settings();
    graph.add_refresh_token(kRefreshToken);
  }
  Account account() override {
    Account a = test::make_account("acc-o", "outlook", "owner@outlook.test");
    a.password = kRefreshToken;
    return a;
  }
  void deliver(const Mail& m, std::int64_t age_ms) override {
    test::GraphMessage g;
    g.internet_message_id = m.message_id;
    g.from_address = m.from.substr(m.from.find('<') + 1, m.from.find('>') - m.from.find('<') - 1);
    g.received_ms = app_clock().wall_ms() - age_ms;
    g.raw = test::make_mime(m.from, "owner@outlook.test", m.subject, m.message_id, m.extra, m.subject + ". Thanks for reading.\r\n");
    ids[graph.add_message(g)] = m.message_id;
  }
  std::map<std::string, int> actions() override { return per_message(graph.requests_matching("POST", "/move"), ids); }
  std::size_t in_archive() override { return graph.messages_in("archive").size(); }
  test::FakeGraph graph;
  std::map<std::string, std::string> ids;
};

// No message of the page's record is taken by a view.
constexpr const char* kNothingTaken =
    "!Object.values(JSON.parse(localStorage.getItem('tovrand:messageRecord') || '{}')).some((e) => e && e.state === 'acting')";

enum class Kind { dovecot, gmail, graph };
std::string name_of(Kind k) { return k == Kind::dovecot ? "Dovecot" : k == Kind::gmail ? "Gmail" : "Graph"; }

class HandledOnceWindowTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    saved_ = settings();
    test::reset_account_globals();
    set_app_data_dir_override(data.path());
    set_settings(test::loopback_only_settings());
    model.use_in_settings();
    model.use_as_resolver();
    model.set_valid_key(kModelKey);
    switch (GetParam()) {
      case Kind::dovecot: provider = std::make_unique<DovecotProvider>(); break;
      case Kind::gmail: provider = std::make_unique<GmailProvider>(); break;
      case Kind::graph: provider = std::make_unique<GraphProvider>(); break;
    }
  }
  void TearDown() override {
    if (shell) {
      test::stop_watchers(state);
      set_page_call_observer(nullptr);
    }
    set_settings(saved_);
    set_app_data_dir_override(std::nullopt);
  }

  bool wait_for(const std::string& expr, std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (run_js(view, "return String(!!(" + expr + "));") == "true") return true;
      pump_until([] { return false; }, std::chrono::milliseconds(50));
    }
    return false;
  }
  static std::string button(const std::string& text) {
    return "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === " + js_text(text) + " && !b.disabled)";
  }
  bool click(const std::string& text) {
    return wait_for(button(text), std::chrono::seconds(20)) &&
           run_js(view, "const b = " + button(text) + "; b.click(); return 'ok';") == "ok";
  }
  std::string text() { return run_js(view, "return document.body.innerText;"); }
  int step() { return std::atoi(run_js(view, "return String(document.querySelector('.wizard')?.dataset.step ?? 0);").c_str()); }
  std::string feed() { return run_js(view, "return localStorage.getItem('tovrand:activity') || '[]';"); }

  Settings saved_;
  test::TempDir data;
  MemoryCredentialStore store;
  AppState state;
  test::FakeModelServer model{test::ModelReplies::keywords};
  void OpenReviewWithPreviewsWaiting(std::vector<Mail>& newsletters, std::vector<Mail>& sales, Mail& personal, int& planned);
  std::unique_ptr<Provider> provider;
  std::unique_ptr<GtkShell> shell;
  AppHandle app;
  WebKitWebView* view = nullptr;
  std::vector<std::string> calls;
};

// Everything up to the moment both roads are open: mail in the inbox, the wizard finished
// with the review's previews waiting, the marketing rule on, and a Cleaner review of the past
// week open with `planned` messages in its plan.
void HandledOnceWindowTest::OpenReviewWithPreviewsWaiting(std::vector<Mail>& newsletters, std::vector<Mail>& sales, Mail& personal, int& planned) {
  for (int i = 0; i < kNewsletters; ++i)
    newsletters.push_back({"Weekly Digest <digest@weekly.example>", fmt::format("Weekly digest issue #{}", i), fmt::format("<digest-{}@weekly.example>", i),
                           "List-Id: Weekly digest <digest.weekly.example>\r\nList-Unsubscribe: <https://weekly.example/u>\r\n"});
  for (int i = 0; i < kSales; ++i)
    sales.push_back({fmt::format("Shop {0} <offers@shop{0}.example>", i), fmt::format("Spring sale: 40% off, shop now {}", i), fmt::format("<sale-{}@shop{}.example>", i, i), ""});
  personal = {"Ann Friend <ann@friends.example>", "Dinner on Friday?", "<dinner@friends.example>", ""};
  for (const auto& m : newsletters) provider->deliver(m, kOldMs);
  for (const auto& m : sales) provider->deliver(m, kOldMs);
  provider->deliver(personal, kOldMs);

  // A user who has connected an account (no mode chosen yet) and whose model key is stored:
  // the wizard opens at its first step. The newsletter rule is on, the marketing rule off.
  ASSERT_TRUE(store.write(kAppIdentifier, "model-api-key", kModelKey).has_value());
  shell = test::start_shell(settings(), store, state, app, true);
  ASSERT_TRUE(shell);
  test::record_page_calls(calls);
  ASSERT_TRUE(shell->create_window(app, WindowSpec{"settings", "Tovrand", "/index.html", 1200, 820, 800, 560}));
  view = shell->web_view("settings");
  g_object_set(webkit_web_view_get_settings(view), "enable-write-console-messages-to-stdout", TRUE, nullptr);
  auto rules = [](bool marketing) {
    return fmt::format(
        "[{{id: 'newsletter', category: 'newsletter', label: 'Newsletter', threshold: 70, action: 'archive', enabled: true, folder: ''}},"
        " {{id: 'marketing', category: 'marketing', label: 'Marketing', threshold: 70, action: 'archive', enabled: {}, folder: ''}}]",
        marketing);
  };
  ASSERT_TRUE(pump_until([&] { return std::count(calls.begin(), calls.end(), "frontend_ready") >= 1; }, std::chrono::seconds(30)));
  run_js(view, "localStorage.setItem('tovrand:rules', JSON.stringify(" + rules(false) + "));"
               "localStorage.setItem('tovrand:modelConfig', JSON.stringify({provider: 'anthropic', model: 'claude-haiku-4-5-20251001', ollamaModel: 'qwen3'}));"
               "return 'ok';");
  test::relaunch_with_accounts(view, app, calls, {provider->account()}, /*setup_done=*/false);
  ASSERT_TRUE(wait_for("document.querySelector('.wizard')", std::chrono::seconds(20))) << text();
  ASSERT_EQ(step(), 1);

  // Mail arrives at step 1: the watcher hands it over and it waits as a preview.
  const Mail arrived{"Weekly Digest <digest@weekly.example>", "Weekly digest issue #9", "<digest-9@weekly.example>",
                     "List-Id: Weekly digest <digest.weekly.example>\r\nList-Unsubscribe: <https://weekly.example/u>\r\n"};
  newsletters.push_back(arrived);
  pump_until([] { return false; }, std::chrono::seconds(2));
  provider->deliver(arrived, 60'000);
  ASSERT_TRUE(wait_for("JSON.parse(localStorage.getItem('tovrand:activity') || '[]').some((i) => i.subject === 'Weekly digest issue #9' && i.previewed)",
                       std::chrono::seconds(45)))
      << feed();

  // Steps 1 to 4 as they come, step 5's review, then "Next: review your inbox" and step 6's "Finish setup".
  for (int s = 1; s <= 4; ++s) {
    ASSERT_TRUE(wait_for("document.querySelector('.wizard-forward .btn-primary:not([disabled])')", std::chrono::seconds(30))) << text();
    run_js(view, "document.querySelector('.wizard-forward .btn-primary').click(); return 'ok';");
    ASSERT_TRUE(wait_for("Number(document.querySelector('.wizard')?.dataset.step) === " + std::to_string(s + 1), std::chrono::seconds(30)))
        << "step " << s << ": " << text();
  }
  ASSERT_TRUE(click("Next: review your inbox")) << text();
  ASSERT_TRUE(wait_for("Number(document.querySelector('.wizard')?.dataset.step) === 6", std::chrono::seconds(10))) << text();
  EXPECT_TRUE(save_snapshot(view, fmt::format("handled-once-{}-step6.png", name_of(GetParam()))));
  ASSERT_TRUE(click("Finish setup")) << text();
  ASSERT_TRUE(click("Let's go!")) << text();

  // The marketing rule is turned on (the page reads its rules at start), then a Cleaner scan
  // of the past week is left open on its review.
  run_js(view, "localStorage.setItem('tovrand:rules', JSON.stringify(" + rules(true) + ")); return 'ok';");
  calls.clear();
  webkit_web_view_reload(view);
  ASSERT_TRUE(pump_until([&] { return std::count(calls.begin(), calls.end(), "frontend_ready") >= 1; }, std::chrono::seconds(30)));
  ASSERT_TRUE(click("Inbox Cleaner")) << text();
  ASSERT_TRUE(click("7 days")) << text();
  ASSERT_TRUE(click("Scan Inbox")) << text();
  planned = static_cast<int>(newsletters.size() + sales.size());
  ASSERT_TRUE(wait_for(button(fmt::format("Clean {} emails", planned)), std::chrono::seconds(60))) << text();

}

TEST_P(HandledOnceWindowTest, EachMessageIsActedOnOnceWhicheverViewActs) {
  std::vector<Mail> newsletters, sales;
  Mail personal;
  int planned = 0;
  ASSERT_NO_FATAL_FAILURE(OpenReviewWithPreviewsWaiting(newsletters, sales, personal, planned));

  // Going live: the dialog counts the review's previews, one per message.
  ASSERT_TRUE(click("Switch all to Live")) << text();
  ASSERT_TRUE(wait_for(button("Enable Live Mode"), std::chrono::seconds(10))) << text();
  EXPECT_NE(text().find(fmt::format("across {} messages", newsletters.size())), std::string::npos) << text();
  ASSERT_TRUE(click("Enable Live Mode"));
  const std::string waiting = "JSON.parse(localStorage.getItem('tovrand:activity') || '[]').filter((i) => i.previewed === true && i.replay).length";
  ASSERT_TRUE(wait_for(waiting + " === 0", std::chrono::seconds(60))) << feed();

  // The open review follows: what the replay archived has left it; its apply does the rest.
  ASSERT_TRUE(wait_for(button(fmt::format("Clean {} emails", sales.size())), std::chrono::seconds(20))) << text();
  EXPECT_TRUE(save_snapshot(view, fmt::format("handled-once-{}-review-after-live.png", name_of(GetParam()))));
  ASSERT_TRUE(click(fmt::format("Clean {} emails", sales.size())));
  ASSERT_TRUE(wait_for("document.body.innerText.includes('Inbox cleaned')", std::chrono::seconds(60))) << text();

  // The server: every newsletter and sale archived, each by exactly one request.
  EXPECT_EQ(provider->in_archive(), static_cast<std::size_t>(planned));
  auto actions = provider->actions();
  if (!actions.empty()) {
    for (const auto& m : newsletters) EXPECT_EQ(actions[m.message_id], 1) << m.message_id;
    for (const auto& m : sales) EXPECT_EQ(actions[m.message_id], 1) << m.message_id;
    EXPECT_EQ(actions.count(personal.message_id), 0u);
  }
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "apply_mail_action"), planned);
  EXPECT_EQ(feed().find("Could not locate message"), std::string::npos) << feed();

  // Analytics counts what the server saw: one archive per message.
  ASSERT_TRUE(click("Analytics")) << text();
  const std::string archive_row =
      "[...document.querySelectorAll('[data-testid=\"by-action\"] tbody tr')].find((r) => r.cells[0].innerText.trim() === 'Archive')";
  ASSERT_TRUE(wait_for(archive_row, std::chrono::seconds(20))) << text();
  EXPECT_EQ(run_js(view, "return " + archive_row + ".cells[1].innerText.trim();"), std::to_string(planned)) << text();
  EXPECT_TRUE(save_snapshot(view, fmt::format("handled-once-{}-analytics.png", name_of(GetParam()))));
}

// "Switch all to Live" and, at once, "Clean N emails" in the open review: the replay and the
// Cleaner's apply run side by side over the same mail, and each message still reaches the
// server once, whichever view took it first.
TEST_P(HandledOnceWindowTest, GoingLiveBesideAnOpenReviewActsOncePerMessage) {
  std::vector<Mail> newsletters, sales;
  Mail personal;
  int planned = 0;
  ASSERT_NO_FATAL_FAILURE(OpenReviewWithPreviewsWaiting(newsletters, sales, personal, planned));

  ASSERT_TRUE(click("Switch all to Live")) << text();
  ASSERT_TRUE(wait_for("document.body.innerText.includes('across " + std::to_string(newsletters.size()) + " messages')", std::chrono::seconds(20))) << text();
  // Both buttons in one step: the replay starts and the review's apply follows at once.
  const std::string both =
      "const enable = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Enable Live Mode');"
      "enable.click();"
      "const clean = [...document.querySelectorAll('button')].find((b) => /^Clean \\d+ emails?$/.test(b.textContent.trim()));"
      "if (!clean) return 'no clean button';"
      "clean.click();"
      "return 'ok';";
  ASSERT_EQ(run_js(view, both), "ok") << text();
  ASSERT_TRUE(wait_for("document.body.innerText.includes('Inbox cleaned')", std::chrono::seconds(90))) << text();
  const std::string waiting = "JSON.parse(localStorage.getItem('tovrand:activity') || '[]').filter((i) => i.previewed === true && i.replay).length";
  ASSERT_TRUE(wait_for(waiting + " === 0", std::chrono::seconds(90))) << feed();
  ASSERT_TRUE(wait_for(kNothingTaken, std::chrono::seconds(30))) << feed();
  EXPECT_TRUE(save_snapshot(view, fmt::format("handled-once-{}-live-beside-review.png", name_of(GetParam()))));

  // The server: every newsletter and sale archived, each by exactly one request.
  EXPECT_EQ(provider->in_archive(), static_cast<std::size_t>(planned));
  auto actions = provider->actions();
  if (!actions.empty()) {
    for (const auto& m : newsletters) EXPECT_EQ(actions[m.message_id], 1) << m.message_id;
    for (const auto& m : sales) EXPECT_EQ(actions[m.message_id], 1) << m.message_id;
    EXPECT_EQ(actions.count(personal.message_id), 0u);
  }
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "apply_mail_action"), planned);
  EXPECT_EQ(feed().find("Could not locate message"), std::string::npos) << feed();
}

INSTANTIATE_TEST_SUITE_P(Providers, HandledOnceWindowTest, ::testing::Values(Kind::dovecot, Kind::gmail, Kind::graph),
                         [](const ::testing::TestParamInfo<Kind>& info) { return name_of(info.param); });

}  // namespace
