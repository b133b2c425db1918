// What the tray items, the tray icon, the application menu, the global shortcut and the
// main window's events do, driven through the headless shell as the user would.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "accounts/account.hpp"
#include "desktop/menus.hpp"
#include "desktop/store_files.hpp"
#include "desktop/tray.hpp"
#include "app/tray_hooks.hpp"
#include "desktop/windows.hpp"
#include "support/headless_app.hpp"
#include "support/unwritable.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

using namespace tovrand;

namespace {

// A manual clock whose sleeps wait until the test opens the gate, so a test sees the state
// before a timed step as well as after it.
class GatedClock : public ManualClock {
 public:
  Task<void> sleep(std::chrono::milliseconds d) override {
    // Checks the gate between real waits of 1 ms on the coroutine's executor, so no runtime thread
    // is blocked. The requested time reaches ManualClock only after the gate opens, so waiting at
    // the gate adds nothing to the time slept.
    while (!open.load()) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await ManualClock::sleep(d);
  }
  // Set by the test thread and read by coroutines on the runtime's threads, hence atomic.
  std::atomic<bool> open{false};
};

// Builds the tray, the application menu, the shortcut and the main window on a headless shell for
// each test. Tests fire shell events and then look at the recorded calls, windows, tray, emitted
// events and stored files.
class TrayHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // These two resets take no app handle: the state they clear is not part of the fixture, so an
    // earlier test could leave some behind.
    reset_tray_hooks_for_tests();
    reset_window_state_for_tests();
    clock = std::make_shared<GatedClock>();
    // The clock goes in before anything is built, so each later timed step meets the gate.
    set_clock(clock);
    on_main([&] {
      auto menu = build_tray_menu(handle());
      ASSERT_TRUE(menu);
      ASSERT_TRUE(create_tray_icon(handle(), *menu));
      ASSERT_TRUE(app.shell.set_app_menu(*build_app_menu(),
                                         [this](const std::string& id) { handle_app_menu_event(handle(), id); }));
      register_show_shortcut(handle());
      // The restore also starts the handling of the main window's events, which the geometry and
      // close tests rely on.
      restore_main_window(handle());
    });
    // Dropping the set-up calls lets a test compare calls() with an exact list.
    app.shell.clear_calls();
  }
  void TearDown() override {
    // Let a hint window's timer run out before the shell goes away.
    clock->open = true;
    // The hint's timer sleeps on this clock, so the wait comes before the hooks and the clock are
    // reset.
    EXPECT_TRUE(eventually([&] { return !app.shell.window_exists("tray-hint"); }));
    reset_tray_hooks_for_tests();
    set_clock(nullptr);
  }
  AppHandle handle() { return app.handle(); }
  void on_main(const std::function<void()>& fn) { app.shell.run_on_main_and_wait(fn); }
  // Gives empty text when there is no log path, so a search for a log line fails as a normal
  // expectation.
  std::string log_text() {
    auto p = app_log_path();
    return p ? test::read_text(*p) : "";
  }
  // Gives a null Json when the store cannot be opened, so callers check is_null() before
  // contains().
  Json window_state() {
    auto s = StoreFile::open(kWindowStateStore);
    return s ? s->entries() : Json();
  }
  // Waits until `pred` holds (tasks run on the runtime's threads).
  static bool eventually(const std::function<bool()>& pred) {
    // 500 tries 5 ms apart allow about 2.5 s of real time; the check after the loop covers the
    // last sleep.
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

  test::HeadlessApp app;
  std::shared_ptr<GatedClock> clock;
  // Writes the account registry as the accounts area would.
  void set_accounts(const std::vector<TrayAccount>& list) {
    std::vector<Account> out;
    for (auto& t : list) {
      Account a;
      a.id = t.id;
      a.provider = "gmail";
      a.email = t.email;
      a.status = "connected";
      a.enabled = t.enabled;
      a.mode = t.mode;
      out.push_back(a);
    }
    save_accounts(handle(), out);
  }
  // Gives one id=mode entry per account in load order, with a dash for an account without a mode.
  // Each entry ends in a space, which the expected strings include.
  std::string modes() {
    std::string out;
    for (auto& a : load_accounts(handle())) out += a.id + "=" + a.mode.value_or("-") + " ";
    return out;
  }
};

