// Briefings in the real window under Xvfb: the page's scheduler generates a due briefing at
// its first tick, records the occurrence, puts the status into the tray, and a tray click on
// the schedule shows it selected on the Briefings tab; and a contact's request that arrives
// through the watcher is read by the model and listed by "Generate now" under what needs the
// user.
#include <gtest/gtest.h>

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "accounts/account.hpp"
#include "accounts/secrets.hpp"
#include "accounts/watchers.hpp"
#include "briefings/schedules/schedules.hpp"
#include "config/app_context.hpp"
#include "config/settings.hpp"
#include "contacts/store.hpp"
#include "desktop/tray.hpp"
#include "desktop/tray_briefings.hpp"
#include "desktop/windows_shell_commands.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/memory_credential_store.hpp"
#include "gtk/gtk_test_support.hpp"
#include "support/accounts_test_support.hpp"
#include "support/fake_google.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"

using namespace tovrand;
using test::artifacts_dir;
using test::save_snapshot;
using test::pump_until;
using test::run_js;

namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void write_schedule(const briefing_schedules::BriefingSchedule& s) {
  auto schedules_file = briefing_schedules::schedules_path();
  ASSERT_TRUE(schedules_file.has_value());
  ASSERT_TRUE(write_file_atomic(*schedules_file, briefing_schedules::serialize_schedules_file({1, {s}})).has_value());
}

// A schedule at the local minute of `at`, and the key its occurrence there is checkpointed by.
struct ScheduledMinute {
  briefing_schedules::BriefingSchedule schedule;
  std::string key;
};
ScheduledMinute schedule_at(std::chrono::system_clock::time_point at, std::string id, std::string label) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  ScheduledMinute m;
  m.schedule.id = std::move(id);
  m.schedule.label = std::move(label);
  m.schedule.hour = static_cast<std::uint8_t>(local.tm_hour);
  m.schedule.minute = static_cast<std::uint8_t>(local.tm_min);
  char key[64];
  std::snprintf(key, sizeof key, "%04d-%02d-%02dT%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
  m.key = key;
  return m;
}

// What the window shows, as the page lays it out: the element at the middle of the given
// selector's first match must be inside it (nothing covers it), and no dialog is open.
std::string visible_state(WebKitWebView* view, const std::string& selector) {
  return run_js(view, "const el = document.querySelector(" + std::string("'") + selector + "'" +
                          ");"
                          "if (!el) return 'missing';"
                          "const r = el.getBoundingClientRect();"
                          "const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 10));"
                          "const dialogs = document.querySelectorAll('[role=\"dialog\"]').length;"
                          "return `${el.contains(hit) ? 'visible' : 'covered'} dialogs=${dialogs}`;");
}

// The saved screenshot is the whole visible window.
void expect_snapshot_of_window(WebKitWebView* view, const std::string& name) {
  ASSERT_TRUE(save_snapshot(view, name));
  cairo_surface_t* png = cairo_image_surface_create_from_png((artifacts_dir() / name).string().c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png), gtk_widget_get_allocated_width(GTK_WIDGET(view)));
  EXPECT_EQ(cairo_image_surface_get_height(png), gtk_widget_get_allocated_height(GTK_WIDGET(view)));
  cairo_surface_destroy(png);
}

// A first launch shows the onboarding wizard and the usage consent above every tab. The user
// here finished onboarding before; the consent is answered as a user would, with "No thanks".
void finish_first_launch(WebKitWebView* view) {
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return String(!!document.querySelector('.sidebar'));") == "true"; },
                         std::chrono::seconds(30)));
  ASSERT_EQ(run_js(view, "localStorage.setItem('tovrand:onboardingComplete', 'true'); return 'ok';"), "ok");
  webkit_web_view_reload(view);
  ASSERT_TRUE(pump_until(
      [&] {
        return run_js(view,
                      "const b = [...document.querySelectorAll('[role=\"dialog\"] button')].find((x) => x.textContent === 'No thanks');"
                      "if (!b) return 'waiting';"
                      "b.click(); return 'answered';") == "answered";
      },
      std::chrono::seconds(30)))
      << "the consent dialog never showed";
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return String(document.querySelectorAll('[role=\"dialog\"]').length);") == "0"; },
                         std::chrono::seconds(10)));
}

}  // namespace

