// The reply ledger: its rules (one reply per sender, 50 per UTC day, 5,000 remembered
// senders), its file (pretty JSON, strict reading, fail-closed handling of a file it cannot
// trust or cannot save) and its lock (two reservations never both pass).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "send/send.hpp"
#include "support/accounts_test_support.hpp"
#include "support/fake_google.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"

using namespace tovrand;
using namespace tovrand::send;

namespace {

// Exercises the limits on automatic replies at three levels. The rule tests check, record and
// release replies on an in-memory state, with the time passed in. The file test turns that state
// into text and back. The remaining tests run the coroutines that reserve, give back or forget a
// reply, mostly against a ledger file in a temporary folder, then read that file back or count log
// lines. In memory, checking and recording are separate steps, while a reservation does both and
// must also save before it lets the send through.
constexpr std::uint64_t kDay = 86'400;
// Integer division drops the time of day: 1,700,000,000 / 86,400 gives day 19,675, which starts at
// 1,699,920,000, and half a day more gives 1,699,963,200.
constexpr std::uint64_t kNoon = 1'700'000'000 / kDay * kDay + kDay / 2;  // 2023-11-14 12:00 UTC
const std::string kDedupe = "auto_reply_dedupe: Auto-reply already sent to this sender; refusing to send a duplicate.";
const std::string kCap = "auto_reply_cap: Auto-reply daily cap (50) reached for this account; try again tomorrow.";

// The state is filled through record_auto_reply and then edited by hand, so both refusals can
// apply to the same sender at once and the order of the checks shows.
TEST(LedgerRules, DuplicatesIgnoreAsciiCaseOnlyAndComeBeforeTheCap) {
  AutoReplyState s;
  record_auto_reply(s, "acc", "a@b.c", kNoon);
  EXPECT_EQ(check_auto_reply_allowed(s, "acc", "A@B.C", kNoon), kDedupe);
  EXPECT_EQ(check_auto_reply_allowed(s, "acc", "a@b.c", kNoon + 400 * kDay), kDedupe);  // no expiry
  EXPECT_EQ(check_auto_reply_allowed(s, "other", "a@b.c", kNoon), std::nullopt);         // per account
  record_auto_reply(s, "acc", "\xc3\xa9@b.c", kNoon);                                       // é
  // The two letters differ in their second UTF-8 byte, a9 against 89. Folding beyond ASCII would
  // make them one sender and refuse this reply.
  EXPECT_EQ(check_auto_reply_allowed(s, "acc", "\xc3\x89@b.c", kNoon), std::nullopt);      // É is another address
  EXPECT_EQ(s.accounts["acc"].replied_senders.count("a@b.c"), 1u);
  // The records above were made at kNoon, so the stored day matches and 50 counts as a full day. A
  // known sender still gets the duplicate message, and only a new one sees the cap.
  s.accounts["acc"].daily_count = 50;
  EXPECT_EQ(check_auto_reply_allowed(s, "acc", "a@b.c", kNoon), kDedupe);
  EXPECT_EQ(check_auto_reply_allowed(s, "acc", "new@b.c", kNoon), kCap);
}

TEST(LedgerRules, FiftyADayThenANewUtcDayStartsAtOne) {
  AutoReplyState s;
  for (int i = 0; i < 50; ++i) {
    std::string a = "s" + std::to_string(i) + "@x.y";
    ASSERT_EQ(check_auto_reply_allowed(s, "acc", a, kNoon), std::nullopt) << i;
    record_auto_reply(s, "acc", a, kNoon);
  }
  EXPECT_EQ(check_auto_reply_allowed(s, "acc", "s50@x.y", kNoon), kCap);
  // Rounds down to the start of the day and adds one day: 1,699,963,200 - 43,200 + 86,400 =
  // 1,700,006,400. One second earlier the cap still holds.
  const std::uint64_t midnight = kNoon - kNoon % kDay + kDay;
  EXPECT_EQ(check_auto_reply_allowed(s, "acc", "s50@x.y", midnight - 1), kCap);
  EXPECT_EQ(check_auto_reply_allowed(s, "acc", "s50@x.y", midnight), std::nullopt);
  record_auto_reply(s, "acc", "s50@x.y", midnight);
  EXPECT_EQ(s.accounts["acc"].daily_date, "2023-11-15");
  EXPECT_EQ(s.accounts["acc"].daily_count, 1u);
  // A reply reserved before midnight and given back after it lowers the new day's count.
  release_auto_reply(s, "acc", "s49@x.y");
  // s49 was recorded on the 14th, but release takes no time and lowers whatever count is stored.
  // The 1 that s50 added on the 15th therefore drops to 0.
  EXPECT_EQ(s.accounts["acc"].daily_count, 0u);
  // The count is already 0, so an unsigned subtraction without a floor would wrap to a huge number
  // and block the day. The sender is removed all the same.
  release_auto_reply(s, "acc", "s48@x.y");
  EXPECT_EQ(s.accounts["acc"].daily_count, 0u);  // never below 0
  EXPECT_FALSE(s.accounts["acc"].replied_senders.contains("s48@x.y"));
  // Releasing for an unknown account must not create an empty record as a side effect.
  release_auto_reply(s, "missing", "s1@x.y");
  EXPECT_FALSE(s.accounts.contains("missing"));

  // The stored day is already the 15th, so recording at midnight adds to the count instead of
  // restarting it at 1. The count stays at its maximum, since wrapping to 0 would reopen a full
  // day.
  s.accounts["acc"].daily_count = UINT32_MAX;
  record_auto_reply(s, "acc", "sat@x.y", midnight);
  EXPECT_EQ(s.accounts["acc"].daily_count, UINT32_MAX);
}

TEST(LedgerRules, The5001stSenderPushesOutTheOldest) {
  AutoReplyState s;
  auto& rec = s.accounts["acc"];
  // Fills the map directly so the daily count is not touched. The value is the reply time, so s0
  // with 1000 is the oldest and s4999 with 5999 the latest before the new record.
  for (std::uint64_t i = 0; i < 5000; ++i) rec.replied_senders["s" + std::to_string(i) + "@x.y"] = 1000 + i;
  record_auto_reply(s, "acc", "newest@x.y", 1'000'000);
  EXPECT_EQ(rec.replied_senders.size(), 5000u);
  EXPECT_FALSE(rec.replied_senders.contains("s0@x.y"));
  EXPECT_TRUE(rec.replied_senders.contains("s1@x.y"));
  EXPECT_TRUE(rec.replied_senders.contains("newest@x.y"));
  // The price of the limit is that a sender who was pushed out is unknown again and may get a
  // second reply.
  EXPECT_EQ(check_auto_reply_allowed(s, "acc", "s0@x.y", 1'000'000), std::nullopt);
}

// Pins the exact text, including two-space indentation and no final line break, then what the
// reader accepts beyond that text and what it refuses.
TEST(LedgerFile, ReadsStrictlyAndWritesPrettyJson) {
  AutoReplyState s;
  record_auto_reply(s, "acc", "a@b.c", 1'700'000'000);
  EXPECT_EQ(serialize_auto_reply_state(s),
            "{\n  \"version\": 1,\n  \"accounts\": {\n    \"acc\": {\n      \"daily_date\": \"2023-11-14\",\n"
            "      \"daily_count\": 1,\n      \"replied_senders\": {\n        \"a@b.c\": 1700000000\n      }\n"
            "    }\n  }\n}");
  EXPECT_EQ(serialize_auto_reply_state(AutoReplyState{}), "{\n  \"version\": 1,\n  \"accounts\": {}\n}");

  auto back = deserialize_auto_reply_state(serialize_auto_reply_state(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // Structures may also come as arrays in field order: version then accounts, and within an
  // account the day, the count and the senders.
  auto arrays = deserialize_auto_reply_state(R"([1, {"acc": ["2023-11-14", 1, {"a@b.c": 1700000000}]}])");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(*arrays, s);
  // Unknown keys are skipped, key order does not matter, and missing account fields take their
  // defaults.
  auto loose = deserialize_auto_reply_state(R"({"accounts": {"x": {"extra": true}}, "version": 1, "note": 1})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->accounts.at("x"), AccountAutoReplyState{});
  // A new state is written with version 1, but a text without a version reads as 0, so the two can
  // be told apart when the version is checked.
  EXPECT_EQ(deserialize_auto_reply_state("{}")->version, 0u);

  // These cover a repeated key, negative and fractional numbers, a count one above the 32-bit
  // maximum of 4,294,967,295, a negative reply time, a number where text belongs, and characters
  // after the JSON value.
  for (const char* bad : {R"({"version": 1, "version": 1})", R"({"version": -1})", R"({"version": 1.5})",
                          R"({"version": 1, "accounts": {"x": {"daily_count": 4294967296}}})",
                          R"({"version": 1, "accounts": {"x": {"replied_senders": {"a": -3}}}})",
                          R"({"version": 1, "accounts": {"x": {"daily_date": 5}}})", R"({"version": 1} x)", "[]x"})
    EXPECT_FALSE(deserialize_auto_reply_state(bad)) << bad;
}

// The file steps through the lock, as the command runs them.
class LedgerStore : public ::testing::Test {
 protected:
  // The log is reset before it is pointed at this test's folder, so line counts start from
  // nothing. TearDown resets it again before the folder member is destroyed.
  void SetUp() override {
    reset_app_log_for_tests();
    init_app_log_at(data.path());
    set_clock(clock);
  }
  void TearDown() override {
    set_clock(nullptr);
    reset_app_log_for_tests();
  }
  std::filesystem::path file() const { return data.path() / "auto_reply_state.json"; }
  // Runs the coroutine to its end on the test thread. The time is fixed at kNoon, so the day that
  // the cap counts does not depend on the manual clock.
  Status reserve(const std::string& account, const std::string& to) {
    return test::block_on(reserve_auto_reply(account, to, kNoon));
  }
  // Directory order is unspecified, so a caller should check how many copies there are before it
  // picks one by index.
  std::vector<std::filesystem::path> set_aside() const {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::directory_iterator(data.path()))
      if (e.path().filename().string().starts_with("auto_reply_state.json.bad-")) out.push_back(e.path());
    return out;
  }
  test::ScopedAppDataDir data;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'765'000'000'000);
};

// Reserves with capitals and looks the sender up in lower case, which shows that the folded
// address is what reaches the file. After the give-back the same sender can be reserved again.
TEST_F(LedgerStore, ReservationSavesAndGiveBackRemovesIt) {
  ASSERT_TRUE(reserve("acc", "Pitch@Sender.example"));
  auto loaded = load_auto_reply_state(file());
  ASSERT_FALSE(loaded.unreadable);
  EXPECT_EQ(loaded.state.accounts["acc"].daily_count, 1u);
  EXPECT_TRUE(loaded.state.accounts["acc"].replied_senders.contains("pitch@sender.example"));
  EXPECT_EQ(reserve("acc", "pitch@sender.example").error(), kDedupe);

  test::block_on(give_back_auto_reply("acc", "pitch@sender.example"));
  loaded = load_auto_reply_state(file());
  EXPECT_EQ(loaded.state.accounts["acc"].daily_count, 0u);
  EXPECT_TRUE(loaded.state.accounts["acc"].replied_senders.empty());
  EXPECT_TRUE(reserve("acc", "pitch@sender.example"));
}

// A file that is not JSON or names an unknown version is left as it is and every send is
// refused until it reads again: starting afresh would forget who was answered.
TEST_F(LedgerStore, AFileWithNothingToTrustRefusesUntilItReadsAgain) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "stage=load_parse_failed"},
      {R"({"version": 2, "accounts": {}})", "stage=load_version_mismatch found=2 expected=1"},
  };
  for (const auto& [text, line] : cases) {
    test::write_text(file(), text);
    EXPECT_EQ(reserve("acc", "a@b.c").error(), kLedgerUnavailable) << text;
    // The second attempt must fail in the same way and log its own line, hence the 2 below. The
    // first refusal neither repairs the file nor moves it away.
    EXPECT_EQ(reserve("acc", "a@b.c").error(), kLedgerUnavailable) << text;
    EXPECT_EQ(test::count_log_lines(data.path(), line), 2u) << text;
    EXPECT_EQ(test::read_text(file()), text);
    EXPECT_TRUE(set_aside().empty());
  }
  // No reset is needed between the refusal and this success, so the file is read afresh for the
  // reservation and a failure is not remembered.
  test::write_text(file(), serialize_auto_reply_state(AutoReplyState{}));
  EXPECT_TRUE(reserve("acc", "a@b.c"));
}