// Must equal the shortcut that register_show_shortcut registers; ShortcutShowsOnPressOnly asserts
// that it does.
const Shortcut kShow{kModCtrl | kModSuper, "P"};

}  // namespace

TEST_F(TrayHandlers, TrayIsBuiltWithPlainImageTooltipAndNoLeftClickMenu) {
  auto tray = app.shell.tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Tovrand");
  EXPECT_EQ(tray->image_name, "plain");
  EXPECT_FALSE(tray->show_menu_on_left_click);
  // Nothing follows the prefix here, which means no particular schedule: choosing this item sends
  // a null scheduleId.
  EXPECT_EQ(tray->menu.items.front().id, "briefing:");
}

TEST_F(TrayHandlers, ShowPutsWindowBackInTaskbarThenShowsAndFocuses) {
  on_main([&] { hide_to_tray(handle()); });
  // Hiding records calls of its own, so they are dropped before the exact comparison.
  app.shell.clear_calls();
  app.shell.fire_tray_menu_event("show");
  // The order is part of the check: back on the taskbar first, then shown, then focused.
  EXPECT_EQ(app.shell.calls(),
            (std::vector<std::string>{"skip_taskbar settings off", "show settings", "focus settings"}));
  // The tray icon: a released left click shows; a right click or a press does nothing.
  on_main([&] { hide_main_window(handle()); });
  app.shell.fire_tray_icon_event({TrayIconEventKind::Click, MouseButton::Right, MouseButtonState::Up});
  app.shell.fire_tray_icon_event({TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Down});
  // A double click is ignored even with the left button released, so the kind of event counts as
  // well as button and state.
  app.shell.fire_tray_icon_event({TrayIconEventKind::DoubleClick, MouseButton::Left, MouseButtonState::Up});
  EXPECT_FALSE(app.shell.window("settings")->visible);
  app.shell.fire_tray_icon_event({TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Up});
  EXPECT_TRUE(app.shell.window("settings")->visible);
}

TEST_F(TrayHandlers, QuitItemsExitWithCodeZero) {
  app.shell.fire_tray_menu_event("quit");
  EXPECT_EQ(app.shell.exit_code(), 0);
  // exit_code() already holds 0 from the tray item, so the cleared call list is what proves that
  // the menu item exits too.
  app.shell.clear_calls();
  app.shell.fire_app_menu_event("menu_quit");
  EXPECT_EQ(app.shell.calls(), std::vector<std::string>{"exit 0"});
  EXPECT_EQ(app.shell.exit_code(), 0);
}

TEST_F(TrayHandlers, FeedbackSetsFlagShowsAndEmits) {
  on_main([&] { hide_main_window(handle()); });
  app.shell.fire_tray_menu_event("feedback");
  // The request goes out two ways, as a pending flag and as an event. The command reads the flag
  // and clears it, so the first call gives true and the second false.
  EXPECT_TRUE(app.state.feedback_request_pending.load());
  EXPECT_TRUE(app.shell.window("settings")->visible);
  auto ev = app.shell.events_named("feedback:open");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload_json, "null");
  // The page picks the request up later, once.
  EXPECT_EQ(app.call("take_pending_feedback_request").value, true);
  EXPECT_EQ(app.call("take_pending_feedback_request").value, false);
}

TEST_F(TrayHandlers, BriefingItemsShowTheWindowAndNavigate) {
  // What follows the colon becomes the schedule id: nothing gives null, and sched-7 gives
  // "sched-7".
  app.shell.fire_tray_menu_event("briefing:");
  app.shell.fire_tray_menu_event("briefing:sched-7");
  auto ev = app.shell.events_named("briefings:navigate");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload_json, R"({"scheduleId":null})");
  EXPECT_EQ(ev[1].payload_json, R"({"scheduleId":"sched-7"})");
  app.shell.fire_tray_menu_event("unknown");
  app.shell.fire_tray_menu_event("briefing");  // not the prefix
  EXPECT_EQ(app.shell.events_named("briefings:navigate").size(), 2u);
}

