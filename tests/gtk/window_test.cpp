// The real window under Xvfb: the embedded page loads, calls the native side, receives
// events, and runs under the content security policy.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop/tray_images.hpp"
#include "desktop/windows_shell_commands.hpp"
#include "config/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/memory_credential_store.hpp"
#include "gtk/gtk_test_support.hpp"
#include "support/temp_dir.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"

using namespace tovrand;
using test::artifacts_dir;
using test::save_snapshot;
using test::pump_until;
using test::run_js;

namespace {




// The fixture adds nothing of its own: the window, its web view, the recorded command names and
// the app state come from the base class. Scripts given to run_js are function bodies, so they may
// await, and what they return comes back as text to compare. A page's native call is one JSON
// string holding the launch key, the command and its arguments, and its answer is an envelope that
// is JSON text too.
class Window : public test::AppWindowTest {};

}  // namespace

TEST_F(Window, PageLoadsCallsNativeAndIsShown) {
  // The page's first native call is pinned to log_debug, so a start-up call placed ahead of it
  // fails here. Reading the front needs at least one recorded call by the time the body starts.
  EXPECT_EQ(calls.front(), "log_debug");
  EXPECT_EQ(run_js(view, "return location.href;"), "app://localhost/index.html");
  // The root view rendered: its sidebar with the Accounts tab and its status line.
  ASSERT_TRUE(pump_until(
      [&] {
        // A missing element counts as empty text, so polling before the page has drawn yields just
        // "|" instead of throwing, and the wait goes on.
        return run_js(view,
                      "const s = document.querySelector('[data-testid=\"status-line\"]');"
                      "const a = document.querySelector('[data-tab=\"accounts\"]');"
                      "return (a ? a.innerText : '') + '|' + (s ? s.innerText : '');")
                   .find("Accounts") != std::string::npos;
      },
      std::chrono::seconds(10)));
  // No account is connected here, so nothing is watched and the line says so.
  EXPECT_NE(run_js(view, "return document.querySelector('[data-testid=\"status-line\"]').innerText;").find("No account connected"),
            std::string::npos);
  // A screenshot of what the window shows.
  EXPECT_TRUE(save_snapshot(view, "window.png"));
}

TEST_F(Window, ContentSecurityPolicyApplies) {
  // A policy without eval permission makes eval throw. The two possible texts tell a blocked call
  // from one that ran.
  EXPECT_EQ(run_js(view, "try { eval('1'); return 'eval ran'; } catch (e) { return 'blocked'; }"), "blocked");
  // The flag starts as false, so "false" at the end means the inserted script did not run, while
  // "undefined" would mean the setup itself failed. The 100 ms pause gives a script that starts
  // late the chance to show itself.
  auto inline_script = run_js(view,
                              "window.__ran = false; const s = document.createElement('script');"
                              "s.textContent = 'window.__ran = true'; document.body.appendChild(s);"
                              "await new Promise(r => setTimeout(r, 100)); return String(window.__ran);");
  EXPECT_EQ(inline_script, "false");
}

TEST_F(Window, CommandsRoundTripAndStrangersAreNotServed) {
  // The page collects a pending request itself once it listens for them: that start-up
  // check comes first, or it takes the request this test sets.
  ASSERT_TRUE(pump_until([&] { return called("take_pending_feedback_request"); }, std::chrono::seconds(30)));
  // The command answers with this flag, so the value true below shows that the call reached the
  // state set here.
  state.feedback_request_pending = true;
  auto with_key = run_js(view,
                         "return await window.webkit.messageHandlers.tovrand.postMessage(JSON.stringify("
                         "{key: window.__TOVRAND_IPC__.key, cmd: 'take_pending_feedback_request', args: {}}));");
  EXPECT_EQ(with_key, R"({"ok":true,"value":true})");
  // With a valid key an unknown command is still answered: the promise resolves with an ok:false
  // envelope and does not reject.
  auto unknown = run_js(view,
                        "return await window.webkit.messageHandlers.tovrand.postMessage(JSON.stringify("
                        "{key: window.__TOVRAND_IPC__.key, cmd: 'no_such_command', args: {}}));");
  EXPECT_EQ(unknown, R"({"ok":false,"error":"command no_such_command not found"})");
  // Without the launch key the call never reaches a command and gets no envelope back.
  state.feedback_request_pending = true;
  // Three outcomes are told apart: the answer's text, "refused" when the promise rejects, and "no
  // answer" after 500 ms. Either of the last two passes. Without the timer a promise that never
  // settles would leave the script waiting.
  auto without_key = run_js(view,
                            "const p = window.webkit.messageHandlers.tovrand.postMessage(JSON.stringify("
                            "{key: 'guess', cmd: 'take_pending_feedback_request', args: {}}));"
                            "return await Promise.race([p.then(v => String(v), () => 'refused'),"
                            " new Promise(r => setTimeout(() => r('no answer'), 500))]);");
  EXPECT_EQ(without_key.find("\"ok\""), std::string::npos) << without_key;
  EXPECT_TRUE(state.feedback_request_pending.load()) << "the command must not have run";
}

