/*
 * Exercises the application log from a line of text to the file on disk: a line is dropped until a
 * folder is set, then stamped with the time, masked and appended, after the file has been moved
 * aside if it had grown too large. The log's state belongs to the process, so the fixture resets
 * it around each test. The last test covers the separate helper that decides whether a repeated
 * failure is worth telling again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"
#include "util/app_log.hpp"
#include "util/failure_streaks.hpp"

using namespace tovrand;

struct MaskCase {
  const char* in;
  const char* out;
};

class Masking : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Masking, MasksOnlyRealAddresses) { EXPECT_EQ(mask_email_addresses(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Table, Masking,
    ::testing::Values(MaskCase{"sent to alice@example.com today", "sent to a***@example.com today"},
                      MaskCase{"user@localhost stays", "user@localhost stays"},
                      MaskCase{"@example.com has no local part", "@example.com has no local part"},
                      MaskCase{"a @example.com", "a @example.com"},
                      MaskCase{"\xc3\xa9@example.com", "\xc3\xa9@example.com"},
                      MaskCase{"first.middle+tag@mail.example.org", "f***@mail.example.org"},
                      MaskCase{"write to bob@example.com.", "write to b***@example.com."},
                      MaskCase{"x-@a-b.c-", "x***@a-b.c-"},
                      MaskCase{"a@b.com@c.org", "a***@b.com@c.org"},
                      MaskCase{"two: a@b.co and c@d.io", "two: a***@b.co and c***@d.io"},
                      MaskCase{"", ""}));

class AppLog : public ::testing::Test {
 protected:
  void SetUp() override { reset_app_log_for_tests(); }
  // Runs before dir is destroyed, so the log no longer points into this test's folder when the
  // next test starts.
  void TearDown() override { reset_app_log_for_tests(); }
  test::TempDir dir;
};

TEST_F(AppLog, LinesBeforeInitAreDropped) {
  write_app_log("early line");
  init_app_log_at(dir.path());
  write_app_log("[tovrand:app] stage=startup version=runtime");
  auto text = test::read_text(dir / "logs/tovrand.log");
  EXPECT_EQ(text.find("early line"), std::string::npos);
  // "<ms> <text>\n"
  auto space = text.find(' ');
  ASSERT_NE(space, std::string::npos);
  // The bound tells milliseconds from seconds: a current time in seconds has ten digits and would
  // fail.
  EXPECT_GT(std::stoll(text.substr(0, space)), 1'600'000'000'000LL);
  EXPECT_EQ(text.substr(space + 1), "[tovrand:app] stage=startup version=runtime\n");
}

TEST_F(AppLog, TheLogFolderAndFileAreOwnerOnly) {
  // Under this umask default modes would come out as 0755 and 0644, so owner-only modes must come
  // from the log itself. The old umask is restored before the first assertion can leave the test.
  mode_t old = ::umask(022);
  init_app_log_at(dir / "data");
  write_app_log("line");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "data/logs/tovrand.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AppLog, RotatesOnlyAboveTheLimit) {
  init_app_log_at(dir.path());
  auto log = dir / "logs/tovrand.log";
  auto older = dir / "logs/tovrand.log.1";
  {
    // The stream creates no folders, so this relies on init having made logs.
    std::ofstream f(log, std::ios::binary);
    f << std::string(kAppLogRotateBytes, 'x');
  }
  write_app_log("at the limit");  // exactly 5,242,880 bytes: no rotation
  EXPECT_FALSE(std::filesystem::exists(older));
  // The size is checked before writing, so the line that crosses the limit still goes into the old
  // file.
  EXPECT_GT(std::filesystem::file_size(log), kAppLogRotateBytes);
  write_app_log("over the limit");  // now larger: moved aside first
  ASSERT_TRUE(std::filesystem::exists(older));
  auto fresh = test::read_text(log);
  EXPECT_NE(fresh.find("over the limit"), std::string::npos);
  EXPECT_EQ(fresh.find("at the limit"), std::string::npos);
}

TEST_F(AppLog, MasksAddressesInTheFile) {
  init_app_log_at(dir.path());
  write_app_log("[tovrand:accounts] stage=x email=carol@example.net");
  EXPECT_NE(test::read_text(dir / "logs/tovrand.log").find("email=c***@example.net\n"), std::string::npos);
}

TEST_F(AppLog, StageWritersFillTheirTemplates) {
  init_app_log_at(dir.path());
  // The IMAP line carries an account id and the Gmail line does not; both pass through the
  // masking.
  log_imap_stage("mail.new", "acc-1", "dan@example.com", "uid=4");
  log_gmail_stage("poll", "erin@example.com", "count=2");
  auto text = test::read_text(dir / "logs/tovrand.log");
  EXPECT_NE(text.find("[tovrand:imap] stage=mail.new account_id=acc-1 email=d***@example.com uid=4"), std::string::npos);
  EXPECT_NE(text.find("[tovrand:gmail] stage=poll email=e***@example.com count=2"), std::string::npos);
}

// Unattended writers tell a failure once per streak: per key, again under another error,
// and again after a success ended the streak.
TEST(FailureStreaksTest, TellsEachStreakOncePerKey) {
  FailureStreaks s;
  const Status ok{};
  const Status full = fail("cannot write a: No space left on device");
  const Status denied = fail("cannot write a: Permission denied");
  struct Step {
    const char* key;
    const Status* outcome;
    bool told;
  };
  // Key a is told on its first failure, when the error text changes, and after the success in
  // between. The last step shows that a's success did not end b's streak.
  const Step steps[] = {
      {"a", &full, true},    {"a", &full, false}, {"b", &full, true},   {"a", &denied, true},
      {"a", &denied, false}, {"a", &ok, false},   {"a", &denied, true}, {"b", &full, false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(s.first_of_streak(steps[i].key, *steps[i].outcome), steps[i].told) << "step " << i;
  // A reset forgets the open streaks, so the failure of b that was just silent is told again.
  s.reset();
  EXPECT_TRUE(s.first_of_streak("b", full));
}
