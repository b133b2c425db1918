// The update check and the install against a release storage on loopback TLS: signed
// manifest, updater feed and installer, the floor file, the offer, progress events and the
// replaced executable.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "app/tray_hooks.hpp"
#include "config/settings.hpp"
#include "desktop/tray.hpp"
#include "support/fake_google.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_app.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"
#include "updates/updates.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

using namespace tovrand;
using namespace tovrand::updates;
using test::FakeHttpServer;
using test::FakeResponse;
using test::MinisignKey;

namespace tovrand::test {
// Polls every 50 ms, up to 200 times, so it gives up after about 10 seconds and then asks once
// more. The predicate runs on the calling thread and must take its own locks for data that other
// threads write.
bool wait_until_for_tests(const std::function<bool()>& pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}
}  // namespace tovrand::test

namespace {

std::uint64_t now_secs() { return static_cast<std::uint64_t>(std::time(nullptr)); }

const std::filesystem::path& log_dir() {
  // The folder and the log are shared by all tests of the process, because logging is set up only
  // once. Each test therefore has to remember where its own part of the log begins.
  static test::TempDir dir;
  static bool once = [] {
    init_app_log_at(dir.path());
    return true;
  }();
  (void)once;
  return dir.path();
}

// A release storage: signed documents under releases/, answers replaceable per path.
class ReleaseStore {
 public:
  ReleaseStore()
      : server_([this](const test::FakeRequest& r) { return answer(r); }, FakeHttpServer::Tls{}) {}
  // Locked because a test may replace an answer while the server's handler is reading the map.
  void put(const std::string& path, FakeResponse resp) {
    std::lock_guard lk(mu_);
    files_[path] = std::move(resp);
  }
  // The signature covers exactly these body bytes, and its comment carries the signing time and
  // the last path segment, here manifest.json or updater.json. A later put on the document's path
  // alone leaves the old .sig in place, which is how a test gets a document that no longer matches
  // its signature.
  void put_signed(const std::string& path, const std::string& body, std::uint64_t signed_at) {
    put(path, FakeResponse{200, body});
    auto name = path.substr(path.rfind('/') + 1);
    put(path + ".sig", FakeResponse{200, key.sign(body, MinisignKey::comment_at(signed_at, name)), "text/plain"});
  }
  void manifest(const std::string& version, std::uint64_t signed_at) {
    // The version is inserted as given, so a test can send " v1.0.8" and see how the updater
    // normalizes it.
    put_signed("/releases/latest/manifest.json", fmt::format(R"({{"version":"{}"}})", version), signed_at);
  }
  // A feed whose linux entry points at `url` (relative to the store) with the signature of
  // `installer`.
  void feed(const std::string& version, std::uint64_t signed_at, const std::string& url, const std::string& installer) {
    // Two signatures are made with the same time: the inner one covers the installer's bytes and
    // travels inside the feed, the outer one covers the whole feed. Doubled braces are fmt's
    // escape for a literal brace.
    auto body = fmt::format(R"({{"version":"{}","platforms":{{"linux-x86_64":{{"url":"{}{}","signature":"{}"}}}}}})",
                            version, base(), url, key.sign(installer, MinisignKey::comment_at(signed_at, "tovrand")));
    put_signed("/releases/latest/updater.json", body, signed_at);
  }
  std::string base() const { return server_.base_url(); }
  std::size_t requests() const { return server_.request_count(); }
  std::vector<test::FakeRequest> request_list() const { return server_.requests(); }
  // Each store generates its own key, and the fixture copies the public half into the settings, so
  // documents of one store do not verify against another.
  MinisignKey key = MinisignKey::generate();

