// Briefing bodies, checkpoints, schedules and the tray's briefing statuses, through the
// commands as the page calls them; files compared byte for byte.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/tray.hpp"
#include "briefings/bodies/bodies.hpp"
#include "briefings/checkpoints/checkpoints.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable.hpp"
#include "support/accounts_test_support.hpp"
#include "util/clock.hpp"

using namespace tovrand;
namespace fs = std::filesystem;

namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Builds the checkpoint argument with its required members; tests add occurrenceKey themselves.
// The five counts all differ, so a swapped pair would show when the stored line is compared.
Json checkpoint(std::string_view id, std::string_view schedule, std::int64_t at) {
  return Json{{"id", id},          {"scheduleId", schedule}, {"generatedAt", at}, {"periodStart", 0},
              {"periodEnd", at},   {"counts", {{"newActions", 1}, {"outstandingActions", 2}, {"fyi", 3}, {"filtered", 4}, {"blocked", 5}}},
              {"schemaVersion", 1}};
}

// All item texts of a menu, submenus flattened, one per line ("id|text").
std::string menu_text(const Menu& m) {
  std::string out;
  // The lambda calls itself for submenus, which needs a named std::function. A parent's line comes
  // before those of its children.
  std::function<void(const std::vector<MenuItem>&)> walk = [&](const std::vector<MenuItem>& items) {
    for (auto& i : items) {
      out += i.id + "|" + i.text + "\n";
      walk(i.items);
    }
  };
  walk(m.items);
  return out;
}

}  // namespace

// ---- Bodies ---------------------------------------------------------------------------------

