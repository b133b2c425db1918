// The page's frame in the real window under Xvfb, driven as a user would: the settings
// export saves its file into Downloads and says under which name (or why not), a start-up notice sent once the page reported ready
// shows the keychain banner, and Help shows the application's own version. Screenshots go
// to the test artifacts.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "desktop/windows_shell_commands.hpp"
#include "config/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/memory_credential_store.hpp"
#include "gtk/gtk_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace tovrand;
using test::artifacts_dir;
using test::save_snapshot;
using test::pump_until;
using test::run_js;
using test::downloads_dir;

namespace {




bool text_shows(WebKitWebView* view, const std::string& selector, const std::string& text) {
  return pump_until(
      [&] {
        auto shown = run_js(view, "const e = document.querySelector(" + dump_json(Json(selector)) +
                                      "); return e ? e.innerText : '';");
        return shown.find(text) != std::string::npos;
      },
      std::chrono::seconds(10));
}

// What the picture is about stands in view: the middle of `selector`'s box is the element
// itself, not a dialog or the setup wizard drawn over it.
bool in_view(WebKitWebView* view, const std::string& selector) {
  return run_js(view, "const e = document.querySelector(" + dump_json(Json(selector)) +
                          "); if (!e) return 'missing'; const r = e.getBoundingClientRect();"
                          "const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                          "return String(!!hit && e.contains(hit));") == "true";
}

void screenshot(WebKitWebView* view, const std::string& name, const std::string& subject) {
  EXPECT_TRUE(in_view(view, subject)) << subject << " is covered in " << name;
  EXPECT_TRUE(save_snapshot(view, name)) << name;
}


std::set<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::set<std::filesystem::path> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path());
  return out;
}

class PageFrame : public test::AppWindowTest {
 protected:
  // The page is up once it reported ready.
  bool page_ready() const override { return called("frontend_ready"); }

  // A user past the first launch: onboarding done and the usage question answered, so the
  // wizard and its dialog cover nothing of the frame these tests look at.
  void SetUp() override {
    test::AppWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(run_js(view, "localStorage.setItem('tovrand:onboardingComplete', 'true'); return 'ok';"), "ok");
    const auto ready = [&] { return std::count(calls.begin(), calls.end(), "frontend_ready"); };
    webkit_web_view_reload(view);
    ASSERT_TRUE(pump_until([&] { return ready() >= 2; }, std::chrono::seconds(30))) << "the reloaded page never got ready";
    // The frame is up; a usage question still open is answered "No thanks".
    ASSERT_TRUE(pump_until(
        [&] {
          return run_js(view,
                        "if (!document.querySelector('.sidebar .tab-button')) return 'waiting';"
                        "const b = [...document.querySelectorAll('[role=\"dialog\"] button')].find((x) => x.textContent === 'No thanks');"
                        "if (b) b.click();"
                        "return document.querySelector('[role=\"dialog\"]') ? 'waiting' : 'clear';") == "clear";
        },
        std::chrono::seconds(30)))
        << "the frame never showed clear of dialogs";
  }
};

}  // namespace

// The footer says saved only for a file on disk, under the name it really got: a first
// export, one beside the older backup it must not overwrite, and one into a Downloads
// folder nobody may write, which says why and leaves no file.
TEST_F(PageFrame, ExportSettingsTellsWhatWasSavedIntoDownloads) {
  auto dir = downloads_dir();
  std::filesystem::create_directories(dir);
  for (auto& p : files_in(dir))
    if (p.filename().string().starts_with("tovrand-settings")) std::filesystem::remove(p);
  const std::string footer = "[data-testid=\"app-footer\"]";
  auto footer_text = [&] { return run_js(view, "return document.querySelector('[data-testid=\"app-footer\"]').innerText;"); };
  auto export_settings = [&] {
    run_js(view,
           "[...document.querySelectorAll('[data-testid=\"app-footer\"] button')]"
           ".find((b) => b.innerText.includes('Export settings')).click(); return 'ok';");
  };
  ASSERT_TRUE(text_shows(view, footer, "Export settings"));
  screenshot(view, "page-export-before.png", footer);

  for (const std::string name : {"tovrand-settings.json", "tovrand-settings (1).json"}) {
    SCOPED_TRACE(name);
    export_settings();
    ASSERT_TRUE(text_shows(view, footer, "Saved to Downloads as " + name + ".")) << footer_text();
    // The status came after the file was written: it is there, whole.
    auto backup = parse_json_strict(test::read_text(dir / name));
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_EQ(backup->value("kind", ""), "tovrand-settings-backup");
    EXPECT_EQ(backup->value("version", 0), 1);
    EXPECT_EQ(backup->value("includesApiKey", true), false);
    EXPECT_EQ((*backup)["modelConfig"].value("apiKey", "x"), "");
  }
  screenshot(view, "page-export-saved.png", footer);

  auto before = files_in(dir);
  {
    test::Unwritable lock(dir);
    if (!lock.active()) GTEST_SKIP() << "no way to make a folder unwritable here";
    export_settings();
    ASSERT_TRUE(text_shows(view, footer, "Could not save the backup to Downloads: ")) << footer_text();
    EXPECT_EQ(footer_text().find("Saved to Downloads"), std::string::npos) << footer_text();
    // The system's own words, not WebKit's "Load request cancelled".
    const std::string said = footer_text();
    EXPECT_TRUE(said.find(std::strerror(EPERM)) != std::string::npos || said.find(std::strerror(EACCES)) != std::string::npos)
        << said;
    EXPECT_EQ(run_js(view, "return document.querySelector('.backup-status').className;").find("text-danger") !=
                  std::string::npos,
              true);
    screenshot(view, "page-export-refused.png", footer);
  }
  EXPECT_EQ(files_in(dir), before);
  for (auto& p : files_in(dir))
    if (p.filename().string().starts_with("tovrand-settings")) std::filesystem::remove(p);
}

TEST_F(PageFrame, KeychainNoticeAfterReadyShowsTheBanner) {
  // What the native side replays to a page that reported ready when the credential store
  // could not be used at start.
  shell->emit_to_pages("keychain:unavailable", "{}");
  ASSERT_TRUE(text_shows(view, ".keychain-banner", "couldn't access your keychain"));
  screenshot(view, "page-keychain-banner.png", ".keychain-banner");
  run_js(view,
         "[...document.querySelectorAll('.keychain-banner button')].find((b) => b.innerText === 'Dismiss').click();"
         "return 'ok';");
  EXPECT_TRUE(pump_until([&] { return run_js(view, "return String(!!document.querySelector('.keychain-banner'));") == "false"; },
                         std::chrono::seconds(5)));
}

TEST_F(PageFrame, HelpShowsTheApplicationsVersion) {
  run_js(view, "document.querySelector('[data-tab=\"help\"]').click(); return 'ok';");
  EXPECT_TRUE(text_shows(view, "[data-panel=\"help\"]", std::string("Tovrand v") + config::kVersion));
}