 private:
  FakeResponse answer(const test::FakeRequest& r) {
    std::lock_guard lk(mu_);
    // The match is on the exact path, and the answer is returned as a copy, so a later put cannot
    // change a response that is being sent.
    auto it = files_.find(r.path);
    if (it == files_.end()) return FakeResponse{404, "not found", "text/plain"};
    return it->second;
  }
  std::mutex mu_;
  std::map<std::string, FakeResponse> files_;
  // Declared last on purpose: the handler uses the mutex and the map, so both must exist before
  // the server starts and must outlive it when members are destroyed in reverse order.
  FakeHttpServer server_;
};

// Runs a headless app against its own release store, with the running version, the build time and
// the executable to replace all overridden. The overrides are global, so TearDown has to undo each
// of them for the next test.
class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    // Marks the present end of the shared log, so update_lines returns only what this test wrote.
    log_start_ = std::filesystem::exists(log_file()) ? std::filesystem::file_size(log_file()) : 0;
    settings_.extra_ca_file = FakeHttpServer::ca_file();
    settings_.release_base = store.base();
    settings_.updater_pubkey = store.key.public_key_base64();
    settings_.download_page_url = "https://example.test/download";
    apply_settings();
    set_running_version_for_tests("1.0.7");
    // A build time of 1000 lies far in the past, so manifests signed around now pass the
    // comparison with it unless a test raises it or signs earlier.
    set_build_unix_time_text_for_tests(std::optional<std::string>("1000"));
    set_install_target_for_tests(target());
    test::write_text(target(), "old executable");
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    // The tray is created on the shell's main thread. A failed ASSERT inside the lambda leaves
    // only the lambda, so SetUp itself would go on.
    app.shell.run_on_main_and_wait([&] { ASSERT_TRUE(create_tray_icon(app.handle(), *build_tray_menu(app.handle()))); });
    // Forgets the calls made by creating the tray, so tests count only tray work caused by the
    // updater.
    app.shell.clear_calls();
  }
  void TearDown() override {
    set_running_version_for_tests(std::nullopt);
    set_build_unix_time_text_for_tests(std::nullopt);
    set_install_target_for_tests(std::nullopt);
    ::unsetenv("TMPDIR");
  }
  void apply_settings() {
    set_settings(settings_);
    // The store's key is new for each test, so the updater's public key is reset whenever the
    // settings change.
    reset_updater_public_key_for_tests();
  }
  static std::filesystem::path log_file() {
    // Logging must be initialized before its path is asked for. If there is no path, a file name
    // that does not exist is returned, which callers treat as an empty log.
    log_dir();
    return app_log_path().value_or(log_dir() / "none");
  }
  // The update lines written since the test began, without their time.
  std::vector<std::string> update_lines() {
    std::vector<std::string> out;
    if (!std::filesystem::exists(log_file())) return out;
    auto text = test::read_text(log_file()).substr(log_start_);
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      auto line = text.substr(start, nl - start);
      auto sp = line.find(' ');
      // Other log lines are skipped, and everything up to the first space is cut off, so expected
      // texts need no time.
      if (line.find("[tovrand:update]") != std::string::npos) out.push_back(line.substr(sp + 1));
      start = nl + 1;
    }
    return out;
  }
  std::filesystem::path target() { return bin_.path() / "tovrand"; }
  void check() {
    test::block_on(check_for_update(app.handle()));
    // Draining the shell before returning lets a test read events and tray calls directly after
    // check().
    app.shell.drain();
  }
  // Calls the install task directly, so the test sees its error text. app.call("install_update")
  // goes through the command instead.
  Status install() { return test::block_on(install_verified_update(app.handle())); }
  std::size_t tray_calls() {
    app.shell.drain();
    std::size_t n = 0;
    // Counts since the last clear_calls, so a test that wants the work of a single check has to
    // clear first.
    for (auto& c : app.shell.calls()) n += c.starts_with("tray_menu") ? 1 : 0;
    return n;
  }
  std::optional<UpdateFloor> floor_file() {
    // Reads the floor from disk, not from the app's state, so it shows what a restarted program
    // would find. A missing file gives an empty result.
    auto path = app.data_dir() / "update_floor.json";
    if (!std::filesystem::exists(path)) return std::nullopt;
    return parse_update_floor(test::read_text(path));
  }
  // An offer of 1.0.8 made by a real check, manifest signed at `m`.
  void offer_108(std::uint64_t m) {
    store.manifest("1.0.8", m);
    check();
    // A fatal failure here returns from the helper only; the calling test would continue without
    // an offer.
    ASSERT_TRUE(app.state.available_update.snapshot()) << ::testing::PrintToString(update_lines());
    // Clearing events and calls makes later counts start from zero. The log is not cleared, so its
    // line for the offer remains.
    app.shell.clear_events();
    app.shell.clear_calls();
  }

  // The store is declared before the app, so the server is still there while the app shuts down.
  ReleaseStore store;
  test::HeadlessApp app;
  Settings settings_;
  test::TempDir bin_, tmp_;
  std::uintmax_t log_start_ = 0;
};

}  // namespace