TEST_F(Window, EventsReachThePageInOrder) {
  // The native side delivers an event by calling this page function with a name and the payload as
  // JSON text. The wrapper notes both and then calls the original, so the page's own handling
  // stays in place. It must be installed before the first emit, or early events go unrecorded.
  run_js(view,
         "window.__seen = []; const orig = window.__tovrandEvent;"
         "window.__tovrandEvent = (n, p) => { window.__seen.push(n + ' ' + p); orig(n, p); }; return 'ok';");
  for (int i = 0; i < 5; ++i) shell->emit_to_pages("mail:poll", "{\"i\":" + std::to_string(i) + "}");
  // The payload is a JSON string holding quotes and a closing script tag. It has to reach the page
  // character for character, which breaks if it is pasted into a script or markup without proper
  // escaping.
  shell->emit_to_pages("gmail:error", "\"</script><b>x</b>\"");
  // Five polls and one error make six. Delivery needs the main loop, so the count is polled while
  // pumping.
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return String(window.__seen.length);") == "6"; },
                         std::chrono::seconds(10)));
  EXPECT_EQ(run_js(view, "return window.__seen.join('|');"),
            "mail:poll {\"i\":0}|mail:poll {\"i\":1}|mail:poll {\"i\":2}|mail:poll {\"i\":3}|mail:poll {\"i\":4}|"
            "gmail:error \"</script><b>x</b>\"");
}

TEST_F(Window, EventsFromManyThreadsKeepEachThreadsOrder) {
  // Events sent from worker threads go through the shell's main-thread queue to the page;
  // each thread's events arrive in the order it sent them.
  run_js(view,
         "window.__byThread = {}; window.__count = 0; const orig = window.__tovrandEvent;"
         "window.__tovrandEvent = (n, p) => { if (n === 'mail:poll') { const j = JSON.parse(p);"
         "  (window.__byThread[j.t] = window.__byThread[j.t] || []).push(j.i); window.__count++; } orig(n, p); };"
         "return 'ok';");
  // 6 threads with 60 events each give the 360 that the page has to count.
  constexpr int kThreads = 6, kPerThread = 60;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) (void)emit_event(app, "mail:poll", Json{{"t", t}, {"i", i}});
    });
  // The main thread blocks in these joins and runs no main loop meanwhile. An emit that waited for
  // the page would therefore deadlock here; the events have to queue up and are delivered by the
  // pumping below.
  for (auto& t : ts) t.join();
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return String(window.__count);") == std::to_string(kThreads * kPerThread); },
                         std::chrono::seconds(20)));
  // Each thread's list must be exactly 0, 1, ... 59: the length catches a lost or doubled event,
  // and comparing value with index catches a swapped one. How the threads interleave with each
  // other is left open.
  auto in_order = run_js(view,
                         "return String(Object.values(window.__byThread).every("
                         "  (list) => list.length === " + std::to_string(kPerThread) +
                             " && list.every((v, k) => v === k)));");
  EXPECT_EQ(in_order, "true");
}

TEST_F(Window, NavigationOffTheAppIsRefused) {
  run_js(view, "location.href = 'https://example.invalid/'; return 'ok';");
  // The condition is never true, so this simply runs the main loop for 300 ms. Without it the
  // address could still be the old one because the navigation had not been decided yet.
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(run_js(view, "return location.href;"), "app://localhost/index.html");
  // window.open gives null when no new view is made for it, so the page cannot get out through a
  // second window either.
  EXPECT_EQ(run_js(view, "return String(window.open('https://example.invalid/') === null);"), "true");
}