TEST(BriefingWindow, FirstTickGeneratesTheDueSlotAndTheTrayShowsIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  test::TempDir data;
  set_app_data_dir_override(data.path());

  // A schedule created yesterday whose slot passed a minute ago, with tray status on.
  auto slot = schedule_at(std::chrono::system_clock::now() - std::chrono::seconds(60), "s-morning", "Morning");
  auto& s = slot.schedule;
  const std::string key = slot.key;
  s.tray_status_enabled = true;
  s.created_at = now_ms() - 86'400'000;
  s.updated_at = s.created_at;
  write_schedule(s);

  MemoryCredentialStore store;
  AppState state;
  AppHandle app;
  auto shell = test::start_shell(Settings{}, store, state, app);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(shell->create_window(app, WindowSpec{"settings", "Tovrand", "/index.html", 1200, 800, 800, 560}));
  WebKitWebView* view = shell->web_view("settings");
  finish_first_launch(view);

  auto checkpoints = data.path() / "briefing_checkpoints.jsonl";
  ASSERT_TRUE(pump_until(
      [&] { return std::filesystem::exists(checkpoints) && read_text(checkpoints).find(key) != std::string::npos; },
      std::chrono::seconds(30)))
      << "no checkpoint for occurrence " << key;

  // The page learns at launch whether "message:" links have an application here.
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme("message");
  EXPECT_EQ(run_js(view, "return String(window.__TOVRAND_LAUNCH__.messageSchemeHandled);"), handler ? "true" : "false");
  if (handler) g_object_unref(handler);

  auto tray_label = [&] {
    auto statuses = state.tray_briefing_statuses.snapshot();
    auto entries = briefing_tray_entries(
        order_schedules_by_recency({TraySchedule{s.id, s.label, s.hour, s.minute}}, 0), statuses);
    return entries.top.empty() ? std::string() : entries.top.front().label;
  };
  ASSERT_TRUE(pump_until([&] { return tray_label().ends_with(" \u00B7 All caught up"); }, std::chrono::seconds(15)))
      << tray_label();

  handle_tray_menu_event(app, "briefing:s-morning");
  ASSERT_TRUE(pump_until(
      [&] {
        return run_js(view,
                      "const t = document.querySelector('[role=\"tab\"][aria-selected=\"true\"]');"
                      "const a = document.querySelector('[data-tab=\"briefings\"].is-active');"
                      "return (a ? 'briefings ' : '') + (t ? t.getAttribute('aria-label') : '');")
                   .starts_with("briefings Morning at ");
      },
      std::chrono::seconds(15)));
  // The selected briefing is what the window shows: its eyebrow and sections, uncovered.
  ASSERT_TRUE(pump_until(
      [&] { return run_js(view, "return document.querySelector('[data-panel=\"briefings\"]')?.textContent ?? '';").find("Morning briefing") != std::string::npos; },
      std::chrono::seconds(15)))
      << run_js(view, "return document.querySelector('[data-panel=\"briefings\"]')?.textContent ?? '';");
  std::string panel = run_js(view, "return document.querySelector('[data-panel=\"briefings\"]').textContent;");
  // Nothing happened in its window: the quiet state, with the schedule tab selected.
  EXPECT_NE(panel.find("All quiet"), std::string::npos) << panel;
  EXPECT_EQ(visible_state(view, "[data-panel=\"briefings\"] .eyebrow"), "visible dialogs=0");
  EXPECT_EQ(run_js(view, "return String(!!document.querySelector('.wizard-steps'));"), "false");
  expect_snapshot_of_window(view, "briefing-window.png");
  set_app_data_dir_override(std::nullopt);
}