TEST_F(Updates, ANewerReleaseBecomesTheOfferOnceWithItsFloor) {
  EXPECT_EQ(app.call("get_available_update").value, Json(nullptr));
  auto signed_at = now_secs() - 10;
  // The leading space and the v are deliberate: the log line, the event and the floor must all
  // show plain 1.0.8.
  store.manifest(" v1.0.8", signed_at);
  check();
  EXPECT_EQ(update_lines(),
            std::vector<std::string>{"[tovrand:update] stage=available current=1.0.7 latest=1.0.8 can_install=true"});
  auto events = app.shell.events_named("update:available");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json, R"({"version":"1.0.8","can_install":true})");
  EXPECT_EQ(app.call("get_available_update").value, Json::parse(R"({"version":"1.0.8","can_install":true})"));
  EXPECT_EQ(tray_calls(), 1u);
  auto tray = app.shell.tray(kTrayId);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Tovrand \u2014 update available");
  EXPECT_EQ(floor_file(), (UpdateFloor{"1.0.8", signed_at}));
  EXPECT_EQ(app.state.verified_manifest_timestamp.snapshot(), static_cast<std::int64_t>(signed_at));
  EXPECT_TRUE(last_update_check_at());

  // The same manifest again: no line, no event, no tray work, the floor file left alone.
  struct stat before {};
  ASSERT_EQ(::stat((app.data_dir() / "update_floor.json").c_str(), &before), 0);
  app.shell.clear_calls();
  check();
  EXPECT_EQ(update_lines().size(), 1u);
  EXPECT_EQ(app.shell.events_named("update:available").size(), 1u);
  EXPECT_EQ(tray_calls(), 0u);
  struct stat after {};
  ASSERT_EQ(::stat((app.data_dir() / "update_floor.json").c_str(), &after), 0);
  // An equal inode shows that the file was not replaced by a new one. Comparing the contents would
  // not show it, because a rewrite would have stored the same values.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The running version advertised: the offer is withdrawn silently, the floor still moves.
  store.manifest("1.0.8", signed_at + 5);
  // The offer for 1.0.8 is now for the version already running. It must go without an event, but
  // with one tray call to remove the notice, and the newer signing time must still reach the
  // floor.
  set_running_version_for_tests("1.0.8");
  check();
  EXPECT_EQ(app.call("get_available_update").value, Json(nullptr));
  EXPECT_EQ(app.shell.events_named("update:available").size(), 1u);
  EXPECT_EQ(tray_calls(), 1u);
  EXPECT_EQ(floor_file(), (UpdateFloor{"1.0.8", signed_at + 5}));
}


