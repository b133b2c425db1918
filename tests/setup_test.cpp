// The setup sequence in an empty data folder: its order, its log lines, start at login
// applied once, and the failures that end it or are only logged.
#include <gtest/gtest.h>

#include "accounts/account.hpp"
#include "desktop/setup.hpp"
#include "util/panic.hpp"
#include "desktop/store_files.hpp"
#include "desktop/tray.hpp"
#include "app/tray_hooks.hpp"
#include "desktop/windows.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

using namespace tovrand;

namespace {

// The tasks that setup spawns (the watcher fallback, the wake detector) wait on this clock
// for ever, so none of them outlives the test's application.
class FrozenClock : public ManualClock {
 public:
  // The requested duration is ignored: whatever a task asks for, it waits 365 days on its own
  // executor, so the code after its await is not reached while a test runs.
  Task<void> sleep(std::chrono::milliseconds) override {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
    co_await t.async_wait(asio::use_awaitable);
  }
};

// The members are built before SetUp runs, and TearDown runs before they are destroyed, so hooks,
// clock and TMPDIR are put back while the application still exists. Tests share one process, which
// is why this state has to be reset on both sides of each test.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_tray_hooks_for_tests();
    reset_window_state_for_tests();
    set_clock(std::make_shared<FrozenClock>());
    // The start-up clean of run folders looks at the temporary folder: a private one here.
    if (const char* t = std::getenv("TMPDIR")) saved_tmpdir_ = t;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    reset_tray_hooks_for_tests();
    set_clock(nullptr);
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  // Empty means that TMPDIR was unset before the test; TearDown then unsets it again. A variable
  // set to an empty string is a different case and is restored as such.
  std::optional<std::string> saved_tmpdir_;
  test::TempDir tmp_;

  // Runs setup on the shell's main thread; returns its outcome and what went to stderr.
  std::pair<Status, std::string> run_setup(HeadlessShell& shell, AppState& state) {
    Status out;
    // Capturing starts before setup is handed to the main thread and is read only after that call
    // has returned. The wait also keeps the references to the local variables valid inside the
    // lambda.
    testing::internal::CaptureStderr();
    shell.run_on_main_and_wait([&] { out = setup(AppHandle{&shell, &state}); });
    return {out, testing::internal::GetCapturedStderr()};
  }
  // The file belongs to the data folder, not to a run, so its lines add up when one test runs
  // setup several times. Tests therefore compare line counts or look at the last line.
  std::string log_text() { return test::read_text(app.data_dir() / "logs" / "tovrand.log"); }
  std::string settings_text() { return test::read_text(app.data_dir() / "settings.json"); }
  // The log's lines without their timestamps.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(log_text());
    // Cuts after the first space: "T [tovrand:app] x" gives "[tovrand:app] x". A line without a
    // space stays whole, since npos + 1 wraps to 0.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  // Declared last, so it is destroyed first, before the private temporary folder above it.
  test::HeadlessApp app;
};

}  // namespace

// Three separate records are compared whole: the log file, stderr and the shell's calls. Each
// proves the order within itself, and an additional entry in one of them fails the test just as a
// missing one does.
TEST_F(Setup, FirstStartRunsEveryStepInOrder) {
  test::write_text(app.data_dir() / "briefing_exports" / "old.txt", "x");
  Account a;
  a.id = "acc-1";
  a.provider = "gmail";
  a.email = "ann@example.com";
  a.status = "connected";
  a.mode = "learning";
  // The copy keeps status and mode, so both accounts are in learning mode; the menu text checked
  // below is the one for this state.
  Account b = a;
  b.id = "acc-2";
  b.email = "bob@example.com";
  // Has to come before setup, which reads the accounts from the data folder and reports count=2.
  save_accounts(app.handle(), {a, b});
  auto [status, err] = run_setup(app.shell, app.state);
  ASSERT_TRUE(status) << status.error();

  EXPECT_EQ(log_lines(), (std::vector<std::string>{"[tovrand:app] stage=startup version=runtime",
                                                   "[tovrand:autostart] stage=default status=enabled"}));
  EXPECT_EQ(err,
            "[tovrand:setup] stage=before_load_accounts\n"
            "[tovrand:setup] stage=loaded_accounts count=2\n"
            "[tovrand:setup] stage=after_setup_watcher_gate\n"
            "[tovrand:setup] stage=before_build_tray_menu\n"
            "[tovrand:setup] stage=after_build_tray_menu\n"
            "[tovrand:tray] stage=build status=start\n"
            "[tovrand:tray] stage=build status=ok\n");
  EXPECT_EQ(app.shell.calls(), (std::vector<std::string>{"autostart_enable", "power_throttling", "center settings",
                                                         "window_events settings", "tray_create main",
                                                         "shortcut_register"}));
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "briefing_exports"));
  // There was no settings file before, so setup created it. The comparison also fixes the
  // two-space indent and the absence of a final newline.
  EXPECT_EQ(settings_text(), "{\n  \"autostart_default_applied\": true\n}");
  EXPECT_EQ(app.shell.autostart_state(), true);
  EXPECT_EQ(app.shell.power_requests(), (std::vector<PowerThrottlingState>{PowerThrottlingState{1, 1, 0}}));
  EXPECT_EQ(app.shell.registered_shortcuts(), (std::vector<Shortcut>{Shortcut{kModCtrl | kModSuper, "P"}}));
  // A fatal check, because the next lines dereference the result.
  ASSERT_TRUE(app.shell.tray("main"));
  EXPECT_EQ(app.shell.tray("main")->tooltip, "Tovrand") << "the tooltip waits for the first refresh";
  // The index is the item's position in the menu, so an item inserted above it moves the text and
  // breaks this line.
  EXPECT_EQ(app.shell.tray("main")->menu.items[2].text, "In Learning Mode");
  EXPECT_TRUE(app.state.watchers.snapshot().empty()) << "setup itself starts no watcher";
  ASSERT_TRUE(app_handle_slot());
  EXPECT_EQ(app_handle_slot()->shell, &app.shell);
}

