// The Inbox Cleaner in the real window under Xvfb, with the fake model server.
// Gmail: a fake account of 500 newsletters of 60 KB HTML: the scan fetches and judges them
// all, its saved plan survives a restart of the window (WebKit's storage quota holds it),
// "Review Last Scan" brings it back, and applying it archives every message through Gmail.
// iCloud: a loopback Dovecot: a kept list stays in INBOX while the rest is archived, the
// finished plan is gone when the tab or the window opens again, and a refused login is
// shown as such instead of an empty inbox.
#include <atomic>
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>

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
#include "support/fake_google.hpp"
#include "support/fake_graph.hpp"
#include "support/delay_proxy.hpp"
#include "support/dovecot.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace tovrand;
using test::artifacts_dir;
using test::save_snapshot;
using test::pump_until;
using test::run_js;

namespace {

constexpr int kMessages = 500;
constexpr int kSenders = 25;
// The first messages carry no List-Id, so the model judges each of them; the rest belong to
// a few lists, which the page recognises from their headers and counts once per list.
constexpr int kDirect = 100;
constexpr int kLists = 20;
constexpr int kGroups = kDirect + kLists;

// About 60 KB of newsletter HTML: a header, rows of offers, a footer.
std::string newsletter_html(int n) {
  std::string html = fmt::format(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Weekly deals {0}</title>"
      "<style>td{{padding:8px;font-family:Arial}} .offer{{color:#333}}</style></head><body>"
      "<h1>This week's deals, issue {0}</h1><table>",
      n);
  for (int row = 0; html.size() < 60'000; ++row) {
    html += fmt::format(
        "<tr><td class=\"offer\"><a href=\"https://deals{0}.example/offer/{1}\">Offer {1}</a></td>"
        "<td>Save {2}% on studio lamps, desk chairs and other things for a small design office this week only.</td>"
        "<td><img src=\"https://deals{0}.example/img/{1}.png\" alt=\"offer picture\" width=\"120\"></td></tr>",
        n % kSenders, row, 10 + row % 40);
  }
  html += "</table><p>You receive this because you signed up for our weekly deals.</p></body></html>";
  return html;
}

std::string js_text(const std::string& s) { return Json(s).dump(); }

// The window, its native side and the page helpers; a fixture adds the mail server.
class CleanerWindow : public ::testing::Test {
 protected:
  bool StartShell() {
    if (!std::getenv("DISPLAY")) return false;
    saved_ = settings();
    set_app_data_dir_override(data.path());
    reset_secret_state_for_tests();
    model.use_in_settings();
    model.use_as_resolver();
    model.set_reply_text(R"({"category":"newsletter","confidence":92,"reasoning":"a weekly deals list"})");
    return true;
  }
  void OpenShell(const Account& account) {
    EXPECT_TRUE(store.write(std::string(kAppIdentifier), "model-api-key", "sk-window-test").has_value());
    shell = test::start_shell(settings(), store, state, app);
    ASSERT_TRUE(shell);
    save_accounts(app, {account});
    test::record_page_calls(calls);
  }
  void TearDown() override {
    test::stop_watchers(state);
    set_page_call_observer(nullptr);
    set_app_data_dir_override(std::nullopt);
    if (saved_) set_settings(*saved_);
  }

  // Opens the settings window and waits until its page told the native side it is ready.
  WebKitWebView* open_window() {
    calls.clear();
    EXPECT_TRUE(shell->create_window(app, WindowSpec{"settings", "Tovrand", "/index.html", 1200, 800, 800, 560}));
    WebKitWebView* view = shell->web_view("settings");
    EXPECT_TRUE(pump_until([&] { return ready(); }, std::chrono::seconds(30))) << "the page never got ready";
    return view;
  }
  bool ready() const { return std::find(calls.begin(), calls.end(), "frontend_ready") != calls.end(); }

  // A set-up user: onboarding done, the newsletter rule on, a model chosen (its key lives in
  // the credential store). The page reads these at start, so it starts again.
  void set_up_user(WebKitWebView* view) {
    run_js(view,
           "localStorage.setItem('tovrand:onboardingComplete', 'true');"
           "localStorage.setItem('tovrand:rules', JSON.stringify([{id: 'newsletter', category: 'newsletter', label: 'Newsletter',"
           " threshold: 70, action: 'archive', enabled: true, folder: ''}]));"
           "localStorage.setItem('tovrand:modelConfig', JSON.stringify({provider: 'anthropic', model: 'claude-haiku-4-5-20251001',"
           " ollamaModel: 'qwen3'}));"
           "return 'ok';");
    calls.clear();
    webkit_web_view_reload(view);
    ASSERT_TRUE(pump_until([&] { return ready(); }, std::chrono::seconds(30)));
  }