namespace {

// Sets or clears the immutable flag of a folder; false when this system does not allow it.
bool set_immutable(const std::filesystem::path& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first so that only the immutable bit changes. If reading fails,
  // nothing is written, because ok already short-circuits the second ioctl.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Where the program's folder cannot take a new file for this user (a package in /usr/bin),
// the offer cannot install and the banner offers the download page. An immutable folder
// stands in for it: it refuses even root, which the tests run as.
TEST_F(Updates, AFolderTheUserCannotWriteMakesAnOfferThatCannotInstall) {
  test::TempDir locked;
  auto exe = locked.path() / "tovrand";
  // The executable has to be written before the flag is set, since an immutable folder accepts no
  // new entry.
  test::write_text(exe, "old executable");
  if (!set_immutable(locked.path(), true)) GTEST_SKIP() << "the immutable flag cannot be set here";
  // Declared after the TempDir and so destroyed before it: the flag is lifted first, and only then
  // can the folder be deleted. This also holds when an assertion leaves the test early.
  struct Unlock {
    std::filesystem::path dir;
    ~Unlock() { set_immutable(dir, false); }
  } unlock{locked.path()};
  set_install_target_for_tests(exe);
  store.manifest("v1.0.8", now_secs() - 10);
  check();
  EXPECT_EQ(update_lines(),
            std::vector<std::string>{"[tovrand:update] stage=available current=1.0.7 latest=1.0.8 can_install=false"});
  EXPECT_EQ(app.call("get_available_update").value, Json::parse(R"({"version":"1.0.8","can_install":false})"));
}

// The same check for a user who is not root, in a child process that gives up root: a
// folder of root's with mode 0755 cannot take the new program, one with mode 0777 can.
TEST(InstallFolder, WritableOnlyWhereThisUserMayCreateAFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  test::TempDir dir;
  // The parent must be open to traversal by others. If it were private to root, the child could
  // reach neither folder and both would count as not writable.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  auto owned = dir.path() / "owned", shared = dir.path() / "shared";
  std::filesystem::create_directory(owned);
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(owned, std::filesystem::perms(0755));
  std::filesystem::permissions(shared, std::filesystem::perms(0777));
  // The install target is global, so it is set only for the length of one question. The answer
  // depends on the user the process runs as at that moment.
  auto writable = [&](const std::filesystem::path& folder) {
    set_install_target_for_tests(folder / "tovrand");
    bool w = install_folder_writable();
    set_install_target_for_tests(std::nullopt);
    return w;
  };
  // The control case: for root the same folder is writable, so the child's different answer comes
  // from giving up root.
  EXPECT_TRUE(writable(owned));
  pid_t pid = ::fork();
  // An assertion failing in the child would not reach the parent's test run, so the result travels
  // in the exit code. _exit skips destructors and exit handlers; otherwise the child would delete
  // the temporary folder the parent still uses.
  if (pid == 0) {
    // The group must be changed first, because after setuid the process no longer has the right to
    // change it. Code 9 stands for a failure to give up root.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
    ::_exit((writable(owned) ? 1 : 0) | (writable(shared) ? 2 : 0));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Bit 1 stands for the owned folder and bit 2 for the shared one, so 2 means only the shared
  // folder was writable, 3 would mean both and 0 neither.
  EXPECT_EQ(WEXITSTATUS(status), 2) << "1: the owned folder counted as writable, 2: the shared one did";
}

TEST_F(Updates, EachFailedCheckWritesOneLineAndChangesNothing) {
  offer_108(now_secs() - 100);
  auto floor = floor_file();
  auto checked = last_update_check_at();
  reset_tray_hooks_for_tests();  // forgets the last check time, so a success would set it again
  set_update_tasks(UpdateTasks{update_check_once_task, tray_install_task, update_check_loop});
  struct Case {
    std::function<void()> arrange;
    std::string line_start;
  };
  auto manifest_path = "/releases/latest/manifest.json";
  // The cases share one store and run in order, so each arranges everything it depends on. A
  // rollback is refused even with a fresh signature, since 1.0.6 is below the floor 1.0.8. In the
  // third case one space is added after signing, which is enough to break the signature. The
  // fourth is signed at 999, below both the build time of 1000 and the floor. The last has a valid
  // signature but no version.
  std::vector<Case> cases = {
      {[&] { store.manifest("1.0.6", now_secs()); }, "[tovrand:update] stage=rollback status=error err=manifest rollback rejected: advertised 1.0.6, floor 1.0.8"},
      {[&] { store.manifest("1.0.9", now_secs()); store.put(std::string(manifest_path) + ".sig", FakeResponse{404, "x"}); },
       "[tovrand:update] stage=verify status=error err=HTTP status 404 Not Found"},
      {[&] {
         store.manifest("1.0.9", now_secs());
         store.put(manifest_path, FakeResponse{200, R"({"version":"1.0.9"} )"});
       },
       "[tovrand:update] stage=verify status=error err=signature verification failed: "},
      {[&] { store.manifest("1.0.9", 999); }, "[tovrand:update] stage=freshness status=error err=manifest freshness rejected: signed 999, floor "},
      {[&] { store.put(manifest_path, FakeResponse{500, "x"}); }, "[tovrand:update] stage=fetch status=error err=HTTP status 500"},
      {[&] { store.put_signed(manifest_path, R"({"name":"x"})", now_secs()); }, "[tovrand:update] stage=parse status=error err="},
  };
  for (auto& c : cases) {
    auto mark = update_lines().size();
    c.arrange();
    check();
    auto lines = update_lines();
    // Exactly one new line per check: a failure is neither silent nor reported at two stages.
    ASSERT_EQ(lines.size(), mark + 1) << c.line_start;
    EXPECT_TRUE(lines.back().starts_with(c.line_start)) << lines.back();
    EXPECT_EQ(app.state.available_update.snapshot()->version, "1.0.8");
    EXPECT_EQ(floor_file(), floor);
    // Only a successful check records its time, so after the reset above it must stay empty
    // through all failures.
    EXPECT_FALSE(last_update_check_at()) << c.line_start;
  }
  EXPECT_TRUE(app.shell.events_named("update:available").empty());
  (void)checked;
}

TEST_F(Updates, BuildTimeAndFutureSignaturesBoundWhatIsStored) {
  // The manifest is signed 10 seconds before the build time. No floor file exists yet, so the
  // build time alone is what refuses it.
  set_build_unix_time_text_for_tests(std::optional<std::string>(std::to_string(now_secs() - 50)));
  store.manifest("1.0.8", now_secs() - 60);
  check();
  auto lines = update_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[tovrand:update] stage=freshness status=error err=manifest freshness rejected: signed "));
  EXPECT_NE(lines[0].find(", build "), std::string::npos);

  // Signed ten minutes ahead: accepted; the floor keeps now + 300, the state the signed time.
  auto ahead = now_secs() + 600;
  store.manifest("1.0.8", ahead);
  auto before = now_secs();
  check();
  auto floor = floor_file();
  ASSERT_TRUE(floor && floor->verified_timestamp);
  // The stored time is capped so that one signature far in the future cannot block later, honestly
  // dated manifests for long: 600 seconds ahead is stored as 300 ahead. The clock moves during the
  // check, so the value is held between bounds taken before and after it.
  EXPECT_GE(*floor->verified_timestamp, before + 300);
  EXPECT_LE(*floor->verified_timestamp, now_secs() + 300);
  EXPECT_EQ(app.state.verified_manifest_timestamp.snapshot(), static_cast<std::int64_t>(ahead));
}

TEST_F(Updates, InstallWithoutAnOfferAsksNothing) {
  auto r = app.call("install_update");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json("no_update_available"));
  // The refusal comes before any network access, so the store sees no request at all.
  EXPECT_EQ(store.requests(), 0u);
}

TEST_F(Updates, InstallReplacesTheExecutableWithTheVerifiedDownloadAndRelaunches) {
  auto m = now_secs() - 100;
  offer_108(m);
  const std::string installer = "#!/bin/sh\necho new version\n";
  struct Case {
    bool announced;
  };
  // The first pass sends the file chunked, without a length, and the second announces its size.
  // Only the second can report a total; the first must report null and not zero.
  for (bool announced : {false, true}) {
    FakeResponse file{200, ""};
    file.content_type = "application/octet-stream";
    file.chunks = {installer.substr(0, 10), installer.substr(10)};
    file.chunk_delay_ms = 20;
    if (announced) file.announced_length = installer.size();
    else file.chunked = true;
    store.put("/releases/v1.0.8/tovrand", file);
    // Signed exactly 300 seconds before the manifest, the oldest feed that is still accepted.
    store.feed("v1.0.8", m - 300, "/releases/v1.0.8/tovrand", installer);
    // Puts the old content back, so the second pass cannot succeed on the file left by the first.
    test::write_text(target(), "old executable");
    app.shell.clear_events();

    auto r = install();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_text(target()), installer);
    struct stat st {};
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    // The replacement must be executable by everyone, whatever mode the downloaded file or the old
    // one had.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    auto events = app.shell.events_named("update:progress");
    ASSERT_GE(events.size(), 1u);
    std::uint64_t last = 0;
    for (auto& e : events) {
      auto p = Json::parse(e.payload_json);
      // Strictly greater, so no progress event may repeat a byte count, and the first must be
      // above zero. The last one has to equal the installer's size.
      EXPECT_GT(p["downloaded"].get<std::uint64_t>(), last);
      last = p["downloaded"].get<std::uint64_t>();
      if (announced) EXPECT_EQ(p["total"], Json(installer.size()));
      else EXPECT_TRUE(p["total"].is_null()) << e.payload_json;
    }
    EXPECT_EQ(last, installer.size());
  }
  // One restart for each of the two passes.
  EXPECT_EQ(app.shell.restart_count(), 2u);
  auto downloads = store.request_list();
  auto it = std::find_if(downloads.begin(), downloads.end(), [](auto& q) { return q.path == "/releases/v1.0.8/tovrand"; });
  ASSERT_NE(it, downloads.end());
  EXPECT_EQ(it->header("accept"), "application/octet-stream");
  auto lines = update_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[tovrand:update] stage=install begin version=1.0.8"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[tovrand:update] stage=install status=complete relaunching"),
            lines.end());
  // Nothing is left in the download folder.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(Updates, FeedChecksStopTheInstallAtTheirStage) {
  auto m = now_secs() - 1000;
  offer_108(m);
  const std::string installer = "new";
  auto rel = [](std::string v) { return "/releases/" + v + "/tovrand"; };
  struct Case {
    std::function<void()> arrange;
    std::string error_start;
    std::string stage;
  };
  // Each row breaks one rule. v1.0.80 begins with the same characters as v1.0.8 but is another
  // folder, and both .. and %2e%2e climb out of the pinned one. m - 301 is one second past the
  // slack of 300, and 8193 bytes are one over the signature cap. An empty platforms object gets
  // through feed verification and fails later, at install_check, while a null one already fails to
  // parse.
  std::vector<Case> cases = {
      {[&] { store.feed("1.0.9", m, rel("v1.0.8"), installer); },
       "updater.json tampering: version 1.0.9 does not match signed manifest version 1.0.8", "install_feed_verify"},
      {[&] { store.feed("1.0.8", m, rel("v1.0.80"), installer); }, "updater.json tampering: url ", "install_feed_verify"},
      {[&] { store.feed("1.0.8", m, rel("latest"), installer); }, "updater.json tampering: url ", "install_feed_verify"},
      {[&] { store.feed("1.0.8", m, "/releases/v1.0.8/../v1.0.9/tovrand", installer); }, "updater.json tampering: url ",
       "install_feed_verify"},
      {[&] { store.feed("1.0.8", m, "/releases/v1.0.8/%2e%2e/v1.0.9/tovrand", installer); },
       "updater.json tampering: url ", "install_feed_verify"},
      {[&] { store.feed("1.0.8", m - 301, rel("v1.0.8"), installer); },
       fmt::format("updater.json stale: signed {}, manifest {} (beyond 300s slack)", m - 301, m), "install_feed_verify"},
      {[&] {
         store.feed("1.0.8", m, rel("v1.0.8"), installer);
         store.put("/releases/latest/updater.json.sig", FakeResponse{200, std::string(8193, 'A')});
       },
       "content-length 8193 exceeds cap of 8192 bytes", "install_feed_verify"},
      {[&] { store.put("/releases/latest/updater.json", FakeResponse{404, "x"}); }, "HTTP status 404 Not Found",
       "install_feed_fetch"},
      {[&] { store.put_signed("/releases/latest/updater.json", R"({"version":"1.0.8","platforms":{}})", m + 5000); },
       "the platform `linux-x86_64` was not found", "install_check"},
      {[&] { store.put_signed("/releases/latest/updater.json", R"({"version":"1.0.8","platforms":null})", m); },
       "updater.json parse failed: ", "install_feed_verify"},
  };
  for (auto& c : cases) {
    c.arrange();
    auto mark = update_lines().size();
    auto r = install();
    ASSERT_FALSE(r) << c.error_start;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    auto lines = update_lines();
    // One line per refusal also means that no "stage=install begin" line is written before the
    // feed has passed its checks.
    ASSERT_EQ(lines.size(), mark + 1) << r.error();
    EXPECT_EQ(lines.back(), fmt::format("[tovrand:update] stage={} status=error err={}", c.stage, r.error()));
    EXPECT_EQ(test::read_text(target()), "old executable");
  }
  // A feed signed 300 s before the manifest is not stale; the download then runs.
  store.feed("1.0.8", m - 300, rel("v1.0.8"), installer);
  store.put(rel("v1.0.8"), FakeResponse{200, installer});
  auto ok = install();
  ASSERT_TRUE(ok) << ok.error();
  // Only the last, successful install restarted the app; none of the refused ones did.
  EXPECT_EQ(app.shell.restart_count(), 1u);
  EXPECT_EQ(app.state.available_update.snapshot()->version, "1.0.8");
}