// The unsubscribe browser's run folders that a killed program left go at the next start:
// only this user's, a link only as a link, and never a folder a live run holds locked.
TEST_F(Setup, StaleBrowserRunFoldersGoAtStart) {
  namespace fs = std::filesystem;
  const fs::path tmp = tmp_.path();
  test::TempDir outside;
  test::write_text(outside / "keep.txt", "mine");
  // The file lies three levels deep, so the folder goes only if the removal is recursive.
  test::write_text(tmp / "tovrand-unsub-Ab12Cd" / "profile" / "Default" / "Preferences", "{}");
  // One link sits inside a stale folder and the next one carries a run folder's name itself. Both
  // lead to the outside folder, so following either while deleting would destroy keep.txt.
  fs::create_directory_symlink(outside.path(), tmp / "tovrand-unsub-Ab12Cd" / "profile" / "linked");
  fs::create_directory_symlink(outside.path(), tmp / "tovrand-unsub-link01");
  fs::create_directories(tmp / "tovrand-unsub-Live01");
  int live = ::open((tmp / "tovrand-unsub-Live01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  // A flock lock belongs to the open file description, not to the process. Setup runs in this same
  // process, yet a descriptor that it opens itself still conflicts with this lock, just as one
  // from another program would.
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
  fs::create_directories(tmp / "tovrand-unsub-Other1");
  // Only root can give the folder away. Without root the flag is false, the folder still belongs
  // to this user and is expected to be removed like the other stale ones.
  const bool other_user = ::geteuid() == 0 && ::chown((tmp / "tovrand-unsub-Other1").c_str(), 65534, 65534) == 0;
  fs::create_directories(tmp / "unrelated");

  // The descriptor is closed only after this call, so the lock is held for the whole clean-up.
  ASSERT_TRUE(run_setup(app.shell, app.state).first);
  ::close(live);
  // symlink_status looks at the entry itself. A plain exists would follow a link, and would report
  // one with a missing target as gone although the link is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tovrand-unsub-Ab12Cd")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tovrand-unsub-link01")));
  EXPECT_EQ(test::read_text(outside / "keep.txt"), "mine") << "links are never followed";
  EXPECT_TRUE(fs::exists(tmp / "tovrand-unsub-Live01"));
  EXPECT_TRUE(fs::exists(tmp / "unrelated"));
  if (other_user) EXPECT_TRUE(fs::exists(tmp / "tovrand-unsub-Other1"));
  // Ab12Cd and link01 are counted in both cases. Other1 makes it 3 when it still belongs to this
  // user, and 2 when root has given it away; Live01 and unrelated are not counted.
  EXPECT_NE(log_text().find("[tovrand:unsubscribe] stage=stale_run_folders_removed count=" +
                            std::string(other_user ? "2" : "3")),
            std::string::npos)
      << log_text();
}

// Leftovers of rewrites a kill cut short go at start, in subfolders too; a link of that
// name is neither followed nor removed, and no other name is touched.
TEST_F(Setup, StrayTemporaryFilesGoAtStart) {
  namespace fs = std::filesystem;
  const fs::path data = app.data_dir();
  test::TempDir outside;
  test::write_text(outside / "target.json", "not ours");
  // The form that goes is a target name, ".tmp-" and exactly twelve letters or digits. The three
  // samples lie in the data folder and in two subfolders, and cover mixed characters, only digits
  // and only small letters.
  const std::vector<std::string> stray = {"accounts.json.tmp-Ab3dE6gH9jK1", "logs/settings.json.tmp-000000000000",
                                          "delivered-ids/acc-1.json.tmp-zzzzzzzzzzzz"};
  const std::vector<std::string> kept = {
      "notes.json",
      "briefings.jsonl.tmp",                 // another name form
      "notes.tmp-Ab3dE6gH9jK",               // eleven letters
      "notes.tmp-Ab3dE6gH9jK12",             // thirteen
      "notes.tmp-Ab3dE6gH9j_1",              // a letter outside the alphabet
      ".tmp-Ab3dE6gH9jK1",                   // no target name
      "webview/state.tmp-Ab3dE6gH9jK1",      // the web view's own folder
  };
  for (const auto& name : stray) test::write_text(data / name, "half");
  for (const auto& name : kept) test::write_text(data / name, "keep");
  fs::create_symlink(outside / "target.json", data / "contacts.json.tmp-Ab3dE6gH9jK1");
  // The file inside the linked folder has a name that would match, so it survives only if the
  // search does not descend through links.
  fs::create_directory_symlink(outside.path(), data / "linked");
  test::write_text(outside / "inner.json.tmp-Ab3dE6gH9jK1", "not ours either");

  ASSERT_TRUE(run_setup(app.shell, app.state).first);
  for (const auto& name : stray) EXPECT_FALSE(fs::exists(data / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(test::read_text(data / name), "keep") << name;
  // Checks the link itself; its target is checked on its own in the next line, as either could be
  // lost without the other.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(data / "contacts.json.tmp-Ab3dE6gH9jK1")));
  EXPECT_EQ(test::read_text(outside / "target.json"), "not ours");
  EXPECT_EQ(test::read_text(outside / "inner.json.tmp-Ab3dE6gH9jK1"), "not ours either");
  // The count equals the three stray files, so the link with a matching name was not counted
  // either.
  EXPECT_NE(log_text().find("[tovrand:app] stage=stray_temp_files_removed count=3"), std::string::npos) << log_text();
}

TEST_F(Setup, StartAtLoginIsAppliedOnceAndStaysOffAfterTheUserRemovesIt) {
  // This first run stores the applied flag in settings.json. The later runs use the same data
  // folder with a new shell and state, as a restarted program would.
  ASSERT_TRUE(run_setup(app.shell, app.state).first);
  EXPECT_EQ(app.shell.autostart_enable_count(), 1u);

  // Next start: the user has switched it off (the entry is gone).
  HeadlessShell second;
  AppState state;
  second.set_autostart_state(false);
  // Each silent start adds one line, so the second run ends at before + 1 and the third at before
  // + 2. A log line for a successful repair would show up as one more.
  auto before = log_lines().size();
  ASSERT_TRUE(run_setup(second, state).first);
  EXPECT_EQ(second.autostart_state(), false);
  EXPECT_EQ(second.autostart_enable_count(), 0u);
  EXPECT_EQ(log_lines().size(), before + 1) << "only the start-up line";
  EXPECT_EQ(settings_text(), "{\n  \"autostart_default_applied\": true\n}");

  // A start with it still on writes its entry anew (repair), silently.
  HeadlessShell third;
  AppState state3;
  third.set_autostart_state(true);
  ASSERT_TRUE(run_setup(third, state3).first);
  EXPECT_EQ(third.autostart_enable_count(), 1u);
  EXPECT_EQ(log_lines().size(), before + 2);

  // A repair that fails is logged; a state that cannot be read does nothing.
  HeadlessShell fourth;
  AppState state4;
  // The state has to be on, or no repair would be tried and the scripted failure would not be
  // reached.
  fourth.set_autostart_state(true);
  fourth.set_autostart_enable_failure("read-only folder");
  ASSERT_TRUE(run_setup(fourth, state4).first);
  EXPECT_EQ(log_lines().back(), "[tovrand:autostart] stage=repair status=error err=read-only folder");
  HeadlessShell fifth;
  AppState state5;
  // nullopt is the third answer besides on and off: the state is unknown, so setup must not write
  // an entry.
  fifth.set_autostart_state(std::nullopt);
  ASSERT_TRUE(run_setup(fifth, state5).first);
  EXPECT_EQ(fifth.autostart_enable_count(), 0u);
}

// Only the boolean true counts. The string "true" leads to the default being applied, after which
// the boolean replaces it and the unrelated key is kept.
TEST_F(Setup, FlagStoredAsAStringCountsAsNotApplied) {
  test::write_text(app.data_dir() / "settings.json", R"({"autostart_default_applied":"true","other":1})");
  ASSERT_TRUE(run_setup(app.shell, app.state).first);
  EXPECT_EQ(app.shell.autostart_state(), true);
  EXPECT_EQ(settings_text(), "{\n  \"autostart_default_applied\": true,\n  \"other\": 1\n}");
}

// The flag is stored although enabling failed, so a later start does not treat the default as
// still due.
TEST_F(Setup, FailedDefaultIsLoggedAndStillMarkedApplied) {
  app.shell.set_autostart_enable_failure("no autostart folder");
  ASSERT_TRUE(run_setup(app.shell, app.state).first);
  EXPECT_EQ(log_lines().back(), "[tovrand:autostart] stage=default status=error err=no autostart folder");
  EXPECT_NE(settings_text().find("\"autostart_default_applied\": true"), std::string::npos);
}

TEST_F(Setup, UnreadableSettingsSkipStartAtLogin) {
  // Cut-off JSON, which cannot be parsed. Taking it for empty settings would apply the default and
  // overwrite the user's file.
  test::write_text(app.data_dir() / "settings.json", "[1,2");
  ASSERT_TRUE(run_setup(app.shell, app.state).first);
  EXPECT_EQ(app.shell.autostart_enable_count(), 0u);
  EXPECT_EQ(settings_text(), "[1,2") << "a file we cannot read is left as it is";
}

TEST_F(Setup, TrayFailureEndsTheStartUp) {
  app.shell.set_tray_failure("no tray");
  auto [status, err] = run_setup(app.shell, app.state);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "no tray");
  EXPECT_NE(err.find("[tovrand:tray] stage=build status=error err=no tray\n"), std::string::npos);
  // In the order shown by the first test, the shortcut comes right after the tray, so an empty
  // list proves that setup stopped there.
  EXPECT_TRUE(app.shell.registered_shortcuts().empty()) << "nothing after the tray runs";
}

TEST_F(Setup, ShortcutFailureIsOnlyLogged) {
  app.shell.set_shortcut_failure("already grabbed");
  // Atomic because the spawned loop may run on another thread than the test, which reads the
  // counter below.
  std::atomic<int> loops{0};
  set_update_tasks(UpdateTasks{nullptr, nullptr, [&](AppHandle) -> Task<void> {
                                 ++loops;
                                 co_return;
                               }});
  ASSERT_TRUE(run_setup(app.shell, app.state).first);
  EXPECT_EQ(log_lines().back(), "[tovrand:shortcut] stage=register status=error code=Ctrl+Cmd+P err=already grabbed");
  // The loop is only spawned, so it may not have run when setup returns. The wait polls every 5
  // ms, up to 200 times, about one second, and ends as soon as the loop has started.
  for (int i = 0; i < 200 && loops.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(loops.load(), 1) << "the update loop is spawned last";
}

TEST_F(Setup, WithoutTheMainWindowNoGeometryOrHandler) {
  app.shell.remove_window_for_tests("settings");
  ASSERT_TRUE(run_setup(app.shell, app.state).first);
  auto calls = app.shell.calls();
  // Matches by substring, which covers both "center settings" and "window_events settings" from
  // the full sequence.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.find("settings") != std::string::npos; }),
            0);
}

TEST(PanicHook, OneLineFormWithTheSourcePositionWhenKnown) {
  EXPECT_EQ(panic_line("runtime worker", "boom"), "[tovrand:panic] runtime worker\nboom");
  // Stored once, so that the formatted line and the expected text use the same position. The exit
  // check further down runs its statement in a child process and matches that child's stderr.
  auto here = std::source_location::current();
  EXPECT_EQ(panic_line("command x", "boom", here),
            fmt::format("[tovrand:panic] {}:{}:{} (command x)\nboom", here.file_name(), here.line(), here.column()));
  // A fatal stop names the file and line of its caller and exits like a runtime panic.
  EXPECT_EXIT(panic_at("tray icon: bad image"), ::testing::ExitedWithCode(101),
              "\\[tovrand:panic\\] .*setup_test\\.cpp:[0-9]+:[0-9]+\ntray icon: bad image");
}

TEST(StoreFiles, OnlyTheTwoStoresAndOnlyJsonObjects) {
  test::ScopedAppDataDir data;
  // Opening goes by a fixed set of names: another file of the data folder is refused, and so is a
  // path that leads out of it to a permitted name.
  EXPECT_FALSE(StoreFile::open("accounts.json"));
  EXPECT_FALSE(StoreFile::open("../settings.json"));
  auto s = StoreFile::open(kWindowStateStore);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entries(), Json::object());
  s->set("width", 800);
  ASSERT_TRUE(s->save());
  EXPECT_FALSE(std::filesystem::exists(data.path() / "window-state.json.tmp"));
  // Opens the store a second time, so the value has to come from the saved file and not from the
  // object above.
  EXPECT_EQ(StoreFile::open(kWindowStateStore)->entries(), (Json{{"width", 800}}));
  // A valid JSON text that is not an object, which shows that parsing alone is not enough to open
  // a store.
  test::write_text(data.path() / "settings.json", "\"text\"");
  auto bad = StoreFile::open(kSettingsStore);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "store settings.json: expected a JSON object");
}