TEST(BriefingBodies, LimitsTrimAndLastContent) {
  test::HeadlessApp app;
  // 20,001 characters are 60,003 bytes. Getting 20,000 whole characters back shows that the text
  // limit counts characters and never splits one.
  std::string three = repeat("\u20ac", 20'001);  // three bytes each
  // The blocks are one byte over their limit. Unlike the text they are not cut but dropped whole
  // and read back as null, and the call still succeeds.
  ASSERT_TRUE(app.call("record_briefing_body", {{"id", "a"}, {"ts", 1}, {"text", three}, {"blocks", std::string(200'001, 'b')}}).ok);
  auto a = app.call("get_briefing_body", {{"id", "a"}}).value;
  EXPECT_EQ(a["text"].get<std::string>(), repeat("\u20ac", 20'000));
  EXPECT_TRUE(a["blocks"].is_null());
  // Exactly 200,000 bytes of blocks are kept. Recording the same id again replaces its content,
  // and the check further down shows that it keeps its old place in the file.
  ASSERT_TRUE(app.call("record_briefing_body", {{"id", "a"}, {"ts", 2}, {"text", "second"}, {"blocks", std::string(200'000, 'b')}}).ok);
  a = app.call("get_briefing_body", {{"id", "a"}}).value;
  EXPECT_EQ(a["text"], "second");
  EXPECT_EQ(a["blocks"].get<std::string>().size(), 200'000u);
  // An unknown id is an answer of null, not an error.
  EXPECT_TRUE(app.call("get_briefing_body", {{"id", "nope"}}).value.is_null());

  // These calls skip the command layer but write the same file that the commands read. With "a"
  // they make 1,001 distinct ids, one more than the file keeps.
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(briefing_bodies::record_briefing_body(fmt::format("id{}", i), i, "t", std::nullopt));
  // "a" was first in the file: the 1,001st distinct id pushes it out.
  EXPECT_TRUE(app.call("get_briefing_body", {{"id", "a"}}).value.is_null());
  // Just one id had to go, so the next oldest is still there.
  EXPECT_FALSE(app.call("get_briefing_body", {{"id", "id0"}}).value.is_null());
  auto text = test::read_text(app.data_dir() / "briefing_bodies.jsonl");
  // One line per kept id: the earlier versions of "a" have left nothing behind either.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
  // Missing blocks are written as an explicit null, and the member order is part of the file's
  // form.
  EXPECT_EQ(text.substr(0, text.find('\n')), R"({"id":"id0","ts":0,"text":"t","blocks":null,"schemaVersion":1})");
}

TEST(BriefingBodies, LinesReadByTheBodyRules) {
  struct Case {
    std::string line;
    bool readable;
  };
  // Readable lines may have their members in any order, leave out blocks, carry unknown members,
  // hold another schemaVersion or be an array in member order. Refused are a ts that is a string
  // or a fraction, a repeated member, an escape JSON does not know, text after the object, a
  // missing schemaVersion and an empty line. The strings are raw, so the backslashes reach the
  // parser as they stand.
  const std::vector<Case> cases = {
      {R"({"id":"x","ts":1,"text":"t","blocks":null,"schemaVersion":1})", true},
      {R"({"schemaVersion":3,"text":"t\u00e9\ud83d\ude00","id":"x","ts":-1})", true},
      {R"({"id":"x","ts":1,"text":"t","schemaVersion":1,"extra":{"a":[1]}})", true},
      {R"(["x",1,"t",null,1])", true},
      {R"({"id":"x","ts":"1","text":"t","schemaVersion":1})", false},
      {R"({"id":"x","ts":1,"text":"t","schemaVersion":1,"id":"y"})", false},
      {R"({"id":"x","ts":1.5,"text":"t","schemaVersion":1})", false},
      {R"({"id":"x","ts":1,"text":"t\x01","schemaVersion":1})", false},
      {R"({"id":"x","ts":1,"text":"t","schemaVersion":1} x)", false},
      {R"({"id":"x","ts":1,"text":"t"})", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(bool(briefing_bodies::deserialize_briefing_body(c.line)), c.readable) << c.line;
  auto b = briefing_bodies::deserialize_briefing_body(cases[1].line);
  EXPECT_EQ(b->text, "t\u00e9\U0001F600");
}

// ---- Checkpoints ----------------------------------------------------------------------------

TEST(BriefingCheckpoints, LocalDays) {
  using briefing_checkpoints::format_local_day;
  // The arguments are milliseconds since 1970 in UTC and the local offset in minutes, positive to
  // the east.
  EXPECT_EQ(format_local_day(0, 0), "1970-01-01");
  EXPECT_EQ(format_local_day(0, 60), "1970-01-01");
  // Midnight less 60 minutes is 23:00 on the day before.
  EXPECT_EQ(format_local_day(0, -60), "1969-12-31");
  // Days have to be rounded down. Division that cuts toward zero would put -1 ms on 1970-01-01.
  EXPECT_EQ(format_local_day(-1, 0), "1969-12-31");
  // 23:30 UTC plus 60 minutes is 00:30 on the next day.
  EXPECT_EQ(format_local_day(23 * 3'600'000LL + 30 * 60'000, 60), "1970-01-02");
  // Years past 9999 simply take a fifth digit.
  EXPECT_EQ(format_local_day(253'402'300'800'000LL, 0), "10000-01-01");
  // A negative year is padded to four characters with the sign counted, so year -5 is written
  // -005.
  EXPECT_EQ(format_local_day(-62'324'985'600'000LL, 0), "-005-01-01");
  EXPECT_EQ(format_local_day(1'772'582'400'000LL, 0), "2026-03-04");
  // Extremes do not overflow.
  EXPECT_FALSE(format_local_day(INT64_MAX, 1'000'000).empty());
  EXPECT_FALSE(format_local_day(INT64_MIN, -1'000'000).empty());
}

TEST(BriefingCheckpoints, CommandsOverTheFile) {
  test::HeadlessApp app;
  auto file = app.data_dir() / "briefing_checkpoints.jsonl";
  // With no file yet, the reads answer null and a summary change answers false. None of them may
  // create the file, as the last check here shows.
  EXPECT_TRUE(app.call("latest_briefing_checkpoint", {{"scheduleId", "s"}}).value.is_null());
  EXPECT_TRUE(app.call("earliest_briefing_checkpoint_ms", Json::object()).value.is_null());
  EXPECT_EQ(app.call("set_briefing_checkpoint_summary", {{"id", "x"}, {"summary", "y"}}).value, false);
  EXPECT_FALSE(fs::exists(file));

  // Day 5 counted from 1970-01-01 is 1970-01-06, the date that the day queries below expect.
  const std::int64_t day = 86'400'000;
  ASSERT_TRUE(app.call("record_briefing_checkpoint", {{"checkpoint", checkpoint("c1", "s", 5 * day)}}).ok);
  auto with_key = checkpoint("c2", "s", 5 * day);
  with_key["occurrenceKey"] = "2026-01-02T07:00";
  ASSERT_TRUE(app.call("record_briefing_checkpoint", {{"checkpoint", with_key}}).ok);
  // One millisecond before day 6: still 1970-01-06 in UTC, but already the 7th at an offset of 60
  // minutes.
  auto other = checkpoint("c3", "t", 6 * day - 1);
  other["occurrenceKey"] = "2026-01-02T08:00";
  ASSERT_TRUE(app.call("record_briefing_checkpoint", {{"checkpoint", other}}).ok);
  // Recording c1 a second time appends another line instead of replacing the first. The file now
  // has four lines, three of them for schedule s.
  ASSERT_TRUE(app.call("record_briefing_checkpoint", {{"checkpoint", checkpoint("c1", "s", 7 * day)}}).ok);

  // 432,000,000 is 5 x 86,400,000. The two id lists are written even when empty, while an absent
  // occurrenceKey or summary is left out of the line.
  EXPECT_EQ(test::read_text(file).substr(0, test::read_text(file).find('\n')),
            R"({"id":"c1","scheduleId":"s","generatedAt":432000000,"periodStart":0,"periodEnd":432000000,)"
            R"("counts":{"newActions":1,"outstandingActions":2,"fyi":3,"filtered":4,"blocked":5},)"
            R"("newRecordIds":[],"carriedOverActionIds":[],"schemaVersion":1})");
  EXPECT_EQ(app.call("latest_briefing_checkpoint", {{"scheduleId", "s"}}).value["generatedAt"], 7 * day);
  // The newest checkpoint, c1 on day 7, has no key and is passed over. The key comes from c3, so
  // schedules other than s count too.
  EXPECT_EQ(app.call("latest_briefing_checkpoint_occurrence_key", Json::object()).value, "2026-01-02T08:00");
  EXPECT_EQ(app.call("earliest_briefing_checkpoint_ms", Json::object()).value, 5 * day);
  auto listed = app.call("list_briefing_checkpoints", {{"scheduleId", "s"}}).value;
  // Newest first: c1 of day 7, then the two of day 5.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1]["id"], "c1");  // equal times keep file order
  EXPECT_EQ(listed[2]["id"], "c2");
  // A limit of 0 means no entries, not no limit.
  EXPECT_EQ(app.call("list_briefing_checkpoints", {{"scheduleId", "s"}, {"limit", 0}}).value.size(), 0u);
  // The end is exclusive: c1 lies exactly on 7 * day and would otherwise add 1970-01-08. The other
  // three checkpoints share one day, which is listed once.
  EXPECT_EQ(app.call("briefing_run_days", {{"startMs", 5 * day}, {"endMs", 7 * day}, {"tzOffsetMinutes", 0}}).value,
            (Json{"1970-01-06"}));
  // The offset moves c3 from 23:59:59.999 on the 6th to 00:59:59.999 on the 7th, which adds a
  // second day.
  EXPECT_EQ(app.call("briefing_run_days", {{"startMs", 5 * day}, {"endMs", 7 * day}, {"tzOffsetMinutes", 60}}).value,
            (Json{"1970-01-06", "1970-01-07"}));
  // Both day 5 checkpoints and c3, across two schedules.
  EXPECT_EQ(app.call("briefing_checkpoints_on_day", {{"day", "1970-01-06"}, {"tzOffsetMinutes", 0}}).value.size(), 3u);
  // A day without its padding zeros matches nothing, and that is an empty list rather than an
  // error.
  EXPECT_EQ(app.call("briefing_checkpoints_on_day", {{"day", "1970-1-6"}, {"tzOffsetMinutes", 0}}).value.size(), 0u);

  // Only the first line of a repeated id changes.
  ASSERT_EQ(app.call("set_briefing_checkpoint_summary", {{"id", "c1"}, {"summary", ""}}).value, true);
  auto text = test::read_text(file);
  // The member is 12 characters long and the closing brace makes 13, so it ends the first line. An
  // empty summary is stored as a value, not treated as absent.
  EXPECT_EQ(text.find(R"("summary":"")"), text.find('\n') - 13);
  // The line was changed in place: there are still four.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);

  // Arguments that cannot be read are refused before the body runs.
  auto bad = checkpoint("c9", "s", 1);
  // The counts take no negative number, so the whole checkpoint is refused.
  bad["counts"]["fyi"] = -1;
  EXPECT_FALSE(app.call("record_briefing_checkpoint", {{"checkpoint", bad}}).ok);
  // Null is refused here although an empty string was accepted above.
  EXPECT_FALSE(app.call("set_briefing_checkpoint_summary", {{"id", "c1"}, {"summary", nullptr}}).ok);
}

TEST(BriefingCheckpoints, KeptToTheNewestTwoThousandPast2200Lines) {
  test::HeadlessApp app;
  auto file = app.data_dir() / "briefing_checkpoints.jsonl";
  // Builds 2,199 lines: this unreadable one, 2,197 checkpoints from c1 to c2197, and one with a
  // byte that is not valid UTF-8. Unreadable lines count toward the 2,200 that start a compaction
  // but not toward the 2,000 that are kept.
  std::string text = "not json\n";
  for (int i = 1; i < 2198; ++i) text += dump_json(checkpoint(fmt::format("c{}", i), "s", i)) + "\n";
  text += "bad\xff\n";  // the 2,199th line: skipped, never ends the reading
  test::write_text(file, text);
  ASSERT_TRUE(app.call("record_briefing_checkpoint", {{"checkpoint", checkpoint("c2199", "s", 2199)}}).ok);
  auto kept = test::read_text(file);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2200);  // 2,200 lines: left alone
  // Nothing already in the file was touched, unreadable lines included.
  EXPECT_EQ(kept.substr(0, text.size()), text);
  // This append makes 2,201 lines, the first count past the limit.
  ASSERT_TRUE(app.call("record_briefing_checkpoint", {{"checkpoint", checkpoint("c2200", "s", 2200)}}).ok);
  auto after = test::read_text(file);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2000);
  // 2,197 + 2 is 2,199 readable checkpoints. The oldest 199, c1 to c199, go, so c200 comes first.
  EXPECT_EQ(Json::parse(after.substr(0, after.find('\n')))["id"], "c200");  // 2,199 readable, the newest 2,000 kept
}

// The compaction after an append is housekeeping: when the folder takes no new file the
// append still stands, the rewrite is logged, and the next append tries again.
TEST(BriefingCheckpoints, ACompactionThatCannotRewriteIsLogged) {
  test::HeadlessApp app;
  auto file = app.data_dir() / "briefing_checkpoints.jsonl";
  std::string text;
  // The file starts exactly at the limit, so the very next append calls for a compaction.
  for (int i = 1; i <= 2200; ++i) text += dump_json(checkpoint(fmt::format("c{}", i), "s", i)) + "\n";
  test::write_text(file, text);
  {
    // Held in its own block, so the folder takes new files again before the second append below.
    test::Unwritable frozen(app.data_dir());  // the log folder inside it still takes lines
    if (!frozen.active()) GTEST_SKIP() << "no way to make a folder unwritable here";
    ASSERT_TRUE(app.call("record_briefing_checkpoint", {{"checkpoint", checkpoint("c2201", "s", 2201)}}).ok);
  }
  auto kept = test::read_text(file);
  // The appended line is there and nothing was dropped, although the rewrite failed.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2201);
  EXPECT_EQ(test::count_log_lines(app.data_dir(), "stage=compact_checkpoints status=error"), 1u);
  // Nothing but another append is needed to try again: 2,202 lines come down to 2,000.
  ASSERT_TRUE(app.call("record_briefing_checkpoint", {{"checkpoint", checkpoint("c2202", "s", 2202)}}).ok);
  kept = test::read_text(file);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2000);
}

TEST(BriefingCheckpoints, AnUnreadableFileRejects) {
  test::HeadlessApp app;
  // A folder in the file's place exists but cannot be read. That has to be an error, unlike a
  // missing file, which answers null.
  fs::create_directories(app.data_dir() / "briefing_checkpoints.jsonl");
  EXPECT_FALSE(app.call("latest_briefing_checkpoint", {{"scheduleId", "s"}}).ok);
  EXPECT_FALSE(app.call("briefing_run_days", {{"startMs", 0}, {"endMs", 1}, {"tzOffsetMinutes", 0}}).ok);
}

// ---- Schedules ------------------------------------------------------------------------------

class Schedules : public ::testing::Test {
 protected:
  // The fixed clock makes createdAt, updatedAt and the name of a moved-aside file predictable. The
  // icon made here is the one that tray() reads, so it has to exist before a test looks at the
  // menu.
  void SetUp() override {
    clock = std::make_shared<ManualClock>(1'700'000'000'000);
    set_clock(clock);
    ASSERT_TRUE(create_tray_icon(app.handle(), Menu{}));
  }
  // The clock is set outside this fixture's application, so it has to be taken out again or it
  // would stay for later tests.
  void TearDown() override { set_clock(nullptr); }
  // The hour and minute are plain ints, so a test can also pass values that the command has to
  // refuse.
  Json create(std::string_view id, int hour, int minute, std::string_view label = "Morning") {
    return Json{{"id", id},         {"label", label},  {"hour", hour}, {"minute", minute}, {"enabled", true},
                {"trayStatusEnabled", true}, {"desktopNotificationsEnabled", false}};
  }
  // Reads the icon's menu afresh on each call, so a check sees what the last command left there.
  std::string tray() { return menu_text(app.shell.tray("main")->menu); }
  fs::path file() const { return app.data_dir() / "schedules.json"; }
  std::shared_ptr<ManualClock> clock;
  test::HeadlessApp app;
};

TEST_F(Schedules, CreateWritesThePrettyFileAndShowsInTheTrayAtOnce) {
  EXPECT_EQ(app.call("list_briefing_schedules", Json::object()).value, Json::array());
  auto r = app.call("create_briefing_schedule", create("s1", 7, 30));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["createdAt"], 1'700'000'000'000);
  // Compared byte for byte: two-space indent, fixed member order and no newline at the end. Both
  // times are the fixture's clock.
  EXPECT_EQ(test::read_text(file()), "{\n  \"version\": 1,\n  \"schedules\": [\n    {\n      \"id\": \"s1\",\n      \"label\": \"Morning\",\n"
                           "      \"hour\": 7,\n      \"minute\": 30,\n      \"enabled\": true,\n      \"trayStatusEnabled\": true,\n"
                           "      \"desktopNotificationsEnabled\": false,\n      \"createdAt\": 1700000000000,\n"
                           "      \"updatedAt\": 1700000000000\n    }\n  ]\n}");
  // The item id is the schedule id after "briefing:", and the text is the label, the word Briefing
  // and the time on a 12-hour clock.
  EXPECT_NE(tray().find("briefing:s1|Morning Briefing (7:30 AM)"), std::string::npos) << tray();
  ASSERT_TRUE(app.call("set_tray_briefing_status", {{"scheduleId", "s1"}, {"detail", "2 need attention"}}).ok);
  EXPECT_NE(tray().find("Morning Briefing (7:30 AM) \u00b7 2 need attention"), std::string::npos) << tray();
  ASSERT_TRUE(app.call("set_tray_briefing_status", {{"scheduleId", "s1"}, {"detail", "All caught up"}}).ok);
  // The second status replaced the first for s1, so one entry remains.
  EXPECT_EQ(app.state.tray_briefing_statuses.snapshot().size(), 1u);
  ASSERT_TRUE(app.call("clear_tray_briefing_status", {{"scheduleId", "s1"}}).ok);
  EXPECT_EQ(tray().find("All caught up"), std::string::npos);

  // Duplicate id: refused, file unchanged.
  auto before = test::read_text(file());
  EXPECT_EQ(app.call("create_briefing_schedule", create("s1", 8, 0)).value, "a schedule with id s1 already exists");
  EXPECT_EQ(test::read_text(file()), before);
}

TEST_F(Schedules, RangeChecksComeBeforeTheFileIsRead) {
  // The broken file is there on purpose: an error about the hour shows that the range check ran
  // before any reading.
  test::write_text(file(), "not json");
  // The minute is out of range as well, but the hour is checked first and is the one reported.
  auto r = app.call("create_briefing_schedule", create("s1", 24, 60));
  EXPECT_EQ(r.value, "hour must be 0-23, got 24");
  EXPECT_EQ(test::read_text(file()), "not json");
  EXPECT_EQ(app.call("update_briefing_schedule", {{"id", "s1"}, {"minute", 60}}).value, "minute must be 0-59, got 60");
  EXPECT_FALSE(app.call("create_briefing_schedule", create("s1", 256, 0)).ok);  // not a u8: refused by dispatch
  // The tray was refreshed after the failed create: the placeholder stands for the unreadable file.
  EXPECT_NE(tray().find("briefing:|Briefings\u2026"), std::string::npos) << tray();
}

TEST_F(Schedules, AnUnreadableFileIsMovedAsideByTheNextChange) {
  // Valid JSON, but with another version number, which counts as unreadable just like broken text.
  test::write_text(file(), R"({"version":2,"schedules":[]})");
  EXPECT_EQ(app.call("list_briefing_schedules", Json::object()).value, Json::array());
  // Listing answers with an empty list and leaves the file where it is; moving it is left to a
  // change.
  EXPECT_EQ(test::read_text(file()), R"({"version":2,"schedules":[]})");
  // Even an update that finds no schedule has moved the file aside by the time it answers.
  EXPECT_EQ(app.call("update_briefing_schedule", {{"id", "s1"}}).value, "no schedule with id s1");
  // The name ends in the clock's milliseconds, and the old content is kept whole.
  EXPECT_EQ(test::read_text(app.data_dir() / "schedules.json.bad-1700000000000"), R"({"version":2,"schedules":[]})");
  ASSERT_TRUE(app.call("create_briefing_schedule", create("s1", 7, 0)).ok);

  // When the move fails, the change writes nothing over the unreadable file.
  test::write_text(file(), "{broken");
  // The clock has not moved, so the next attempt picks the same name. A folder with something in
  // it stands there now, which a rename cannot replace.
  fs::remove(app.data_dir() / "schedules.json.bad-1700000000000");
  fs::create_directories(app.data_dir() / "schedules.json.bad-1700000000000" / "occupied");
  auto r = app.call("create_briefing_schedule", create("s2", 7, 0));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(test::read_text(file()), "{broken");
}

TEST_F(Schedules, UpdateAndDelete) {
  ASSERT_TRUE(app.call("create_briefing_schedule", create("s1", 7, 0)).ok);
  // Moves the clock by 5 ms, so that updatedAt can be told from createdAt.
  clock->advance_wall(std::chrono::milliseconds(5));
  // The empty label is a new value and is stored, while a null hour means unchanged.
  auto u = app.call("update_briefing_schedule", {{"id", "s1"}, {"label", ""}, {"hour", nullptr}});
  ASSERT_TRUE(u.ok) << u.value;
  EXPECT_EQ(u.value["label"], "");
  EXPECT_EQ(u.value["hour"], 7);
  EXPECT_EQ(u.value["updatedAt"], 1'700'000'000'005);
  EXPECT_EQ(u.value["createdAt"], 1'700'000'000'000);

  // Gives the deletions below a bodies file to keep or remove.
  ASSERT_TRUE(briefing_bodies::record_briefing_body("r", 1, "t", std::nullopt));
  EXPECT_EQ(app.call("delete_briefing_schedule", {{"id", "nope"}}).value, false);
  // A deletion that finds nothing must not touch the stored bodies.
  EXPECT_TRUE(fs::exists(app.data_dir() / "briefing_bodies.jsonl"));
  EXPECT_EQ(app.call("delete_briefing_schedule", {{"id", "s1"}}).value, true);
  // The file stays with an empty list once its last schedule is gone.
  EXPECT_EQ(test::read_text(file()), "{\n  \"version\": 1,\n  \"schedules\": []\n}");
  // Deleting s1, which was the one schedule left, took the stored bodies with it.
  EXPECT_FALSE(fs::exists(app.data_dir() / "briefing_bodies.jsonl"));
  EXPECT_NE(tray().find("briefing:|Briefings\u2026"), std::string::npos);
}