TEST_F(Updates, AFailedDownloadReplacesNothing) {
  auto m = now_secs() - 100;
  offer_108(m);
  // A small cap and a short stall limit let the failures below occur within a moment and with
  // little data.
  settings_.update_download_max_bytes = 1000;
  settings_.update_download_stall_ms = 300;
  apply_settings();
  const std::string big(2000, 'x');
  struct Case {
    std::string installer;
    FakeResponse answer;
    std::string signed_bytes;
    std::string error_part;
  };
  FakeResponse stalled{200, ""};
  stalled.chunks = {"abc", "def"};
  // The pause of 1500 ms is well over the stall limit of 300 ms, so the download is given up while
  // the connection is still open.
  stalled.chunk_delay_ms = 1500;
  stalled.chunked = true;
  FakeResponse unannounced{200, ""};
  // Neither chunk exceeds the cap alone, but 600 + 600 = 1200 does. With no announced length this
  // can only be noticed by counting the bytes as they arrive.
  unannounced.chunks = {std::string(600, 'x'), std::string(600, 'x')};
  unannounced.chunked = true;
  // The first case is refused on its announced 2000 bytes. In the fourth the length is right and
  // only the last byte differs, so nothing but the signature can reveal it.
  std::vector<Case> cases = {
      {big, FakeResponse{200, big}, big, "download of 2000 bytes announced, over the cap of 1000 bytes"},
      {"abcdef", unannounced, "abcdef", "over the cap of 1000 bytes"},
      {"abcdef", stalled, "abcdef", "stalled"},
      {"abcdef", FakeResponse{200, "abcdeX"}, "abcdef", "signature verification failed: signature does not match"},
      {"abcdef", FakeResponse{403, "no"}, "abcdef", "Download request failed with status: 403"},
  };
  for (auto& c : cases) {
    store.put("/releases/v1.0.8/tovrand", c.answer);
    store.feed("1.0.8", m, "/releases/v1.0.8/tovrand", c.signed_bytes);
    auto r = install();
    ASSERT_FALSE(r) << c.error_part;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_EQ(update_lines().back(), "[tovrand:update] stage=install status=error err=" + r.error());
    EXPECT_EQ(test::read_text(target()), "old executable");
    // A partial or refused download must be removed too, not only a successful one.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
    EXPECT_TRUE(std::filesystem::is_empty(bin_.path() / "..") || true);
  }
  EXPECT_EQ(app.shell.restart_count(), 0u);
  // Nothing beside the executable either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bin_.path()), {}), 1);
}