// A file the strict reader refuses but that still parses keeps every sender that can be
// read; the original is copied aside for the user.
TEST_F(LedgerStore, WhatCanStillBeReadIsKept) {
  struct Case {
    std::string text, line;
    std::uint32_t count;  // the day's count read back
  };
  // The stored day has to be the day of the reservation. Otherwise the count would restart at 1
  // and the values read from the damaged file would not show.
  const std::string today = utc_day(kNoon);
  // The first case reads 3 and the reservation makes it 4. In the second, -1 cannot be read, so
  // the day counts as full at 50 and the reservation adds nothing. The third has no version and no
  // accounts, so the ledger starts over and ends at 1; version 0 is not refused the way version 2
  // is.
  const std::vector<Case> cases = {
      {"{\"version\": 1, \"accounts\": {\"acc\": {\"daily_date\": \"" + today +
           "\", \"daily_count\": 3, \"replied_senders\": {\"a@b.c\": 5, \"\xff@b.c\": 6}}}}",
       "stage=load_read_failed", 4},
      {"{\"version\": 1, \"accounts\": {\"acc\": {\"daily_date\": \"" + today +
           "\", \"daily_count\": -1, \"replied_senders\": {\"a@b.c\": \"soon\", \"c@d.e\": 7}}}}",
       "stage=load_parse_failed", kAutoReplyDailyCap},
      {"{}", "stage=load_version_mismatch found=0 expected=1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_text(file(), c.text);
    auto first = reserve("acc", "new@sender.example");
    if (c.count >= kAutoReplyDailyCap) {
      EXPECT_NE(first.error().find("auto_reply_cap"), std::string::npos);  // the unreadable count counts as full
    } else {
      EXPECT_TRUE(first) << first.error();
    }
    // The log grows across the cases, but each case has its own stage text, so 1 means this case
    // logged it once.
    EXPECT_EQ(test::count_log_lines(data.path(), c.line), 1u);
    auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_text(aside[0]), c.text);
    auto loaded = load_auto_reply_state(file());
    ASSERT_FALSE(loaded.unreadable);
    EXPECT_EQ(loaded.state.accounts["acc"].daily_count, c.count);
    if (c.text != "{}") {
      EXPECT_EQ(reserve("acc", "a@b.c").error(), kDedupe);
    }
    // Removes the copy and the ledger so that the next case starts empty and again finds exactly
    // one copy.
    std::filesystem::remove(aside[0]);
    std::filesystem::remove(file());
    clock->advance(std::chrono::milliseconds(5));
  }
}

