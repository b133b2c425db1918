// The shared file writers when the file system says no, and when someone has planted a
// link or a folder of their own where a state file or the tray icon goes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "analytics/log.hpp"
#include "briefings/bodies/bodies.hpp"
#include "briefings/records/store.hpp"
#include "shell/tray_icon_file.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"

using namespace tovrand;
namespace fs = std::filesystem;

namespace {

// Another local user ("nobody", or its neighbour when the tests run as nobody).
unsigned other_user() { return ::getuid() == 65534 ? 65533 : 65534; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A write the file system refuses fails with the system's words, keeps the old file whole
// and leaves no temporary file behind: a file nobody may replace, a folder nobody may
// change, and a process whose files may not grow (a full disk as the writer meets it).
TEST(FileWriters, ARefusedWriteFailsAndKeepsTheOldFile) {
  enum Kind { ImmutableFile, ImmutableFolder, SizeLimit };
  for (Kind kind : {ImmutableFile, ImmutableFolder, SizeLimit}) {
    SCOPED_TRACE(kind);
    test::TempDir d;
    auto dir = d / "data";
    auto p = dir / "state.json";
    ASSERT_TRUE(write_file_atomic(p, "keep me"));
    Status st;
    if (kind == SizeLimit) {
      test::FileSizeLimit limit(4096);
      st = write_file_atomic(p, std::string(64 * 1024, 'x'));
    } else {
      test::Unwritable lock(kind == ImmutableFile ? p : dir);
      if (!lock.active()) GTEST_SKIP() << "no way to make a file unwritable here";
      st = write_file_atomic(p, "lost");
    }
    ASSERT_FALSE(st);
    std::string os = os_error_text(st.error());
    EXPECT_TRUE(os == std::strerror(EPERM) || os == std::strerror(EACCES) || os == std::strerror(EFBIG)) << st.error();
    EXPECT_EQ(test::read_text(p), "keep me");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"state.json"});
  }
}

TEST(FileWriters, AnAppendThatCannotGrowTheFileLeavesItAsItWas) {
  test::TempDir d;
  auto p = d / "log.jsonl";
  ASSERT_TRUE(append_to_file(p, "{\"a\":1}\n"));
  {
    test::FileSizeLimit limit(16);
    auto st = append_to_file(p, std::string(100, 'x') + "\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(os_error_text(st.error()), std::strerror(EFBIG));
  }
  EXPECT_EQ(test::read_text(p), "{\"a\":1}\n");
}

// A link planted where the old fixed temporary name was is left alone, the file it points
// to is neither written nor opened up, and the save lands.
TEST(FileWriters, APlantedTemporaryLinkIsNeverWrittenThrough) {
  test::TempDir d;
  auto outside = d / "outside.txt";
  test::write_text(outside, "someone else's file");
  fs::permissions(outside, fs::perms(0644));
  auto p = d / "data/accounts.json";
  ASSERT_TRUE(write_file_atomic(p, "[]"));
  fs::create_symlink(outside, d / "data/accounts.json.tmp");
  ASSERT_TRUE(write_file_atomic(p, "[1]"));
  EXPECT_EQ(test::read_text(p), "[1]");
  EXPECT_EQ(test::read_text(outside), "someone else's file");
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "data/accounts.json.tmp")));
  EXPECT_EQ(names_in(d / "data"), (std::vector<std::string>{"accounts.json", "accounts.json.tmp"}));
  EXPECT_EQ(mode_of(p), 0600u);
}

