#pragma once
// What the in-process window tests share: the artifacts folder, pumping the GTK loop until a
// condition holds, running a script in the page and saving a screenshot.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "accounts/account.hpp"
#include "accounts/watchers.hpp"
#include "config/app_context.hpp"
#include "desktop/windows_shell_commands.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/memory_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace tovrand::test {

// $TOVRAND_TEST_ARTIFACTS, else test-artifacts in the build folder; created when missing.
inline std::filesystem::path artifacts_dir() {
  const char* env = std::getenv("TOVRAND_TEST_ARTIFACTS");
  std::filesystem::path p = env && *env ? env : std::filesystem::path(TOVRAND_BINARY_DIR) / "test-artifacts";
  std::filesystem::create_directories(p);
  return p;
}

// Iterates the GTK loop until `done` or the time-out.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string run_js(WebKitWebView* view, const std::string& body);

// The page's layout inspector (ui/e2e/layout-inspect.js, shared with the browser tests) run on
// what the window shows now: a box past the window outside a scroller, an icon larger than its
// box, a symbol without a glyph, a control in the engine's default look, a page element over a
// dialog. One fault a line; empty when there is none.
inline std::string layout_faults(WebKitWebView* view) {
  static const std::string inspector = [] {
    auto text = read_whole_file(std::filesystem::path(TOVRAND_SOURCE_DIR) / "ui/e2e/layout-inspect.js");
    std::string src = text ? *text : std::string("function inspectLayout() { return ['layout-inspect.js is missing']; }");
    if (auto at = src.find("export function"); at != std::string::npos) src.erase(at, 7);
    return src;
  }();
  return run_js(view, inspector + "\nreturn inspectLayout().join('\\n');");
}

// Writes what the window shows to a PNG file in the artifacts folder; true once it is written.
// The picture is asserted too: what it shows must pass the layout inspector.
inline bool save_snapshot(WebKitWebView* view, const std::string& name) {
  EXPECT_EQ(layout_faults(view), "") << "layout faults in " << name;
  struct Shot {
    bool done = false;
    std::string path;
  };
  auto shot = std::make_shared<Shot>();
  shot->path = (artifacts_dir() / name).string();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer ud) {
        std::unique_ptr<std::shared_ptr<Shot>> owner(static_cast<std::shared_ptr<Shot>*>(ud));
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (s) {
          cairo_surface_write_to_png(s, (*owner)->path.c_str());
          cairo_surface_destroy(s);
        }
        (*owner)->done = true;
      },
      new std::shared_ptr<Shot>(shot));
  return pump_until([&] { return shot->done; }, std::chrono::seconds(10)) && std::filesystem::exists(shot->path);
}

// Runs an async function body in the page and returns its value as a string. The answer is
// held in shared state: one that comes after the wait gave up lands there, not in a frame
// that is gone.
inline std::string run_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string value;
  };
  auto out = std::make_shared<Out>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer ud) {
        std::unique_ptr<std::shared_ptr<Out>> owner(static_cast<std::shared_ptr<Out>*>(ud));
        auto& o = **owner;
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (err) {
          o.value = std::string("error: ") + err->message;
          g_error_free(err);
        } else {
          char* s = jsc_value_to_string(v);
          o.value = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        o.done = true;
      },
      new std::shared_ptr<Out>(out));
  pump_until([&] { return out->done; }, std::chrono::seconds(15));
  return out->value;
}

// The folder the shell saves page exports into.
inline std::filesystem::path downloads_dir() {
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return d && *d ? d : std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// The shell started on `s` over `store`, `app` set to it and `state`, the app's native
// command handler installed. `attach`: the shell is handed the app as at a launch, so that
// the account watchers run on it. Empty when the shell did not start.
// Stops every account watcher and waits until each has ended. A fixture calls it before its
// shell goes: a watcher that outlived the shell would report its next status change (the
// mail server stopping, say) through a freed one.
inline void stop_watchers(AppState& state) {
  std::vector<std::pair<std::string, TaskHandle>> running;
  state.watchers.with([&](auto& table) {
    for (auto& [id, handle] : table) running.emplace_back(id, handle);
  });
  for (auto& [id, handle] : running) stop_account_watcher(state, id);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (auto& [id, handle] : running) {
    while (!handle.finished() && std::chrono::steady_clock::now() < deadline) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(handle.finished()) << "the watcher of " << id << " did not end";
  }
}

inline std::unique_ptr<GtkShell> start_shell(const Settings& s, CredentialStore& store, AppState& state, AppHandle& app,
                                             bool attach = false) {
  auto shell = std::make_unique<GtkShell>(config::generated_context(s), &store);
  if (!shell->init()) return nullptr;
  app = AppHandle{shell.get(), &state};
  if (attach) shell->attach(app);
  install_shell_command_handler(app, shell->context().authority);
  return shell;
}

// Records the command of every page call, in order, until the observer is cleared.
inline void record_page_calls(std::vector<std::string>& calls) {
  set_page_call_observer([&calls](std::string_view, std::string_view cmd) { calls.push_back(std::string(cmd)); });
}

// The page as a set-up user meets it at the next launch: once the page first got ready,
// onboarding is marked done and `accounts` are saved, then the page loads again; returns
// once it got ready a second time.
// With `setup_done` false the page comes back with the setup wizard still to finish.
inline void relaunch_with_accounts(WebKitWebView* view, const AppHandle& app, const std::vector<std::string>& calls,
                                   const std::vector<Account>& accounts, bool setup_done = true) {
  auto ready_count = [&] { return std::count(calls.begin(), calls.end(), "frontend_ready"); };
  ASSERT_TRUE(pump_until([&] { return ready_count() >= 1; }, std::chrono::seconds(30))) << "the page never reported ready";
  ASSERT_EQ(run_js(view, setup_done ? "localStorage.setItem('tovrand:onboardingComplete', 'true'); return 'ok';"
                                    : "localStorage.removeItem('tovrand:onboardingComplete'); return 'ok';"),
            "ok");
  save_accounts(app, accounts);
  webkit_web_view_reload(view);
  ASSERT_TRUE(pump_until([&] { return ready_count() >= 2; }, std::chrono::seconds(30)))
      << "the reloaded page never reported ready";
}

// The settings window in a private data folder, its page loaded, every page call recorded.
// Ready once the page called the native side; a fixture may wait for more (`page_ready`).
class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    set_app_data_dir_override(data.path());
    shell = start_shell(Settings{}, store, state, app);
    ASSERT_TRUE(shell);
    record_page_calls(calls);
    ASSERT_TRUE(shell->create_window(app, WindowSpec{"settings", "Tovrand", "/index.html", 920, 760, 800, 560}));
    view = shell->web_view("settings");
    ASSERT_TRUE(pump_until([&] { return page_ready(); }, std::chrono::seconds(30))) << "the page never got ready";
  }
  void TearDown() override {
    set_plugin_call_handler(nullptr);
    set_page_call_observer(nullptr);
    set_app_data_dir_override(std::nullopt);
  }
  virtual bool page_ready() const { return !calls.empty(); }
  bool called(const std::string& cmd) const { return std::find(calls.begin(), calls.end(), cmd) != calls.end(); }

  TempDir data;
  MemoryCredentialStore store;
  AppState state;
  std::unique_ptr<GtkShell> shell;
  AppHandle app;
  WebKitWebView* view = nullptr;
  std::vector<std::string> calls;
};

}  // namespace tovrand::test