TEST_F(TrayHandlers, ModeItemsSwitchAccountsAndRebuildTheTray) {
  // The accounts cover different starts: acc-1 is learning, acc-2 has no mode, acc-3 is disabled,
  // and acc-4 is named by no single-account item, so only golive:all can change it.
  set_accounts({{"acc-1", "ann@example.com", true, "learning"},
                {"acc-2", "bob@example.com", true, std::nullopt},
                {"acc-3", "cid@example.com", false, "learning"},
                {"acc-4", "dee@example.com", true, "learning"}});
  // set_accounts writes the registry without touching the tray, so the first refresh is asked for
  // here; the mode items below rebuild the tray themselves.
  on_main([&] { refresh_tray(handle()); });
  EXPECT_EQ(app.shell.tray("main")->tooltip, "Tovrand (Learning mode)");
  app.shell.fire_tray_menu_event("golive:acc-1");
  EXPECT_EQ(modes(), "acc-1=live acc-2=- acc-3=learning acc-4=learning ");
  app.shell.fire_tray_menu_event("learning:acc-2");
  EXPECT_EQ(modes(), "acc-1=live acc-2=learning acc-3=learning acc-4=learning ");
  app.shell.fire_tray_menu_event("golive:all");
  EXPECT_EQ(modes(), "acc-1=live acc-2=live acc-3=learning acc-4=live ") << "disabled accounts keep their mode";
  EXPECT_FALSE(app.shell.events_named("account:updated").empty());
  // The account change rebuilt the tray: no enabled account is learning any more.
  auto tray = app.shell.tray("main");
  EXPECT_EQ(tray->tooltip, "Tovrand");
  // acc-1, acc-2 and acc-4 are now live and the disabled acc-3 is not listed as learning, so a
  // single submenu is left.
  std::vector<std::string> submenus;
  for (auto& i : tray->menu.items)
    if (i.kind == MenuItemKind::Submenu) submenus.push_back(i.text);
  EXPECT_EQ(submenus, std::vector<std::string>{"Live Accounts"});
}

// A mode item chosen from the tray has no window to answer in: a switch that cannot be
// saved keeps the old mode and tells the user why in a notification.
TEST_F(TrayHandlers, AModeSwitchThatFailsIsNotified) {
  // The accounts start in opposite modes, so each of the two switches below has a change to save:
  // golive:acc-1 alters acc-1, and learning:all alters acc-2.
  set_accounts({{"acc-1", "ann@example.com", true, "learning"}, {"acc-2", "bob@example.com", true, "live"}});
  test::Unwritable lock(app.data_dir() / "accounts.json");
  if (!lock.active()) GTEST_SKIP() << "no way to make a file unwritable here";
  app.shell.fire_tray_menu_event("golive:acc-1");
  app.shell.fire_tray_menu_event("learning:all");
  lock.release();
  EXPECT_EQ(modes(), "acc-1=learning acc-2=live ");
  auto shown = app.shell.notifications();
  ASSERT_EQ(shown.size(), 2u);
  // Only the start of each text is compared, since the system's reason after it can differ with
  // the way the file was locked.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(shown[i]);
    EXPECT_TRUE(shown[i].starts_with(i == 0 ? "Could not switch to Live mode: Could not save accounts.json: "
                                            : "Could not switch to Learning mode: Could not save accounts.json: "));
  }
}