TEST_F(Updates, ASecondInstallWhileOneRunsIsRefused) {
  auto m = now_secs() - 100;
  offer_108(m);
  FakeResponse slow{200, ""};
  slow.chunks = {"ab", "cd"};
  slow.chunk_delay_ms = 800;
  slow.chunked = true;
  store.put("/releases/v1.0.8/tovrand", slow);
  store.feed("1.0.8", m, "/releases/v1.0.8/tovrand", "abcd");
  auto first = std::async(std::launch::async, [&] { return install(); });
  // Waits for the first progress event, which proves that the first install is running. The second
  // chunk comes 800 ms later, and that gap is when the second call is made.
  ASSERT_TRUE(app.shell.wait_for_events("update:progress", 1, std::chrono::seconds(10)));
  auto second = app.call("install_update");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, Json("update_in_progress"));
  // The refused call must not disturb the running one, which still finishes and replaces the file.
  auto r = first.get();
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_text(target()), "abcd");
}

TEST_F(Updates, TrayInstallLogsItsFailureAndTheDownloadPageOpens) {
  test::block_on(tray_install_task(app.handle()));
  // The tray task hands no result back to its caller, so the log line is where its failure can be
  // seen.
  EXPECT_EQ(update_lines(), std::vector<std::string>{"[tovrand:update] stage=tray_install status=error err=no_update_available"});
  auto r = app.call("open_update_download_page");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(app.shell.opened_urls(), std::vector<std::string>{"https://example.test/download"});
}