namespace {
// Sends one command with the page's own launch key and returns the envelope text. The command is
// pasted into a single-quoted script string, so it must hold no quote or backslash. The arguments
// are pasted as a script expression, which is why callers may write {url: '...'} with an unquoted
// name.
std::string page_call(WebKitWebView* view, const std::string& cmd, const std::string& args_js) {
  return run_js(view, "return await window.webkit.messageHandlers.tovrand.postMessage(JSON.stringify("
                      "{key: window.__TOVRAND_IPC__.key, cmd: '" + cmd + "', args: " + args_js + "}));");
}
}  // namespace

TEST_F(Window, ShellCommandsAreDecidedByTheWindowsPermissions) {
  // The four calls end at different points, and the error text tells which: allowed and run,
  // denied by permission, refused for its argument, and not available in this application.
  EXPECT_EQ(page_call(view, "plugin:app|version", "{}"), R"({"ok":true,"value":"1.0.7"})");
  EXPECT_EQ(page_call(view, "plugin:window|set_size", "{}"),
            R"({"ok":false,"error":"plugin:window|set_size not allowed: the window has no permission to call it"})");
  // This error names the address and not a permission: the window may call the command, and the
  // file: address is what gets refused.
  EXPECT_EQ(page_call(view, "plugin:opener|open_url", "{url: 'file:///etc/passwd'}"),
            R"({"ok":false,"error":"Not allowed to open url file:///etc/passwd"})");
  EXPECT_EQ(page_call(view, "plugin:notification|notify", "{}"),
            R"({"ok":false,"error":"plugin:notification|notify is not available in this application"})");
}

// A path with an embedded NUL passes an extension check on its visible part; through the real
// bridge it must be refused before the file system sees its prefix.
TEST_F(Window, ReadFileRefusesAPathWithANulThroughTheBridge) {
  auto target = data.path() / "secret";
  // The file really exists with known content, so a bridge that cut the path at the NUL would
  // answer with this text and not with a file error.
  test::write_text(target, "not to be read");
  std::string js_path = target.string() + "\\u0000.eml";
  EXPECT_EQ(page_call(view, "read_file", "{path: '" + js_path + "'}"),
            R"({"ok":false,"error":"The file path contains a control character."})");
}

TEST_F(Window, ResizesReachTheWindowHandlerAndThePage) {
  std::vector<WindowEvent> events;
  shell->set_window_event_handler("settings", [&](const WindowEvent& e) { events.push_back(e); });
  run_js(view,
         "window.__sizes = []; const orig = window.__tovrandEvent;"
         "window.__tovrandEvent = (n, p) => { if (n === 'window:resized') window.__sizes.push(p); orig(n, p); };"
         "return 'ok';");
  shell->set_window_size("settings", 1000, 700);
  // The sizes are joined and searched because other resizes may be reported around the wanted one;
  // the exact text also fixes the payload's field names and order.
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return window.__sizes.join('|');").find(R"({"width":1000,"height":700})") !=
                                      std::string::npos; },
                         std::chrono::seconds(10)));
  bool resized = false;
  // For the same reason one match among all recorded events is enough, not necessarily the last.
  for (auto& e : events) resized |= e.kind == WindowEvent::Kind::Resized && e.width == 1000 && e.height == 700;
  EXPECT_TRUE(resized);
  // The close button never destroys the window: the handler gets the request.
  events.clear();
  // Nothing is pumped between this call and the checks, so the handler has to run inside
  // request_close itself. It merely records the request, and the window must still exist
  // afterwards.
  shell->request_close("settings");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, WindowEvent::Kind::CloseRequested);
  EXPECT_TRUE(shell->window_exists("settings"));
}