TEST_F(TrayHandlers, ToggleAutostartShowsTheRealState) {
  // Looks the tray up anew on each call, so it sees the menu of the latest rebuild. A missing item
  // fails the test and does not merely count as unchecked.
  auto check = [&] {
    auto tray = app.shell.tray("main");
    for (auto& i : tray->menu.items)
      if (i.id == "toggle_autostart") return i.checked;
    ADD_FAILURE() << "no check item";
    return false;
  };
  app.shell.set_autostart_state(false);
  app.shell.fire_tray_menu_event("toggle_autostart");
  EXPECT_EQ(app.shell.autostart_state(), true);
  EXPECT_TRUE(check());
  app.shell.fire_tray_menu_event("toggle_autostart");
  EXPECT_EQ(app.shell.autostart_state(), false);
  EXPECT_FALSE(check());
  // A state that cannot be told reads as off: choosing the item switches it on.
  app.shell.set_autostart_state(std::nullopt);
  on_main([&] { refresh_tray(handle()); });
  EXPECT_FALSE(check());
  app.shell.fire_tray_menu_event("toggle_autostart");
  EXPECT_EQ(app.shell.autostart_state(), true);
  // A failure is logged and the menu is rebuilt anyway.
  app.shell.set_autostart_enable_failure("permission denied");
  // Cleared so that the tray_menu call looked for below can come only from the failed toggle and
  // not from an earlier rebuild.
  app.shell.clear_calls();
  app.shell.fire_tray_menu_event("toggle_autostart");
  EXPECT_NE(log_text().find("[tovrand:autostart] stage=toggle status=error err=permission denied"), std::string::npos);
  auto calls = app.shell.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "tray_menu main"), calls.end());
}

TEST_F(TrayHandlers, RefreshSetsBadgeAndTooltipByUpdateAndLearningMode) {
  set_accounts({{"a1", "ann@example.com", true, "learning"}});
  // The tray keeps its start-up look until the first refresh.
  EXPECT_EQ(app.shell.tray("main")->tooltip, "Tovrand");
  on_main([&] { refresh_tray(handle()); });
  EXPECT_EQ(app.shell.tray("main")->tooltip, "Tovrand (Learning mode)");
  EXPECT_EQ(app.shell.tray("main")->image_name, "plain");

  // The learning account is still enabled, so this also fixes the precedence: an available update
  // replaces the learning text in the tooltip, changes the image and puts the upgrade item first.
  app.state.available_update.with([](auto& u) { u = AvailableUpdate{"2.0.0", true}; });
  EXPECT_TRUE(app.call("refresh_briefing_tray").ok);
  auto tray = app.shell.tray("main");
  EXPECT_EQ(tray->tooltip, "Tovrand \u2014 update available");
  EXPECT_EQ(tray->image_name, "update");
  EXPECT_EQ(tray->menu.items[0].text, "Upgrade to 2.0.0\u2026");

  // Disabling the account and clearing the update remove both reasons for a special look, so the
  // tooltip and image must both return to plain.
  set_accounts({{"a1", "ann@example.com", false, "learning"}});
  app.state.available_update.with([](auto& u) { u.reset(); });
  // From another thread (the update check runs on the async runtime) the refresh is
  // carried over to the main thread.
  refresh_tray(handle());
  // The refresh may still be queued when refresh_tray returns; without draining, the checks could
  // see the old tray.
  app.shell.drain();
  EXPECT_EQ(app.shell.tray("main")->tooltip, "Tovrand");
  EXPECT_EQ(app.shell.tray("main")->image_name, "plain");
}

TEST_F(TrayHandlers, SchedulesAndStatusesReachTheMenu) {
  // One of the three schedules takes the first item and the other two go into the submenu, hence
  // the size of 2 below.
  set_tray_schedule_source([](const AppHandle&) {
    return std::vector<TraySchedule>{{"s1", "Morning", 8, 0}, {"s2", "", 17, 30}, {"s3", "Night", 22, 0}};
  });
  app.state.tray_briefing_statuses.with([](auto& v) { v.push_back({"s2", "4 to do"}); });
  on_main([&] { refresh_tray(handle()); });
  auto items = app.shell.tray("main")->menu.items;
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[1].text, "Recent Briefings");
  ASSERT_EQ(items[1].items.size(), 2u);
  // The test does not fix which schedule comes first, so the status of s2 may stand in the first
  // item or in either submenu entry.
  bool status_shown = items[0].text.find("\u00B7 4 to do") != std::string::npos ||
                      items[1].items[0].text.find("\u00B7 4 to do") != std::string::npos ||
                      items[1].items[1].text.find("\u00B7 4 to do") != std::string::npos;
  EXPECT_TRUE(status_shown);
}