// Neither operation can know what a version 7 file holds, so both must leave its bytes alone and
// make no copy.
TEST_F(LedgerStore, GiveBackAndRemovalLeaveAnUntrustedFileAlone) {
  test::write_text(file(), R"({"version": 7})");
  test::block_on(give_back_auto_reply("acc", "a@b.c"));
  test::block_on(forget_auto_reply_account(AppHandle{}, "acc"));
  EXPECT_EQ(test::read_text(file()), R"({"version": 7})");
  EXPECT_TRUE(set_aside().empty());
}

// Reserving must not let a send through unless the record reached the disk. The inner block makes
// the folder writable again for the second half.
TEST_F(LedgerStore, AFailedSaveRefusesTheSend) {
  {
    test::Unwritable frozen(data.path());  // the log folder inside it still takes lines
    if (!frozen.active()) GTEST_SKIP() << "no way to make a folder unwritable here";
    EXPECT_EQ(reserve("acc", "a@b.c").error(), kLedgerUnavailable);
  }
  EXPECT_EQ(test::count_log_lines(data.path(), "[tovrand:auto_reply] stage=save_write_failed"), 1u);
  EXPECT_FALSE(std::filesystem::exists(file()));

  // An account removal whose record cannot be written away says so.
  ASSERT_TRUE(reserve("acc", "a@b.c"));
  // This time only the file is frozen, so the ledger can be read but not replaced. It is released
  // before the last check, which finds the account still recorded.
  test::Unwritable frozen(file());
  auto forgot = test::block_on(forget_auto_reply_account(AppHandle{}, "acc"));
  ASSERT_FALSE(forgot);
  EXPECT_TRUE(forgot.error().starts_with("Could not save auto_reply_state.json: ")) << forgot.error();
  frozen.release();
  EXPECT_TRUE(load_auto_reply_state(file()).state.accounts.contains("acc"));
}