TEST_F(Window, HintWindowPageCannotCallTheNativeSide) {
  WindowSpec hint;
  hint.label = "tray-hint";
  hint.page_path = "/tray-hint.html";
  hint.width = 300;
  hint.height = 48;
  hint.resizable = false;
  hint.decorated = false;
  hint.focused = false;
  // This is the switch under test: with it off, the page must get neither the launch key nor the
  // message handler, which the "undefined false" below checks separately.
  hint.page_bridge = false;
  hint.app_menu = false;
  hint.x = 10;
  hint.y = 30;
  ASSERT_TRUE(shell->create_window(hint));
  auto* hv = shell->web_view("tray-hint");
  // Wait for the hint page itself, not the blank document the view starts with.
  ASSERT_TRUE(pump_until(
      [&] { return run_js(hv, "return location.pathname + ' ' + document.readyState;") == "/tray-hint.html complete"; },
      std::chrono::seconds(10)));
  EXPECT_EQ(run_js(hv, "return String(typeof window.__TOVRAND_IPC__) + ' ' + "
                       "String(!!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovrand));"),
            "undefined false");
  // The static hint page itself renders: its text on the dark card.
  EXPECT_EQ(run_js(hv, "return document.body.textContent.trim();"), "Tovrand runs here even when you close it.");
  // Computed colours are reported as decimal rgb, so a style of #1f2937 reads 31, 41, 55. The
  // match also shows that the page's styling was applied.
  EXPECT_EQ(run_js(hv, "return getComputedStyle(document.body).backgroundColor;"), "rgb(31, 41, 55)");
  int w = 0, h = 0;
  // GTK sizes a non-resizable window from what its content asks for, not from a default size, so
  // 300 by 48 has to be measured.
  gtk_window_get_size(GTK_WINDOW(shell->native_window("tray-hint")), &w, &h);
  EXPECT_EQ(w, 300);
  EXPECT_EQ(h, 48);
  shell->close_window("tray-hint");
  EXPECT_FALSE(shell->window_exists("tray-hint"));
}

TEST_F(Window, PageExportsAreSavedIntoDownloadsWithoutOverwriting) {
  std::filesystem::path dir = test::downloads_dir();
  // The process id keeps runs at the same time, and files already in the folder, from meeting
  // under one name.
  std::string name = "tovrand-export-test-" + std::to_string(::getpid()) + ".json";
  auto first = dir / name;
  std::filesystem::create_directories(dir);
  test::write_text(first, "older file");
  // The page exports the way a browser page does: a blob address on a link with a download name,
  // clicked by script. The link can go at once, as the click has already started the download.
  run_js(view,
         "const a = document.createElement('a');"
         "a.href = URL.createObjectURL(new Blob(['{\"version\":1}'], {type: 'application/json'}));"
         "a.download = '" + name + "'; document.body.appendChild(a); a.click(); a.remove(); return 'ok';");
  // The stem drops ".json", so with process id 4242 the expected name is "tovrand-export-test-4242
  // (1).json".
  auto second = dir / (first.stem().string() + " (1).json");
  // The file can exist before its content is written, so the wait also asks for a size above zero.
  // The checks are EXPECT and not ASSERT so that a failure still reaches the removal of both
  // files.
  EXPECT_TRUE(pump_until([&] { return std::filesystem::exists(second) && std::filesystem::file_size(second) > 0; },
                         std::chrono::seconds(15)));
  EXPECT_EQ(test::read_text(first), "older file");
  EXPECT_EQ(test::read_text(second), "{\"version\":1}");
  std::filesystem::remove(first);
  std::filesystem::remove(second);
}

TEST_F(Window, WindowCarriesTheAppIcon) {
  // GTK lends this pixbuf and the window keeps owning it, so it must not be unreferenced here.
  GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(shell->native_window("settings")));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 16);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 16);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
}

TEST_F(Window, MissingAppPathShowsTheAppWithALiveBridge) {
  // A page path that is not among the embedded files gets the app's own page, whose calls
  // are answered; a missing script or image is still refused.
  run_js(view, "location.href = 'app://localhost/no/such/page'; return 1;");
  // Waiting for the new path first matters: the old document also has the accounts tab, and the
  // next check could pass on it before the navigation took place.
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return location.pathname;") == "/no/such/page"; },
                         std::chrono::seconds(30)));
  EXPECT_TRUE(pump_until(
      [&] { return run_js(view, "const a = document.querySelector('[data-tab=\"accounts\"]'); return a ? 'yes' : 'no';") ==
                   "yes"; },
      std::chrono::seconds(30)))
      << "the app's page did not render at the missing path";
  // A "not found" envelope is proof of a live bridge, since a call with a wrong key gets no
  // envelope. The new document must therefore have received the launch key as well.
  EXPECT_EQ(run_js(view,
                   "return await window.webkit.messageHandlers.tovrand.postMessage(JSON.stringify("
                   "{key: window.__TOVRAND_IPC__.key, cmd: 'no_such_command', args: {}}));"),
            R"({"ok":false,"error":"command no_such_command not found"})");
  // fetch rejects only when the load itself fails; an answer with an error status, or the app's
  // page in place of the script, would resolve and read "loaded".
  EXPECT_EQ(run_js(view, "const r = await fetch('/assets/missing.js').then(() => 'loaded', () => 'refused'); return r;"),
            "refused");
}