TEST_F(TrayHandlers, UpgradeItemShowsAndStartsTheInstall) {
  // The task counts on a runtime thread while the test reads, so the counter is atomic. It is
  // captured by reference and must outlive the task, which the wait at the end ensures.
  std::atomic<int> installs{0};
  set_update_tasks(UpdateTasks{nullptr, [&](AppHandle) -> Task<void> {
                                 ++installs;
                                 co_return;
                               },
                               nullptr});
  on_main([&] { hide_main_window(handle()); });
  app.shell.fire_tray_menu_event("upgrade_app");
  // The window must be visible as soon as the event returns, whereas the install runs as a
  // background coroutine and has to be waited for.
  EXPECT_TRUE(app.shell.window("settings")->visible);
  EXPECT_TRUE(eventually([&] { return installs.load() == 1; }));
}

TEST_F(TrayHandlers, ShowStartsAtMostOneUpdateCheckAMinuteAndNoneAfterARecentCheck) {
  std::atomic<int> checks{0};
  set_update_tasks(UpdateTasks{[&](AppHandle) -> Task<void> {
                                 ++checks;
                                 co_return;
                               },
                               nullptr, nullptr});
  // Both events come at the same clock reading, so the first starts a check and the second falls
  // within its minute.
  app.shell.fire_tray_menu_event("show");
  app.shell.fire_tray_menu_event("show");
  EXPECT_TRUE(eventually([&] { return checks.load() == 1; }));
  // 59 s after the first check the command must still show the window without a check being due;
  // one more second makes 60 s, and the shortcut brings the count to 2.
  clock->advance(std::chrono::seconds(59));
  EXPECT_TRUE(app.call("show_settings").ok);
  clock->advance(std::chrono::seconds(1));
  app.shell.fire_shortcut(kShow, ShortcutState::Pressed);
  EXPECT_TRUE(eventually([&] { return checks.load() == 2; }));
  // A check 899 s ago is recent enough; at 900 s one is due again.
  record_update_check_time(clock->steady_ms());
  // After 899 s the one-minute limit has long passed, so only the recorded check time can hold a
  // new check back.
  clock->advance(std::chrono::seconds(899));
  app.shell.fire_tray_menu_event("show");
  // Something that must not happen cannot be waited for, so 50 ms of real time gives a stray check
  // the chance to show in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(checks.load(), 2);
  // The show refused a second ago must not use up the one-minute limit, or this one at 900 s would
  // start nothing.
  clock->advance(std::chrono::seconds(1));
  app.shell.fire_tray_menu_event("show");
  EXPECT_TRUE(eventually([&] { return checks.load() == 3; }));
}

TEST_F(TrayHandlers, ShortcutShowsOnPressOnly) {
  ASSERT_EQ(app.shell.registered_shortcuts(), std::vector<Shortcut>{kShow});
  on_main([&] { hide_main_window(handle()); });
  app.shell.fire_shortcut(kShow, ShortcutState::Released);
  EXPECT_FALSE(app.shell.window("settings")->visible);
  // Same key but without kModSuper: the handler has to compare the modifiers too. It is called
  // directly because this shortcut was never registered.
  on_main([&] { handle_global_shortcut(handle(), Shortcut{kModCtrl, "P"}, ShortcutState::Pressed); });
  EXPECT_FALSE(app.shell.window("settings")->visible);
  app.shell.fire_shortcut(kShow, ShortcutState::Pressed);
  EXPECT_TRUE(app.shell.window("settings")->visible);
}