TEST_F(LedgerStore, RemovalRewritesOnlyWhenTheAccountHadARecord) {
  ASSERT_TRUE(reserve("keep", "a@b.c"));
  // Compares the identity of the file, not its text, because rewriting the same content would
  // leave the text equal and go unnoticed.
  const auto before = test::file_identity(file());
  test::block_on(forget_auto_reply_account(AppHandle{}, "never-replied"));
  EXPECT_EQ(test::file_identity(file()), before);
  ASSERT_TRUE(reserve("gone", "a@b.c"));
  test::block_on(forget_auto_reply_account(AppHandle{}, "gone"));
  auto loaded = load_auto_reply_state(file());
  EXPECT_FALSE(loaded.state.accounts.contains("gone"));
  EXPECT_TRUE(loaded.state.accounts.contains("keep"));
}

// Starts both reservations on the shared runtime before waiting for either. If checking and saving
// were not one locked step, both could read the ledger before the other had saved.
TEST_F(LedgerStore, TwoConcurrentReservationsForOneSenderLetOneThrough) {
  for (int round = 0; round < 20; ++round) {
    // Each round needs a new address because earlier winners stay recorded. Twenty rounds also
    // stay below the cap of 50, so a loser can only be refused as a duplicate.
    const std::string to = "racer" + std::to_string(round) + "@x.y";
    auto a = asio::co_spawn(runtime(), reserve_auto_reply("acc", to, kNoon), asio::use_future);
    auto b = asio::co_spawn(runtime(), reserve_auto_reply("acc", to, kNoon), asio::use_future);
    Status ra = a.get(), rb = b.get();
    EXPECT_NE(ra.has_value(), rb.has_value()) << round;
    EXPECT_EQ((ra ? rb : ra).error(), kDedupe);
  }
  // One winner in each of 20 rounds gives 20, so the losers added nothing.
  EXPECT_EQ(load_auto_reply_state(file()).state.accounts["acc"].daily_count, 20u);
}

// Stands outside the fixture because the fixture supplies a data folder. Here the override is
// cleared and both environment variables are removed, leaving nothing to derive a folder from.
TEST(LedgerNoDataFolder, RefusesWhenTheAppDataFolderCannotBeResolved) {
  set_app_data_dir_override(std::nullopt);
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The values are copied first, since changing the environment may invalidate what getenv
  // returned. They are put back before the assertions, because a failing ASSERT leaves the test at
  // once.
  std::string saved_home = home ? home : "", saved_xdg = xdg ? xdg : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  auto r = test::block_on(reserve_auto_reply("acc", "a@b.c", kNoon));
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  if (xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kLedgerUnavailable);
}

}  // namespace