  // Polls a page expression until it is true.
  bool wait_for(WebKitWebView* view, const std::string& expr, std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (run_js(view, "return String(!!(" + expr + "));") == "true") return true;
      pump_until([] { return false; }, std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string button_expr(const std::string& text) {
    return "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === " + js_text(text) + ")";
  }
  bool click(WebKitWebView* view, const std::string& text) {
    return run_js(view, "const b = " + button_expr(text) + "; if (!b || b.disabled) return 'no'; b.click(); return 'ok';") == "ok";
  }
  std::string page_text(WebKitWebView* view) { return run_js(view, "return document.body.innerText;"); }
  // Waits for the scan's plan and answers how many e-mails its apply button counts (cards
  // stand for several).
  int planned_count(WebKitWebView* view) {
    const std::string any_clean =
        "[...document.querySelectorAll('button')].find((b) => /^Clean \\d+ emails$/.test(b.textContent.trim()))";
    if (!wait_for(view, any_clean, std::chrono::seconds(90))) {
      ADD_FAILURE() << page_text(view);
      return 0;
    }
    return std::stoi(run_js(view, "return " + any_clean + ".textContent.trim().split(' ')[1];"));
  }
  // Opens the Inbox Cleaner tab from the sidebar, up to its "Scan Inbox" button.
  void open_cleaner_tab(WebKitWebView* view) {
    ASSERT_TRUE(wait_for(view, button_expr("Inbox Cleaner"), std::chrono::seconds(10))) << page_text(view);
    ASSERT_TRUE(click(view, "Inbox Cleaner"));
    ASSERT_TRUE(wait_for(view, button_expr("Scan Inbox"), std::chrono::seconds(10))) << page_text(view);
  }

  std::optional<Settings> saved_;
  test::TempDir data;
  test::FakeModelServer model;
  MemoryCredentialStore store;
  AppState state;
  std::unique_ptr<GtkShell> shell;
  AppHandle app;
  std::vector<std::string> calls;
};

class InboxCleanerWindowTest : public CleanerWindow {
 protected:
  void SetUp() override {
    if (!StartShell()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    google.install_settings();
    google.set_email("maria@example.com");
    google.add_refresh_token("1//refresh", 3599);
    // Gmail's quota units per user, as the service counts them.
    google.enforce_limits(true);
    for (int i = 0; i < kMessages; ++i) {
      int sender = i % kSenders;
      test::FakeGmailMessage m;
      std::string list_id = i < kDirect ? "X-Campaign: weekly" : fmt::format("List-Id: Weekly deals <weekly{}.deals.example>", i % kLists);
      m.raw = test::rfc822({fmt::format("From: Deals {0} <news@deals{0}.example>", sender), "To: maria@example.com",
                            fmt::format("Subject: This week's deals {}", i),
                            fmt::format("Message-ID: <deals-{}@deals{}.example>", i, sender), list_id, "MIME-Version: 1.0",
                            "Content-Type: text/html; charset=utf-8"},
                           newsletter_html(i));
      m.labels = {"INBOX"};
      google.add_message(m);
    }
    Account account = test::make_account("acc-1", "gmail", "maria@example.com");
    account.password = "1//refresh";
    account.mode = "live";
    OpenShell(account);
  }

  test::FakeGoogle google;
};

// The page is settled: nothing runs in the sidebar (every new-mail handler, scan and apply
// shows there while it runs). The stored record is not asked: the window closed before the
// restart may have written its last claims there after the new page read it.
constexpr const char* kSettled = "!document.querySelector('.sidebar .spinner[aria-label=\"In progress\"]')";

TEST_F(InboxCleanerWindowTest, ScanSurvivesARestartAndItsPlanArchivesEveryMessage) {
  WebKitWebView* view = open_window();
  set_up_user(view);

  ASSERT_NO_FATAL_FAILURE(open_cleaner_tab(view));
  ASSERT_TRUE(click(view, "Scan Inbox"));
  // The apply button counts e-mails, not cards: every message of the plan (the live
  // pipeline may have archived some of them before the scan listed the inbox).
  const int planned = planned_count(view);
  EXPECT_GT(planned, kGroups);
  EXPECT_LE(planned, kMessages);

  EXPECT_GE(model.requests_to("/v1/messages").size(), static_cast<std::size_t>(kDirect));
  EXPECT_TRUE(save_snapshot(view, "inbox-cleaner-window-preview.png"));
  std::string stored = run_js(view, "return String((localStorage.getItem('inboxCleaner:lastScan') || '').length);");
  EXPECT_GT(std::stoul(stored), 0u) << "the scan was not saved";

  // A restart of the window: the saved scan is offered again.
  shell->destroy_window("settings");
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  view = open_window();
  ASSERT_TRUE(wait_for(view, button_expr("Inbox Cleaner"), std::chrono::seconds(10)));
  ASSERT_TRUE(click(view, "Inbox Cleaner"));
  ASSERT_TRUE(wait_for(view, button_expr("Review Last Scan"), std::chrono::seconds(15))) << page_text(view);
  // The card counts what Review shows: the plan less what the pipeline has archived since.
  // Both are read once the live pipeline has settled (nothing running in the sidebar), so
  // neither count moves between the two readings.
  ASSERT_TRUE(wait_for(view, kSettled, std::chrono::seconds(90))) << page_text(view);
  const std::string found = run_js(view, "const m = /(\\d+) actionable messages? found/.exec(document.body.innerText); return m ? m[1] : '0';");
  const int offered = std::stoi(found);
  EXPECT_GT(offered, kGroups) << page_text(view);
  EXPECT_LE(offered, planned) << page_text(view);
  EXPECT_TRUE(save_snapshot(view, "inbox-cleaner-window-last-scan.png"));
  ASSERT_TRUE(click(view, "Review Last Scan"));
  const std::string review = fmt::format("Clean {} emails", offered);
  ASSERT_TRUE(wait_for(view, button_expr(review), std::chrono::seconds(15))) << page_text(view);

  // The account is live: the pipeline judges the caught-up mail beside the scan and archives
  // some of it, and a message it archived before the scan listed the inbox is not in the
  // plan. What the cleaner sends is told apart from what came before.
  const auto before = google.requests_to("/modify", "POST");
  google.clear_requests();
  ASSERT_TRUE(click(view, review));
  ASSERT_TRUE(wait_for(view, "document.body.innerText.includes('Inbox cleaned')", std::chrono::seconds(90))) << page_text(view);
  // The tab's run marker goes once the run is over.
  EXPECT_TRUE(wait_for(view, "!document.querySelector('.sidebar .spinner[aria-label=\"In progress\"]')", std::chrono::seconds(5)));
  EXPECT_TRUE(save_snapshot(view, "inbox-cleaner-window-done.png"));
  // Every message the pipeline had not archived before is archived by the plan.
  std::set<std::string> by_cleaner, archived;
  for (const auto& r : google.requests_to("/modify", "POST")) {
    EXPECT_NE(r.body.find("INBOX"), std::string::npos) << r.body;
    by_cleaner.insert(r.path);
  }
  archived = by_cleaner;
  std::set<std::string> by_pipeline;
  for (const auto& r : before)
    if (r.body.find("INBOX") != std::string::npos) by_pipeline.insert(r.path);
  archived.insert(by_pipeline.begin(), by_pipeline.end());
  EXPECT_EQ(archived.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(page_text(view).find("Some messages were not changed"), std::string::npos) << page_text(view);
}

// Outlook with Graph's limits on (4 requests in flight per mailbox, answers held 20 ms): the
// scan reads all 500 messages but two whose downloads the service keeps refusing; the
// window names those two with Graph's words and calls nothing clean, and the apply moves
// every message it read.
class OutlookCleanerWindowTest : public CleanerWindow {
 protected:
  void SetUp() override {
    if (!StartShell()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    graph.use_in_settings();
    graph.add_refresh_token("rt-outlook");
    std::int64_t now = app_clock().wall_ms();
    for (int i = 0; i < kMessages; ++i) {
      int sender = i % kSenders;
      test::GraphMessage m;
      m.received_ms = now - 13 * 3'600'000 - i * 1000;  // inside the scan's day, before the catch-up's 12 hours
      m.raw = test::make_mime(fmt::format("Deals {0} <news@deals{0}.example>", sender), "maria@outlook.test",
                              fmt::format("This week's deals {}", i), fmt::format("<deals-{}@deals{}.example>", i, sender),
                              fmt::format("List-Id: Weekly deals <weekly{}.deals.example>\r\n", i % kLists));
      ids.push_back(graph.add_message(m));
    }
    refused = {ids[7], ids[300]};
    graph.set_interceptor([this](const test::FakeRequest& r) -> std::optional<test::FakeResponse> {
      for (const auto& id : refused)
        if (r.path.ends_with(id + "/$value"))
          return test::FakeResponse{503, R"({"error":{"code":"ServiceUnavailable","message":"The mailbox is busy."}})"};
      return std::nullopt;
    });
    graph.enforce_limits(true);
    graph.set_latency(std::chrono::milliseconds(20));
    Account account = test::make_account("acc-o", "outlook", "maria@outlook.test");
    account.password = "rt-outlook";
    account.mode = "live";
    OpenShell(account);
  }

  test::FakeGraph graph;
  std::vector<std::string> ids;
  std::vector<std::string> refused;
};

TEST_F(OutlookCleanerWindowTest, EveryMessageReadIsActedOnAndTheRefusedOnesAreNamed) {
  WebKitWebView* view = open_window();
  set_up_user(view);
  ASSERT_NO_FATAL_FAILURE(open_cleaner_tab(view));
  ASSERT_TRUE(click(view, "Scan Inbox"));
  const int planned = planned_count(view);
  EXPECT_EQ(planned, kMessages - 2);
  const std::string unread_line = run_js(view, "return (document.querySelector('.fetch-shortfalls')?.innerText ?? '').trim();");
  EXPECT_EQ(unread_line, "2 messages of maria@outlook.test could not be read: The mailbox is busy (503 Service Unavailable).");
  EXPECT_TRUE(save_snapshot(view, "inbox-cleaner-outlook-unread.png"));

  ASSERT_TRUE(click(view, fmt::format("Clean {} emails", planned)));
  ASSERT_TRUE(wait_for(view, "document.body.innerText.includes('Scanned mail cleaned')", std::chrono::seconds(90)))
      << page_text(view);
  EXPECT_EQ(page_text(view).find("Inbox cleaned"), std::string::npos) << "mail was left unread: nothing is called clean";
  EXPECT_NE(page_text(view).find("could not be read"), std::string::npos) << page_text(view);
  EXPECT_TRUE(save_snapshot(view, "inbox-cleaner-outlook-done.png"));
  std::size_t moved = 0;
  for (const auto& id : ids) moved += graph.message(id)->folder == graph.folder_id("archive");
  EXPECT_EQ(moved, static_cast<std::size_t>(kMessages - 2));
  for (const auto& id : refused) EXPECT_EQ(graph.message(id)->folder, graph.folder_id("inbox"));
  EXPECT_EQ(graph.throttled(), 0u) << "every path of the mailbox kept within 4 in flight";
  EXPECT_LE(graph.peak_in_flight(), 4u);
}

// Gmail refusing the downloads with 429 and a Retry-After: while the scan waits, its row
// says what it waits for and for how long; once Gmail answers again the scan ends.
TEST_F(InboxCleanerWindowTest, AScanWaitingOutGmailsRefusalSaysSo) {
  std::atomic<bool> refusing{true};
  google.set_override([&](const test::FakeRequest& r) -> std::optional<test::FakeResponse> {
    if (!refusing || r.method != "GET" || r.query.count("format") == 0 || r.query.at("format") != "raw") return std::nullopt;
    auto busy = test::FakeResponse::json(429, R"({"error":{"code":429,"message":"User-rate limit exceeded."}})");
    busy.headers.emplace_back("Retry-After", "4");
    return busy;
  });
  WebKitWebView* view = open_window();
  set_up_user(view);
  ASSERT_NO_FATAL_FAILURE(open_cleaner_tab(view));
  ASSERT_TRUE(click(view, "Scan Inbox"));
  const std::string waiting =
      "[...document.querySelectorAll('.cleaner-accounts li')].some((li) => li.dataset.status === 'waiting')";
  ASSERT_TRUE(wait_for(view, waiting, std::chrono::seconds(60))) << page_text(view);
  const std::string row = run_js(view, "return document.querySelector('.cleaner-accounts li').innerText.trim();");
  EXPECT_NE(row.find("Gmail asked us to slow down: retrying in 4 s"), std::string::npos) << row;
  EXPECT_NE(row.find("Waiting"), std::string::npos) << row;
  EXPECT_TRUE(save_snapshot(view, "inbox-cleaner-gmail-waiting.png"));
  refusing = false;
  EXPECT_GT(planned_count(view), 0) << page_text(view);
}

// Gmail refusing every change for good (429 with a Retry-After): the apply screen says what
// its actions wait for and for how long; once the first action has used up its retries the
// apply sends no more of the account's messages, and the done screen names what was not
// changed and why, keeping it for a later apply.
TEST_F(InboxCleanerWindowTest, AnApplyGmailKeepsRefusingEndsAndNamesWhatWasNotDone) {
  // In Learning mode new mail is only previewed: every change Gmail is asked for is the apply's.
  Account account = load_accounts(app).at(0);
  account.mode = "learning";
  save_accounts(app, {account});
  WebKitWebView* view = open_window();
  set_up_user(view);
  ASSERT_NO_FATAL_FAILURE(open_cleaner_tab(view));
  ASSERT_TRUE(click(view, "Scan Inbox"));
  ASSERT_GT(planned_count(view), 0);
  ASSERT_TRUE(wait_for(view, kSettled, std::chrono::seconds(90))) << page_text(view);
  google.set_override([](const test::FakeRequest& r) -> std::optional<test::FakeResponse> {
    if (r.method != "POST" || !r.path.ends_with("/modify")) return std::nullopt;
    auto busy = test::FakeResponse::json(429, R"({"error":{"code":429,"message":"User-rate limit exceeded."}})");
    busy.headers.emplace_back("Retry-After", "2");
    return busy;
  });
  google.clear_requests();
  // The count the apply starts with, read in the same step as the click.
  const std::string clicked = run_js(
      view,
      "const b = [...document.querySelectorAll('button')].find((x) => /^Clean \\d+ emails$/.test(x.textContent.trim()));"
      " if (!b || b.disabled) return '0'; const n = b.textContent.trim().split(' ')[1]; b.click(); return n;");
  const int planned = std::stoi(clicked);
  ASSERT_GT(planned, 16) << page_text(view);
  const std::string waiting = "document.querySelector('.cleaner-waits')?.innerText ?? ''";
  ASSERT_TRUE(wait_for(view, waiting + ".includes('Gmail asked us to slow down: retrying in')", std::chrono::seconds(60)))
      << page_text(view);
  EXPECT_NE(run_js(view, "return " + waiting + ";").find("maria@example.com"), std::string::npos);
  EXPECT_TRUE(save_snapshot(view, "inbox-cleaner-gmail-apply-waiting.png"));

  ASSERT_TRUE(wait_for(view, "document.body.innerText.includes('Nothing was cleaned')", std::chrono::seconds(90)))
      << page_text(view);
  const std::string summary = run_js(view, "return document.querySelector('.cleaner-error')?.innerText ?? '';");
  EXPECT_TRUE(save_snapshot(view, "inbox-cleaner-gmail-apply-refused.png"));
  EXPECT_NE(summary.find(fmt::format("Applied 0/{} mail actions", planned)), std::string::npos) << summary;
  EXPECT_NE(summary.find(fmt::format("{} emails were not changed because Gmail kept asking us to slow down", planned)),
            std::string::npos)
      << summary;
  EXPECT_EQ(run_js(view, "return " + waiting + ";"), "");
  // One window of four actions, each sent until its retries ran out: nothing more.
  std::set<std::string> acted;
  for (const auto& r : google.requests_to("/modify", "POST")) acted.insert(r.path);
  EXPECT_LE(acted.size(), 4u);
  EXPECT_LE(google.requests_to("/modify", "POST").size(), 16u) << summary;
  // What was not done is offered again.
  ASSERT_TRUE(click(view, "Clean again"));
  ASSERT_TRUE(wait_for(view, button_expr("Review Last Scan"), std::chrono::seconds(15))) << page_text(view);
  EXPECT_NE(page_text(view).find(fmt::format("{} actionable messages found", planned)), std::string::npos)
      << page_text(view);
}

// An iCloud account on a loopback Dovecot: ten issues of a library's events list (with an
// unsubscribe link), six of a deals list and four single newsletters, all from today.
class IcloudCleanerWindowTest : public CleanerWindow {
 protected:
  static constexpr int kLibrary = 10;
  static constexpr int kDeals = 6;
  static constexpr int kSingles = 4;

  void SetUp() override {
    if (!StartShell()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    dovecot.use_in_settings();
    std::vector<std::string> messages;
    for (int i = 0; i < kLibrary; ++i)
      messages.push_back(test::rfc822({"From: City Library <events@library.example>", "To: test",
                                       fmt::format("Subject: Library events {}", i),
                                       fmt::format("Message-ID: <library-{}@library.example>", i),
                                       "List-Id: City Library Events <events.library.example>",
                                       "List-Unsubscribe: <https://library.example/unsubscribe>"},
                                      "Readings and workshops at the library this week."));
    for (int i = 0; i < kDeals; ++i)
      messages.push_back(test::rfc822({"From: Deals Weekly <news@deals.example>", "To: test",
                                       fmt::format("Subject: This week's deals {}", i),
                                       fmt::format("Message-ID: <deals-{}@deals.example>", i),
                                       "List-Id: Weekly deals <weekly.deals.example>"},
                                      "Three deals picked for your studio."));
    for (int i = 0; i < kSingles; ++i)
      messages.push_back(test::rfc822({fmt::format("From: Shop {0} <news@shop{0}.example>", i), "To: test",
                                       fmt::format("Subject: Our newsletter {}", i),
                                       fmt::format("Message-ID: <single-{}@shop{}.example>", i, i)},
                                      "News from our shop."));
    dovecot.deliver(messages);
  }
  void Open(const std::string& password) {
    Account account = test::make_account("acc-icloud", "icloud", Dovecot::user);
    account.password = password;
    // Learning: no watcher acts on the mail, only the cleaner does.
    account.mode = "learning";
    OpenShell(account);
  }
  WebKitWebView* open_cleaner() {
    WebKitWebView* view = open_window();
    open_cleaner_tab(view);
    return view;
  }
  std::size_t count(const std::string& mailbox, const std::string& query = "all") {
    return dovecot.uids(mailbox, query).size();
  }

  using Dovecot = test::Dovecot;
  Dovecot dovecot{test::DovecotOptions::icloud()};
};

TEST_F(IcloudCleanerWindowTest, AKeptListStaysAndTheFinishedPlanDoesNotComeBack) {
  Open(Dovecot::password);
  WebKitWebView* view = open_window();
  set_up_user(view);
  ASSERT_NO_FATAL_FAILURE(open_cleaner_tab(view));
  ASSERT_TRUE(click(view, "Scan Inbox"));
  // Two list cards and one card per single message; the button counts every e-mail.
  const std::string all = fmt::format("Clean {} emails", kLibrary + kDeals + kSingles);
  ASSERT_TRUE(wait_for(view, button_expr(all), std::chrono::seconds(60))) << page_text(view);

  // Keep the library's list: its one card stands for all ten issues.
  const std::string card = "[...document.querySelectorAll('.cleaner-card')].find((c) => c.innerText.includes('Library events'))";
  EXPECT_NE(run_js(view, "return " + card + ".innerText;").find("10 messages of this list"), std::string::npos);
  ASSERT_EQ(run_js(view, "const b = [..." + card + ".querySelectorAll('button')].find((x) => x.textContent.includes('Keep')); b.click(); return 'ok';"), "ok");
  const std::string rest = fmt::format("Clean {} emails", kDeals + kSingles);
  ASSERT_TRUE(wait_for(view, button_expr(rest), std::chrono::seconds(5))) << page_text(view);
  EXPECT_TRUE(save_snapshot(view, "inbox-cleaner-icloud-kept.png"));
  ASSERT_TRUE(click(view, rest));
  ASSERT_TRUE(wait_for(view, "document.body.innerText.includes('Inbox cleaned')", std::chrono::seconds(90))) << page_text(view);
  EXPECT_NE(page_text(view).find(fmt::format("{} emails filtered by rules", kDeals + kSingles)), std::string::npos) << page_text(view);
  EXPECT_TRUE(save_snapshot(view, "inbox-cleaner-icloud-done.png"));

  // The server: the kept list is still in INBOX, everything else is in Archive.
  EXPECT_EQ(count("INBOX"), static_cast<std::size_t>(kLibrary));
  EXPECT_EQ(count("INBOX", "subject \"Library events\""), static_cast<std::size_t>(kLibrary));
  EXPECT_EQ(count("Archive"), static_cast<std::size_t>(kDeals + kSingles));
  // Keeping a list with an unsubscribe link protects it.
  EXPECT_NE(run_js(view, "return localStorage.getItem('tovrand:unsubscribeProtection') || '';").find("events.library.example"),
            std::string::npos);

  // Back on the tab, and in a new window: the idle screen, with no plan to review.
  ASSERT_TRUE(click(view, "Activity"));
  ASSERT_TRUE(click(view, "Inbox Cleaner"));
  ASSERT_TRUE(wait_for(view, button_expr("Scan Inbox"), std::chrono::seconds(10))) << page_text(view);
  EXPECT_EQ(page_text(view).find("Last scan"), std::string::npos) << page_text(view);
  EXPECT_EQ(run_js(view, "return String(localStorage.getItem('inboxCleaner:lastScan'));"), "null");
  shell->destroy_window("settings");
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  view = open_cleaner();
  pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(page_text(view).find("Last scan"), std::string::npos) << page_text(view);
  EXPECT_TRUE(save_snapshot(view, "inbox-cleaner-icloud-reopened.png"));
}

// The same server 25 ms away in each direction (a 50 ms round trip, through a relay): a
// plan of 300 single newsletters goes through on one login, as a few batches of commands.
// The apply's time is printed for the record, not judged here (bench/imap_actions does).
class IcloudAtADistanceWindowTest : public CleanerWindow {
 protected:
  static constexpr int kMessages = 300;
  void SetUp() override {
    if (!StartShell()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    std::vector<std::string> messages;
    for (int i = 0; i < kMessages; ++i)
      messages.push_back(test::rfc822({fmt::format("From: Shop {0} <news@shop{0}.example>", i), "To: test",
                                       fmt::format("Subject: Our newsletter {}", i),
                                       fmt::format("Message-ID: <far-{}@shop{}.example>", i, i)},
                                      "News from our shop."));
    dovecot.deliver(messages);
    proxy = std::make_unique<test::DelayProxy>(dovecot.port(), std::chrono::milliseconds(25));
    Settings s = settings();
    s.imap_host = "127.0.0.1";
    s.imap_port = proxy->port();
    s.extra_ca_file = dovecot.ca_file().string();
    set_settings(s);
    Account account = test::make_account("acc-far", "icloud", test::Dovecot::user);
    account.password = test::Dovecot::password;
    account.mode = "learning";
    OpenShell(account);
  }
  std::size_t logins() {
    std::ifstream in(dovecot.config().parent_path() / "dovecot.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("Login: user=<test>") != std::string::npos;
    return n;
  }

  test::Dovecot dovecot{test::DovecotOptions::icloud()};
  std::unique_ptr<test::DelayProxy> proxy;
};

TEST_F(IcloudAtADistanceWindowTest, ALargePlanGoesThroughOnOneLogin) {
  WebKitWebView* view = open_window();
  set_up_user(view);
  ASSERT_NO_FATAL_FAILURE(open_cleaner_tab(view));
  ASSERT_TRUE(click(view, "Scan Inbox"));
  const std::string all = fmt::format("Clean {} emails", kMessages);
  ASSERT_TRUE(wait_for(view, button_expr(all), std::chrono::seconds(180))) << page_text(view);
  const std::size_t before = logins();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(click(view, all));
  ASSERT_TRUE(wait_for(view, "document.body.innerText.includes('Inbox cleaned')", std::chrono::seconds(300)))
      << page_text(view);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("apply of %d iCloud messages at a 50 ms round trip: %lld ms, %zu login(s)\n", kMessages,
              static_cast<long long>(ms.count()), logins() - before);
  EXPECT_NE(page_text(view).find(fmt::format("{} emails filtered by rules", kMessages)), std::string::npos)
      << page_text(view);
  EXPECT_EQ(page_text(view).find("Some messages were not changed"), std::string::npos) << page_text(view);
  EXPECT_TRUE(save_snapshot(view, "inbox-cleaner-icloud-at-a-distance-done.png"));
  EXPECT_EQ(logins() - before, 1u);
  EXPECT_EQ(dovecot.uids("Archive").size(), static_cast<std::size_t>(kMessages));
  EXPECT_TRUE(dovecot.uids("INBOX").empty());
}

// Onboarding left every message of the learning account as a preview in the feed. The
// cleaner archives all but the kept library list; going live afterwards replays only what no
// view has acted on: each message is acted on once at the server.
TEST_F(IcloudCleanerWindowTest, GoingLiveAfterTheCleanerActsOnEachMessageOnce) {
  Open(Dovecot::password);
  WebKitWebView* view = open_window();
  // The previews the onboarding review leaves (the message as the server names it: its UID
  // within INBOX's UIDVALIDITY, and its Message-ID; action; what a replay needs). The
  // messages were delivered in order, so the n-th preview names UID n.
  const std::string status = dovecot.doveadm("-f flow mailbox status -u test uidvalidity INBOX");
  const auto at = status.find("uidvalidity=");
  ASSERT_NE(at, std::string::npos) << status;
  const std::uint32_t validity = static_cast<std::uint32_t>(std::stoul(status.substr(at + 12)));
  Json previews = Json::array();
  std::uint32_t next_uid = 1;
  auto preview = [&](const std::string& message_id, const std::string& list_id) {
    Json replay = {{"unsubscribeLinks", Json::array()},
                   {"classification", {{"category", "newsletter"}, {"confidence", 92}, {"reasoning", "a list"}, {"status", "ok"}}}};
    if (!list_id.empty()) replay["listId"] = list_id;
    previews.push_back({{"id", "acc-icloud-" + message_id}, {"accountId", "acc-icloud"}, {"seq", 0}, {"messageId", message_id},
                        {"uid", next_uid++}, {"uidValidity", validity},
                        {"from", "News <news@deals.example>"}, {"to", "test"}, {"subject", "preview"}, {"category", "newsletter"},
                        {"confidence", 92}, {"matchedRuleId", "newsletter"}, {"action", "archived"}, {"previewed", true},
                        {"replay", replay}, {"timestamp", "2026-03-05T13:00:00.000Z"}});
  };
  for (int i = 0; i < kLibrary; ++i) preview(fmt::format("<library-{}@library.example>", i), "events.library.example");
  for (int i = 0; i < kDeals; ++i) preview(fmt::format("<deals-{}@deals.example>", i), "weekly.deals.example");
  for (int i = 0; i < kSingles; ++i) preview(fmt::format("<single-{}@shop{}.example>", i, i), "");
  set_up_user(view);
  // The page reads the feed at start: it starts again with the previews in place, and with
  // no record of its own, so the record is the one such a feed leaves (the learning
  // pipeline may have judged some of the inbox already, before the previews were put in).
  ASSERT_EQ(run_js(view, "localStorage.setItem('tovrand:activity', " + js_text(previews.dump()) + ");"
                         " localStorage.removeItem('tovrand:messageRecord'); return 'ok';"),
            "ok");
  calls.clear();
  webkit_web_view_reload(view);
  ASSERT_TRUE(pump_until([&] { return ready(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(wait_for(view, button_expr("Activity"), std::chrono::seconds(10)));
  ASSERT_TRUE(click(view, "Activity"));
  const int all = kLibrary + kDeals + kSingles;
  ASSERT_TRUE(wait_for(view, "document.body.innerText.includes(" + js_text(fmt::format("{} emails processed.", all)) + ")", std::chrono::seconds(10)))
      << page_text(view);
  ASSERT_NO_FATAL_FAILURE(open_cleaner_tab(view));
  ASSERT_TRUE(click(view, "Scan Inbox"));
  // The button counts e-mails: every issue of both lists and the single messages.
  ASSERT_TRUE(wait_for(view, button_expr(fmt::format("Clean {} emails", kLibrary + kDeals + kSingles)), std::chrono::seconds(60)))
      << page_text(view);
  const std::string card = "[...document.querySelectorAll('.cleaner-card')].find((c) => c.innerText.includes('Library events'))";
  ASSERT_EQ(run_js(view, "const b = [..." + card + ".querySelectorAll('button')].find((x) => x.textContent.includes('Keep')); b.click(); return 'ok';"), "ok");
  const std::string rest = fmt::format("Clean {} emails", kDeals + kSingles);
  ASSERT_TRUE(wait_for(view, button_expr(rest), std::chrono::seconds(5))) << page_text(view);
  ASSERT_TRUE(click(view, rest));
  ASSERT_TRUE(wait_for(view, "document.body.innerText.includes('Inbox cleaned')", std::chrono::seconds(90))) << page_text(view);
  const auto sent = [&] { return std::count(calls.begin(), calls.end(), "apply_mail_action"); };
  EXPECT_EQ(sent(), kDeals + kSingles);
  EXPECT_EQ(count("Archive"), static_cast<std::size_t>(kDeals + kSingles));

  // Switch to Live from the learning banner and confirm.
  ASSERT_TRUE(wait_for(view, button_expr("Switch all to Live"), std::chrono::seconds(10))) << page_text(view);
  ASSERT_TRUE(click(view, "Switch all to Live"));
  ASSERT_TRUE(wait_for(view, button_expr("Enable Live Mode"), std::chrono::seconds(10))) << page_text(view);
  // The backlog to run is the kept list's issues alone.
  EXPECT_NE(page_text(view).find(fmt::format("across {} messages", kLibrary)), std::string::npos) << page_text(view);
  EXPECT_TRUE(save_snapshot(view, "go-live-after-cleaner-confirm.png"));
  ASSERT_TRUE(click(view, "Enable Live Mode"));
  // The replay has run through the whole backlog once no preview waits for it any more:
  // only the kept library issues were still waiting, and only they are acted on now.
  const std::string waiting =
      "JSON.parse(localStorage.getItem('tovrand:activity') || '[]').filter((i) => i.previewed === true && i.replay).length";
  ASSERT_TRUE(wait_for(view, waiting + " === 0", std::chrono::seconds(60)))
      << run_js(view, "return JSON.stringify(JSON.parse(localStorage.getItem('tovrand:activity') || '[]').filter((i) => i.previewed === true && i.replay).map((i) => [i.id, i.uid, i.messageId]));")
      << run_js(view, "return localStorage.getItem('tovrand:messageRecord');") << page_text(view);
  EXPECT_EQ(load_accounts(app).at(0).mode, "live");
  EXPECT_EQ(sent(), kDeals + kSingles + kLibrary);
  EXPECT_EQ(count("INBOX"), 0u);
  EXPECT_EQ(count("Archive"), static_cast<std::size_t>(kLibrary + kDeals + kSingles));
  // Nothing was refused as gone: no message was asked for twice.
  const std::string feed = run_js(view, "return localStorage.getItem('tovrand:activity');");
  EXPECT_EQ(feed.find("Could not locate message"), std::string::npos) << feed;
  EXPECT_EQ(feed.find("\"action\":\"error\""), std::string::npos) << feed;
  ASSERT_TRUE(click(view, "Activity"));
  ASSERT_TRUE(wait_for(view, "document.body.innerText.includes('emails processed')", std::chrono::seconds(10))) << page_text(view);
  EXPECT_NE(page_text(view).find(fmt::format("{} emails processed.", all)), std::string::npos) << page_text(view);
  EXPECT_TRUE(save_snapshot(view, "go-live-after-cleaner-activity.png"));
}

// Last in this file: Dovecot slows every login after a refused one.
TEST_F(IcloudCleanerWindowTest, ARefusedLoginIsShownAndNotReadAsAnEmptyInbox) {
  Open("not-the-app-password");
  WebKitWebView* view = open_window();
  set_up_user(view);
  ASSERT_NO_FATAL_FAILURE(open_cleaner_tab(view));
  ASSERT_TRUE(click(view, "Scan Inbox"));
  ASSERT_TRUE(wait_for(view, "document.body.innerText.includes('1 inbox could not be fetched')", std::chrono::seconds(60)))
      << page_text(view);
  std::string text = page_text(view);
  // The account and the server's refusal, not an empty result.
  std::string alert = run_js(view, "return document.querySelector('[role=\"alert\"]').innerText;");
  EXPECT_NE(alert.find(std::string(Dovecot::user) + ": "), std::string::npos) << alert;
  EXPECT_EQ(text.find("matched your rules"), std::string::npos) << text;
  EXPECT_EQ(text.find("classified"), std::string::npos) << text;
  EXPECT_TRUE(wait_for(view, button_expr("Scan Inbox"), std::chrono::seconds(5))) << text;
  // The scan is over: the tab's run marker goes.
  EXPECT_TRUE(wait_for(view, "!document.querySelector('.sidebar .spinner[aria-label=\"In progress\"]')", std::chrono::seconds(5)));
  EXPECT_TRUE(save_snapshot(view, "inbox-cleaner-icloud-login-refused.png"));
  EXPECT_EQ(count("INBOX"), static_cast<std::size_t>(kLibrary + kDeals + kSingles));

  // The Subscriptions scan reads the same refusal as the cleaner: the inbox is named with the
  // server's words, and nothing calls it clean.
  ASSERT_TRUE(click(view, "Subscriptions"));
  ASSERT_TRUE(wait_for(view, "[...document.querySelectorAll('[role=\"tab\"]')].find((t) => t.textContent === 'Scan')", std::chrono::seconds(10)));
  ASSERT_EQ(run_js(view, "[...document.querySelectorAll('[role=\"tab\"]')].find((t) => t.textContent === 'Scan').click(); return 'ok';"), "ok");
  ASSERT_TRUE(wait_for(view, button_expr("Start Scanning"), std::chrono::seconds(10))) << page_text(view);
  ASSERT_TRUE(click(view, "Start Scanning"));
  ASSERT_TRUE(wait_for(view, "document.querySelector('.subs-view [role=\"alert\"]')", std::chrono::seconds(60))) << page_text(view);
  ASSERT_TRUE(wait_for(view, button_expr("Start Scanning"), std::chrono::seconds(10))) << page_text(view);
  std::string subs_alert = run_js(view, "return document.querySelector('.subs-view [role=\"alert\"]').innerText;");
  EXPECT_NE(subs_alert.find("1 inbox could not be fetched"), std::string::npos) << subs_alert;
  EXPECT_NE(subs_alert.find(std::string(Dovecot::user) + ": "), std::string::npos) << subs_alert;
  std::string subs = run_js(view, "return document.querySelector('.subs-view').innerText;");
  EXPECT_EQ(subs.find("already clean"), std::string::npos) << subs;
  EXPECT_EQ(subs.find("No subscriptions found"), std::string::npos) << subs;
  EXPECT_EQ(run_js(view, "return String(document.querySelectorAll('.subs-view .stamp').length);"), "0");
  EXPECT_TRUE(save_snapshot(view, "subscriptions-icloud-login-refused.png"));
}

}  // namespace