TEST_F(TrayHandlers, HideToTrayShowsTheHintOnceEverAndClosesItAfterSixSeconds) {
  app.shell.fire_app_menu_event("menu_hide");
  auto main = app.shell.window("settings");
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(main->skip_taskbar);
  auto hint = app.shell.window("tray-hint");
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->spec.page_path, "/tray-hint.html");
  EXPECT_EQ(hint->spec.width, 300);
  EXPECT_EQ(hint->spec.height, 48);
  EXPECT_FALSE(hint->spec.resizable || hint->spec.decorated || hint->spec.focused || hint->spec.page_bridge);
  EXPECT_TRUE(hint->spec.always_on_top && hint->spec.skip_taskbar && hint->spec.visible && hint->spec.shadow);
  EXPECT_EQ(hint->spec.title, "");
  // No tray rectangle: 4 px inside the right edge of a 1920 px monitor, 26 px below its top.
  EXPECT_EQ(*hint->spec.x, 1920 - 304);
  EXPECT_EQ(*hint->spec.y, 26);
  // The gate is still closed here, so the flag is stored when the hint is shown and does not wait
  // for it to close.
  EXPECT_EQ(window_state()["tray_hint_v2_shown"], true);
  EXPECT_TRUE(app.shell.window_exists("tray-hint"));
  clock->open = true;
  EXPECT_TRUE(eventually([&] { return !app.shell.window_exists("tray-hint"); }));
  // The manual clock adds up the time asked for, so the six seconds are checked without being
  // waited out.
  EXPECT_EQ(clock->total_slept_ms(), 6000);

  // Later hides, in this run or the next, show nothing.
  app.shell.fire_tray_menu_event("show");
  // menu_close hides to the tray as menu_hide does, but the stored flag now keeps the hint away.
  app.shell.fire_app_menu_event("menu_close");
  EXPECT_FALSE(app.shell.window_exists("tray-hint"));
  EXPECT_FALSE(app.shell.window("settings")->visible);
  // "Hide Window" hides without leaving the taskbar.
  app.shell.fire_tray_menu_event("show");
  app.shell.fire_app_menu_event("menu_hide_app");
  EXPECT_FALSE(app.shell.window("settings")->visible);
  EXPECT_FALSE(app.shell.window("settings")->skip_taskbar);
}

TEST_F(TrayHandlers, HintBuildFailureIsLoggedAndTriedAgainNextTime) {
  app.shell.set_window_create_failure("no display");
  app.shell.fire_app_menu_event("menu_hide");
  EXPECT_NE(log_text().find("[tovrand:tray-hint] stage=build status=error err=no display"), std::string::npos);
  // A flag stored after a failed build would stop the next hide from trying again. The store may
  // also not exist yet, which reads as null.
  EXPECT_TRUE(window_state().is_null() || !window_state().contains("tray_hint_v2_shown"));
  app.shell.set_window_create_failure("");
  app.shell.fire_app_menu_event("menu_hide");
  EXPECT_TRUE(app.shell.window_exists("tray-hint"));
  EXPECT_EQ(window_state()["tray_hint_v2_shown"], true);
}

TEST_F(TrayHandlers, HintStoredAsAnythingButTrueStillShows) {
  // The member holds the string "true", and only the boolean counts as shown. The hint therefore
  // appears, and the flag is overwritten with a real true while width stays.
  test::write_text(app.data_dir() / "window-state.json", R"({"tray_hint_v2_shown":"true","width":1000})");
  app.shell.fire_app_menu_event("menu_hide");
  EXPECT_TRUE(app.shell.window_exists("tray-hint"));
  auto st = window_state();
  EXPECT_EQ(st["tray_hint_v2_shown"], true);
  EXPECT_EQ(st["width"], 1000) << "other members are kept";
}