// A morning briefing exists; a synced contact asks for something. The message reaches the
// page through the Gmail watcher, the page asks the model what it wants of the user and
// keeps its text, and "Generate now" lists it under "Needs you".
TEST(BriefingWindow, AContactsRequestFromTheWatcherIsListedByGenerateNow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  constexpr const char* kModelKey = "sk-ant-briefing-window-key";
  constexpr const char* kRefreshToken = "1//briefing-window-refresh";
  test::TempDir data;
  Settings saved = settings();
  test::reset_account_globals();
  set_app_data_dir_override(data.path());
  test::FakeGoogle google;
  test::FakeModelServer model;
  set_settings(test::loopback_only_settings());
  google.install_settings();
  model.use_in_settings();
  model.use_as_resolver();
  google.add_refresh_token(kRefreshToken);
  model.set_valid_key(kModelKey);
  // The one model question here is the briefing's: the contact's mail is never classified.
  model.set_reply_text(
      R"({"needsAction":true,"actionSummary":"Reply to Sam with the address","actionType":"reply","deadline":null,"importance":"high","evidence":"Could you please reply with the address?"})");

  // Enabled, its slot half a day away, so only "Generate now" makes a briefing.
  auto s = schedule_at(std::chrono::system_clock::now() + std::chrono::hours(12), "s-morning", "Morning").schedule;
  s.created_at = now_ms();
  s.updated_at = s.created_at;
  write_schedule(s);

  MemoryCredentialStore store;
  ASSERT_TRUE(store.write(kAppIdentifier, "model-api-key", kModelKey).has_value());
  AppState state;
  AppHandle app;
  auto shell = test::start_shell(settings(), store, state, app, true);
  // Ends before the shell does, also when an assertion leaves the test early.
  struct StopWatchers {
    AppState& state;
    ~StopWatchers() { test::stop_watchers(state); }
  } stop_watchers{state};
  ASSERT_TRUE(shell);

  contacts::Contact sam;
  sam.id = "c-sam";
  sam.name = "Sam Okafor";
  sam.emails = {"sam@friends.example"};
  sam.state = contacts::ContactState::Allowed;
  sam.sources = {contacts::ContactSource{contacts::SourceKind::Gmail, "owner@example.com"}};
  sam.first_seen_at = sam.last_synced_at = contacts::time_text(now_ms());
  contacts::save_contacts_state(app, contacts::ContactsState{{sam}, contacts::ContactState::Rules});

  std::vector<std::string> calls;
  test::record_page_calls(calls);
  auto count = [&](const std::string& cmd) { return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), cmd)); };
  ASSERT_TRUE(shell->create_window(app, WindowSpec{"settings", "Tovrand", "/index.html", 1200, 800, 800, 560}));
  WebKitWebView* view = shell->web_view("settings");
  g_object_set(webkit_web_view_get_settings(view), "enable-write-console-messages-to-stdout", TRUE, nullptr);
  finish_first_launch(view);

  Account acc = test::make_account("acc-1", "gmail", "owner@example.com");
  acc.password = kRefreshToken;
  acc.mode = "live";
  std::size_t ready = count("frontend_ready");
  save_accounts(app, {acc});
  webkit_web_view_reload(view);
  ASSERT_TRUE(pump_until([&] { return count("frontend_ready") > ready; }, std::chrono::seconds(30)));
  ASSERT_TRUE(pump_until([&] { return !google.requests_to("/messages", "GET").empty(); }, std::chrono::seconds(15)))
      << "the Gmail watcher never listed the inbox";

  test::FakeGmailMessage m;
  m.raw = test::rfc822({"From: Sam Okafor <sam@friends.example>", "To: owner@example.com", "Subject: Dinner on Friday",
                        "Message-ID: <dinner-1@friends.example>"},
                       "Looking forward to Friday! Could you please reply with the address?");
  google.add_message(m);

  auto extraction_asked = [&] {
    for (auto& r : model.requests_to("/v1/messages"))
      if (r.method == "POST" && r.body.find("briefing-extraction engine") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(pump_until(extraction_asked, std::chrono::seconds(30)))
      << "the model was never asked what the message needs; activity: "
      << run_js(view, "return localStorage.getItem('tovrand:activity') || '';");
  ASSERT_TRUE(pump_until([&] { return count("apply_briefing_extraction") >= 1 && count("record_briefing_body") >= 1; },
                         std::chrono::seconds(15)));

  run_js(view, "document.querySelector('[data-tab=\"briefings\"]').click(); return 'ok';");
  ASSERT_TRUE(pump_until(
      [&] {
        return run_js(view,
                      "const b = document.querySelector('button[aria-label^=\"Generate briefing now for Morning\"]');"
                      "if (!b || b.disabled) return 'waiting';"
                      "b.click(); return 'clicked';") == "clicked";
      },
      std::chrono::seconds(15)));
  const std::string needs_you =
      "const h = [...document.querySelectorAll('[data-panel=\"briefings\"] h2, [data-panel=\"briefings\"] h3')]"
      ".find((x) => x.textContent.startsWith('Needs you'));"
      "const section = h ? h.closest('section') : null;"
      "return section ? section.textContent : '';";
  ASSERT_TRUE(pump_until([&] { return run_js(view, needs_you).find("Reply to Sam with the address") != std::string::npos; },
                         std::chrono::seconds(20)))
      << run_js(view, "return document.querySelector('[data-panel=\"briefings\"]').textContent;");
  EXPECT_NE(run_js(view, needs_you).find("Dinner on Friday"), std::string::npos);
  EXPECT_EQ(visible_state(view, "[data-panel=\"briefings\"] .eyebrow"), "visible dialogs=0");
  expect_snapshot_of_window(view, "briefing-window-needs-you.png");

  set_page_call_observer(nullptr);
  set_settings(saved);
  set_app_data_dir_override(std::nullopt);
}

// The Briefings tab is open on a schedule that has never run when its time comes: the page's
// scheduler generates it, and the open tab shows the briefing without the user leaving it.
TEST(BriefingWindow, ABriefingThatFiresWhileTheTabIsOpenShowsThere) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  test::TempDir data;
  set_app_data_dir_override(data.path());

  // Due at the start of the next minute; created now, so yesterday's slot is before it.
  auto slot = schedule_at(std::chrono::system_clock::now() + std::chrono::seconds(60), "s-soon", "Soon");
  auto& s = slot.schedule;
  const std::string key = slot.key;
  s.created_at = now_ms();
  s.updated_at = s.created_at;
  write_schedule(s);

  MemoryCredentialStore store;
  AppState state;
  AppHandle app;
  auto shell = test::start_shell(Settings{}, store, state, app);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(shell->create_window(app, WindowSpec{"settings", "Tovrand", "/index.html", 1200, 800, 800, 560}));
  WebKitWebView* view = shell->web_view("settings");
  finish_first_launch(view);
  auto panel = [&] { return run_js(view, "return document.querySelector('[data-panel=\"briefings\"]')?.textContent ?? '';"); };
  run_js(view, "document.querySelector('[data-tab=\"briefings\"]').click(); return 'ok';");
  ASSERT_TRUE(pump_until([&] { return panel().find("This briefing hasn't generated yet") != std::string::npos; },
                         std::chrono::seconds(30)))
      << panel();

  // The slot comes within a minute and the next tick within another.
  auto checkpoints = data.path() / "briefing_checkpoints.jsonl";
  ASSERT_TRUE(pump_until(
      [&] { return std::filesystem::exists(checkpoints) && read_text(checkpoints).find(key) != std::string::npos; },
      std::chrono::seconds(180)))
      << "no checkpoint for occurrence " << key;
  // Shown where the user is, not "Loading this briefing…" until the tab is left.
  ASSERT_TRUE(pump_until([&] { return panel().find("Soon briefing") != std::string::npos; }, std::chrono::seconds(15)))
      << panel();
  EXPECT_NE(panel().find("All quiet"), std::string::npos) << panel();
  EXPECT_EQ(panel().find("Loading this briefing"), std::string::npos) << panel();
  EXPECT_EQ(run_js(view, "return document.querySelector('[data-tab=\"briefings\"].is-active') ? 'briefings' : 'other';"),
            "briefings");
  EXPECT_EQ(visible_state(view, "[data-panel=\"briefings\"] .eyebrow"), "visible dialogs=0");
  expect_snapshot_of_window(view, "briefing-fired-while-open.png");
  set_app_data_dir_override(std::nullopt);
}