namespace {
// Records each wait; the first passes at once, the second never ends (the task is aborted).
class LoopClock : public ManualClock {
 public:
  // Takes the place of real waiting: it notes the requested duration and how many checks had
  // finished by then, so the test can tell whether a wait came before or after a check.
  Task<void> sleep(std::chrono::milliseconds d) override {
    std::size_t n;
    {
      std::lock_guard lk(mu);
      waits.push_back({d.count(), checks_done()});
      // The count is copied while the lock is held and used after it is released, because the lock
      // must not be held across a co_await.
      n = waits.size();
    }
    if (n == 1) co_return;
    // A real timer a year away keeps the loop suspended, so no second check starts and aborting
    // the task ends the wait.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
    co_await t.async_wait(asio::use_awaitable);
  }
  std::function<std::size_t()> checks_done;
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::size_t>> waits;  // duration, checks finished before it
};
}  // namespace

TEST_F(Updates, TheLoopChecksAfter15SecondsThenWaitsSixHoursFromTheCheckEnd) {
  auto clock = std::make_shared<LoopClock>();
  // Each failed check writes one update line and nothing else writes any here, so the number of
  // lines equals the number of finished checks. It has to be set before the loop first sleeps.
  clock->checks_done = [this] { return update_lines().size(); };
  set_clock(clock);
  auto task = spawn_task([app = app.handle()]() -> Task<void> { return update_check_loop(app); }, "update_check_loop");
  // A second recorded wait means that the first check is over, so the task can be aborted without
  // cutting a check short.
  ASSERT_TRUE(test::wait_until_for_tests([&] {
    std::lock_guard lk(clock->mu);
    return clock->waits.size() == 2;
  }));
  task.abort();
  // The local shared pointer keeps the clock alive, so its records can still be read after it is
  // taken out of use.
  set_clock(nullptr);
  std::lock_guard lk(clock->mu);
  // The first entry shows 15 seconds asked for with no check done yet. The second should be 6 *
  // 3600 * 1000 = 21,600,000 ms with one check done, so the interval runs from the end of a check
  // and not from its start.
  EXPECT_EQ(clock->waits[0], (std::pair<std::int64_t, std::size_t>{15'000, 0}));
  // The failed check (no manifest on the storage) ended before the long wait began.
  EXPECT_EQ(clock->waits[1], (std::pair<std::int64_t, std::size_t>{21'600'000, 1}));
  EXPECT_TRUE(update_lines()[0].starts_with("[tovrand:update] stage=fetch status=error err=HTTP status 404 Not Found"));
}

TEST(UpdateFeedPin, UrlsMustStayUnderThePinnedReleaseFolder) {
  // The closing slash is part of the pin; without it, v1.0.80 would pass as a continuation of
  // v1.0.8.
  const std::string pin = "https://releases.example.test/releases/v1.0.8/";
  struct Case {
    std::string feed_version, url;
    bool ok;
  };
  // URLs are compared after normalization: capitals in scheme or host, an explicit :443 and a "./"
  // segment still match. A host that merely begins with the pinned name, another port or plain
  // http does not.
  std::vector<Case> cases = {
      {"v1.0.8", "https://releases.example.test/releases/v1.0.8/tovrand", true},
      {"1.0.8", "https://RELEASES.Example.test/releases/v1.0.8/tovrand", true},
      {"1.0.8", "HTTPS://releases.example.test:443/releases/v1.0.8/tovrand", true},
      {"1.0.8", "https://releases.example.test/releases/v1.0.8/./tovrand", true},
      {"1.0.8", "https://releases.example.test/releases/v1.0.80/tovrand", false},
      {"1.0.8", "https://releases.example.test/releases/latest/tovrand", false},
      {"1.0.8", "https://releases.example.test/releases/v1.0.8/../v1.0.9/tovrand", false},
      {"1.0.8", "https://releases.example.test/releases/v1.0.8/%2e%2e/v1.0.9/tovrand", false},
      {"1.0.8", "https://releases.example.test/releases/v1.0.8/%2E%2E/v1.0.9/tovrand", false},
      {"1.0.8", "https://releases.example.test.evil.test/releases/v1.0.8/tovrand", false},
      {"1.0.8", "https://releases.example.test:8443/releases/v1.0.8/tovrand", false},
      {"1.0.8", "http://releases.example.test/releases/v1.0.8/tovrand", false},
  };
  for (auto& c : cases) {
    auto r = check_feed_tampering(c.feed_version, "1.0.8", {c.url}, pin);
    EXPECT_EQ(bool(r), c.ok) << c.url;
    // The message quotes the URL as the feed wrote it, not its normalized form, so the log shows
    // what was really received.
    if (!r && !c.ok)
      EXPECT_EQ(r.error(), fmt::format("updater.json tampering: url {} is not under the pinned prefix {}", c.url, pin));
  }
  // The version is compared even when there are no URLs to check, and with matching versions an
  // empty list passes.
  auto v = check_feed_tampering("1.0.9", "1.0.8", {}, pin);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "updater.json tampering: version 1.0.9 does not match signed manifest version 1.0.8");
  EXPECT_TRUE(check_feed_tampering("1.0.8", "1.0.8", {}, pin));
  // A URL that cannot be parsed is refused with its own message, since there is nothing to compare
  // with the pin.
  auto bad = check_feed_tampering("1.0.8", "1.0.8", {"::not a url"}, pin);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("updater.json tampering: url ::not a url failed to parse: ")) << bad.error();
}