TEST(TrayHintPosition, FollowsTheTrayRectangleOrTheMonitorCorner) {
  // Without a monitor there is nothing to measure from, so a fixed point is returned.
  EXPECT_EQ(tray_hint_position(std::nullopt, std::nullopt), (LogicalPoint{0, 30}));
  // Physical sizes are divided by the scale, 2560 / 2.0 = 1280, before the 304 px are taken off.
  MonitorInfo m{0, 0, 2560, 1440, 2.0};  // 1280 x 720 logical
  EXPECT_EQ(tray_hint_position(m, std::nullopt), (LogicalPoint{1280 - 304, 26}));
  // Icon centred at physical x 2000 (logical 1000), bottom at 60 (logical 30).
  EXPECT_EQ(tray_hint_position(m, PhysicalRect{1980, 0, 40, 60}), (LogicalPoint{1000 - 263, 32}));
  // Near the left edge the bubble stays 4 px inside the monitor.
  EXPECT_EQ(tray_hint_position(MonitorInfo{-1920, 0, 1920, 1080, 1.0}, PhysicalRect{-1900, 0, 20, 20}),
            (LogicalPoint{-1916, 22}));
}

TEST_F(TrayHandlers, WindowEventsStoreGeometryAndCloseHides) {
  app.shell.fire_window_event("settings", {WindowEvent::Kind::Resized, 1000, 700, 0, 0});
  // A zero size must not replace the stored 1000 x 700, or the window would lose its size by being
  // minimised.
  app.shell.fire_window_event("settings", {WindowEvent::Kind::Resized, 0, 0, 0, 0});  // minimised
  // The position is stored as reported, even far off to the left; whether it lies on a monitor is
  // decided at the next restore.
  app.shell.fire_window_event("settings", {WindowEvent::Kind::Moved, 0, 0, -5000, 20});
  app.shell.fire_window_event("settings", {WindowEvent::Kind::Other, 0, 0, 0, 0});
  EXPECT_EQ(window_state(), (Json{{"width", 1000}, {"height", 700}, {"x", -5000}, {"y", 20}}));
  // A close request only hides: the window and the tray icon stay, and no exit code is set, so the
  // app keeps running.
  app.shell.fire_window_event("settings", {WindowEvent::Kind::CloseRequested, 0, 0, 0, 0});
  EXPECT_TRUE(app.shell.window_exists("settings"));
  EXPECT_FALSE(app.shell.window("settings")->visible);
  EXPECT_TRUE(app.shell.tray_exists("main"));
  EXPECT_FALSE(app.shell.exit_code());
}

TEST_F(TrayHandlers, WithoutATrayHostClosingMinimisesAndSaysSoOnce) {
  // Hiding would leave no way back where nothing shows the tray icon.
  app.shell.set_tray_host(false);
  app.shell.clear_calls();
  app.shell.fire_window_event("settings", {WindowEvent::Kind::CloseRequested, 0, 0, 0, 0});
  // The close request and these two menu items each minimise the window once, but only one
  // notification is shown for all three.
  app.shell.fire_app_menu_event("menu_close");
  app.shell.fire_app_menu_event("menu_hide_app");
  auto main = app.shell.window("settings");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->skip_taskbar);
  EXPECT_FALSE(app.shell.window_exists("tray-hint")) << "no bubble pointing at a tray that is not there";
  // The flag stays unset, so the hint is not used up and can still appear at the end of this test,
  // when a tray host is there.
  EXPECT_TRUE(window_state().is_null() || !window_state().contains("tray_hint_v2_shown"));
  EXPECT_EQ(app.shell.calls(), (std::vector<std::string>{"minimize settings", "minimize settings", "minimize settings"}));
  ASSERT_EQ(app.shell.notifications().size(), 1u);
  EXPECT_NE(app.shell.notifications()[0].find("minimised instead of hidden"), std::string::npos);
  // Once a tray host shows up, closing hides to the tray again.
  app.shell.set_tray_host(true);
  app.shell.fire_app_menu_event("menu_hide");
  EXPECT_FALSE(app.shell.window("settings")->visible);
  EXPECT_TRUE(app.shell.window_exists("tray-hint"));
}