// Every store that grows by appending refuses a link planted at its own name: the file the
// link points to stays as it was, the link stays a link, and the refusal reaches whoever
// the writer reports to (the command's answer; standard error for the log itself).
TEST(FileWriters, AnAppendedStoreRefusesALinkAtItsName) {
  struct Store {
    const char* file;
    std::function<Status()> append;
  };
  const std::vector<Store> stores = {
      {"analytics.jsonl", [] { return analytics::record_analytics_event({.id = "e1", .ts = 1, .account_id = "a", .action = "archive"}); }},
      // Emptying the events goes through the same refusal.
      {"analytics.jsonl", [] { return analytics::clear_analytics(); }},
      {"briefings.jsonl", [] { return briefings::append_briefing_record({.id = "b1", .ts = 1, .account_id = "a", .disposition = "kept"}); }},
      {"briefing_bodies.jsonl", [] { return briefing_bodies::record_briefing_body("b1", 1, "text", std::nullopt); }},
      {"logs/tovrand.log", [] {
         reset_app_log_for_tests();
         auto dir = app_data_dir();
         init_app_log_at(*dir);
         testing::internal::CaptureStderr();
         write_app_log("first");
         write_app_log("second");
         auto told = testing::internal::GetCapturedStderr();
         reset_app_log_for_tests();
         // Told once for the streak, with the reason.
         EXPECT_EQ(told.find("stage=app_log status=error"), told.rfind("stage=app_log status=error")) << told;
         return told.empty() ? Status{} : Status{std::unexpected(told)};
       }},
  };
  for (const auto& store : stores) {
    SCOPED_TRACE(store.file);
    test::ScopedAppDataDir data;
    analytics::reset_line_count_for_tests();
    auto outside = data.path() / "outside.txt";
    test::write_text(outside, "someone else's file\n");
    auto at = data.path() / store.file;
    fs::create_directories(at.parent_path());
    fs::create_symlink(outside, at);
    auto st = store.append();
    EXPECT_FALSE(st);
    if (!st) EXPECT_NE(st.error().find("symbolic link"), std::string::npos) << st.error();
    EXPECT_EQ(test::read_text(outside), "someone else's file\n");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at)));
  }
}

// A folder in a place others can write is ours only when it is a real folder of this user
// that nobody else may enter.
TEST(FileWriters, ASharedPlaceFolderMustBeOursAndClosed) {
  test::TempDir d;
  EXPECT_TRUE(create_owned_private_dir(d / "fresh"));
  EXPECT_EQ(mode_of(d / "fresh"), 0700u);
  EXPECT_TRUE(create_owned_private_dir(d / "fresh")) << "taken again on the next start";

  fs::create_directory(d / "target");
  fs::create_symlink(d / "target", d / "link");
  auto link = create_owned_private_dir(d / "link");
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().find("symbolic link"), std::string::npos) << link.error();

  fs::create_directory(d / "open");
  fs::permissions(d / "open", fs::perms(0755));
  EXPECT_FALSE(create_owned_private_dir(d / "open"));

  fs::create_directory(d / "foreign");
  fs::permissions(d / "foreign", fs::perms(0700));
  if (::chown((d / "foreign").c_str(), other_user(), other_user()) != 0) GTEST_SKIP() << "cannot hand a folder to another user";
  auto foreign = create_owned_private_dir(d / "foreign");
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("another user"), std::string::npos) << foreign.error();
}

// The tray icon goes to the user's cache, else to the runtime folder, else to a folder of
// the system temporary folder that must be the user's own.
TEST(TrayIconFile, FallsBackToFoldersOfTheUserOnly) {
  test::TempDir d;
  const std::string png = "png bytes";
  const std::string folder = "com.brontavale.tovrand-tray-" + std::to_string(::getuid());
  test::write_text(d / "not-a-folder", "");  // a cache that cannot hold folders
  fs::create_directories(d / "run");
  fs::permissions(d / "run", fs::perms(0700));
  fs::create_directories(d / "tmp");

  auto cached = write_tray_icon_file({d / "cache", d / "run", d / "tmp", ::getuid()}, "i.png", png);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(*cached, d / "cache/com.brontavale.tovrand/tray");

  auto run = write_tray_icon_file({d / "not-a-folder", d / "run", d / "tmp", ::getuid()}, "i.png", png);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(*run, d / "run/com.brontavale.tovrand-tray");
  EXPECT_EQ(test::read_text(*run / "i.png"), png);
  EXPECT_EQ(mode_of(*run), 0700u);

  auto tmp = write_tray_icon_file({d / "not-a-folder", "", d / "tmp", ::getuid()}, "i.png", png);
  ASSERT_TRUE(tmp) << tmp.error();
  EXPECT_EQ(*tmp, d / "tmp" / folder);

  // Another user made the folder first: refused, nothing written into it.
  fs::remove_all(d / "tmp" / folder);
  fs::create_directory(d / "tmp" / folder);
  fs::permissions(d / "tmp" / folder, fs::perms(0777));
  if (::chown((d / "tmp" / folder).c_str(), other_user(), other_user()) != 0) GTEST_SKIP() << "cannot hand a folder to another user";
  auto refused = write_tray_icon_file({d / "not-a-folder", "", d / "tmp", ::getuid()}, "i.png", png);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(names_in(d / "tmp" / folder).empty());
}

}  // namespace