// ---- Restoring the main window's geometry ---------------------------------------------------

namespace {
struct GeometryCase {
  // Also the suffix of the test's name, so gtest needs it unique and made of letters, digits and
  // underscores. RestoresWhatCounts compares it with unreadable_store as well.
  const char* name;
  const char* stored;  // window-state.json, or null for none
  // The size expected after the restore, none if it must not be set. It needs both numbers: in
  // string_width_ignored the valid height 600 is dropped along with the string width.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  // The position expected, none if it must not be set; in each case below, no position goes with a
  // centred window. It needs both x and y, so no_x_centres drops its y of 50.
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  bool centred;
};
}  // namespace

// Holds no state: each case builds its own app, because the store must be written before the
// window is restored.
class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, RestoresWhatCounts) {
  auto& c = GetParam();
  test::HeadlessApp app;
  // The monitors lie side by side: the first covers x from 0 to 1919, the second x from 1920 to
  // 3199 and y from 0 to 1023.
  app.shell.set_monitors({MonitorInfo{0, 0, 1920, 1080, 1.0}, MonitorInfo{1920, 0, 1280, 1024, 1.0}},
                         MonitorInfo{0, 0, 1920, 1080, 1.0});
  if (c.stored) test::write_text(app.data_dir() / "window-state.json", c.stored);
  app.shell.run_on_main_and_wait([&] { restore_main_window(app.handle()); });
  auto w = app.shell.window("settings");
  EXPECT_EQ(w->size, c.size);
  EXPECT_EQ(w->position, c.position);
  EXPECT_EQ(w->centred, c.centred);
  if (std::string_view(c.name) == "unreadable_store") return;  // left untouched, nothing stored
  // The window's events are handled from now on.
  app.shell.fire_window_event("settings", {WindowEvent::Kind::Moved, 0, 0, 10, 10});
  // The stored texts have no space after the colon, so a match means that the file was written
  // again.
  EXPECT_NE(test::read_text(app.data_dir() / "window-state.json").find("\"x\": 10"), std::string::npos);
}

// In fractions_and_clamps the width -5 is raised to 0 and 900.9 is cut to 900, while x 3000000000
// is far beyond both monitors, so the window is centred. In partly_visible the window reaches -800
// + 900 = 100 and -600 + 700 = 100, so a 100 x 100 corner is on the first monitor and the position
// is kept. x 2000 lies on the second monitor, which ends at 3200, and x 5000 lies on neither.
INSTANTIATE_TEST_SUITE_P(
    Cases, Geometry,
    ::testing::Values(
        GeometryCase{"nothing_stored", nullptr, std::nullopt, std::nullopt, true},
        GeometryCase{"all_stored", R"({"width":1000,"height":800,"x":100,"y":50})", std::make_pair(1000u, 800u),
                     std::make_pair(100, 50), false},
        GeometryCase{"no_x_centres", R"({"width":1000,"height":800,"y":50})", std::make_pair(1000u, 800u),
                     std::nullopt, true},
        GeometryCase{"fractions_and_clamps", R"({"width":-5,"height":900.9,"x":3000000000,"y":-0.5})",
                     std::make_pair(0u, 900u), std::nullopt, true},
        GeometryCase{"string_width_ignored", R"({"width":"800","height":600,"x":10,"y":10})", std::nullopt,
                     std::make_pair(10, 10), false},
        GeometryCase{"second_monitor", R"({"width":900,"height":700,"x":2000,"y":100})", std::make_pair(900u, 700u),
                     std::make_pair(2000, 100), false},
        GeometryCase{"partly_visible", R"({"width":900,"height":700,"x":-800,"y":-600})", std::make_pair(900u, 700u),
                     std::make_pair(-800, -600), false},
        GeometryCase{"outside_every_monitor", R"({"width":900,"height":700,"x":5000,"y":100})",
                     std::make_pair(900u, 700u), std::nullopt, true},
        GeometryCase{"unreadable_store", "{not json", std::nullopt, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });
