// The local analytics log and its queries, through the commands as the page calls them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>

#include "analytics/log.hpp"
#include "analytics/queries.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

using namespace tovrand;
namespace fs = std::filesystem;

namespace {

// Builds an event from the four members the log requires. Optional ones such as category or
// replaces are added to the result by the test that needs them.
Json event(std::string_view id, std::int64_t ts, std::string_view action, std::string_view account = "a1") {
  return Json{{"id", id}, {"ts", ts}, {"accountId", account}, {"action", action}};
}

class Analytics : public ::testing::Test {
 protected:
  // The log keeps its line count in the process, not in the fixture, so a count left from an
  // earlier test's data folder has to be dropped before this test's first write.
  void SetUp() override { analytics::reset_line_count_for_tests(); }
  fs::path live() const { return app.data_dir() / "analytics.jsonl"; }
  fs::path rotated() const { return app.data_dir() / "analytics.1.jsonl"; }
  // Takes the filters by value, so adding start and end leaves the caller's object as it was. A
  // failed call is reported with its error value, and the test goes on.
  Json query(std::int64_t start, std::int64_t end, Json extra = Json::object()) {
    extra["start"] = start;
    extra["end"] = end;
    auto r = app.call("query_analytics", extra);
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  }
  test::HeadlessApp app;
};

}  // namespace

TEST_F(Analytics, LinesAreWrittenInTheirExactForm) {
  // A time before 1970 is a valid ts and is written as a plain negative integer.
  ASSERT_TRUE(app.call("record_analytics_event", event("x:archived", -5, "archived")).ok);
  Json full = event("y", 7, "moved");
  full["matchedRuleId"] = "r";
  full["category"] = "news";
  // Confidence is passed as an integer but stored as a floating-point number, hence 85.0 in the
  // expected line.
  full["confidence"] = 85;
  full["activityItemId"] = "act";
  ASSERT_TRUE(app.call("record_analytics_event", full).ok);
  // A null optional member is accepted and left out of the line. The id repeats the previous
  // event's on purpose: the log appends both and does not merge them.
  Json nulls = event("y", 8, "error");
  nulls["category"] = nullptr;
  ASSERT_TRUE(app.call("record_analytics_event", nulls).ok);
  EXPECT_EQ(test::read_text(live()),
            "{\"id\":\"x:archived\",\"ts\":-5,\"accountId\":\"a1\",\"action\":\"archived\"}\n"
            "{\"id\":\"y\",\"ts\":7,\"accountId\":\"a1\",\"action\":\"moved\",\"matchedRuleId\":\"r\",\"category\":\"news\","
            "\"confidence\":85.0,\"activityItemId\":\"act\"}\n"
            "{\"id\":\"y\",\"ts\":8,\"accountId\":\"a1\",\"action\":\"error\"}\n");
  // A ts with a fraction is refused rather than rounded.
  auto fractional = event("z", 0, "moved");
  fractional["ts"] = 1.5;
  EXPECT_FALSE(app.call("record_analytics_event", fractional).ok);
}

TEST_F(Analytics, ReaderSkipsBadLinesAndGoesOn) {
  // The lines cover an unknown member, a blank line, ts as a string, a fractional ts, a missing
  // action, invalid UTF-8, a null optional member and a repeated key. The last one also lacks its
  // newline.
  test::write_text(live(), std::string("{\"id\":\"a\",\"ts\":1,\"accountId\":\"a1\",\"action\":\"moved\",\"extra\":[1]}\n") +
                   "\n{\"id\":\"b\",\"ts\":\"2\",\"accountId\":\"a1\",\"action\":\"moved\"}\n" +
                   "{\"id\":\"c\",\"ts\":1.5,\"accountId\":\"a1\",\"action\":\"moved\"}\n" +
                   "{\"id\":\"d\",\"ts\":3,\"accountId\":\"a1\"}\n" +
                   "{\"id\":\"e\xff\",\"ts\":4,\"accountId\":\"a1\",\"action\":\"moved\"}\n" +
                   "{\"id\":\"f\",\"ts\":5,\"accountId\":\"a1\",\"action\":\"moved\",\"confidence\":null}\n" +
                   "{\"id\":\"g\",\"ts\":6,\"accountId\":\"a1\",\"action\":\"moved\",\"id\":\"h\"}");
  auto s = app.call("lifetime_analytics_summary", Json::object()).value;
  // Two moved events at 12 seconds apiece make 24. The start of membership at 1 can come only from
  // line a, so an unknown member does not spoil a line.
  EXPECT_EQ(s, (Json{{"totalCount", 2}, {"totalSec", 24}, {"memberSinceMs", 1}}));
}

TEST_F(Analytics, RotationMovesTheOldestLinesPastTheLimit) {
  // 1,049,999 short lines by hand: the count, not the content, decides.
  std::string text;
  // A line is "l", one digit and a newline, three bytes in all.
  text.reserve(3 * 1'050'000);
  // The cycling digit makes neighbouring lines differ, so lines written back in the wrong order
  // would show in the comparison below.
  for (int i = 0; i < 1'049'999; ++i) text += "l" + std::to_string(i % 10) + "\n";
  test::write_text(live(), text);
  ASSERT_TRUE(app.call("record_analytics_event", event("a", 1, "moved")).ok);  // 1,050,000 lines: stays
  EXPECT_FALSE(fs::exists(rotated()));
  ASSERT_TRUE(app.call("record_analytics_event", event("b", 2, "moved")).ok);  // 1,050,001: rotates
  // Rebuilds the whole log as it stood before the rotation, the two events last, using the log's
  // own serializer.
  std::string original = text;
  for (auto [id, ts] : {std::pair{"a", 1}, std::pair{"b", 2}}) {
    analytics::AnalyticsEvent e{id, ts, "a1", "moved"};
    original += analytics::serialize_analytics_event(e) + "\n";
  }
  auto moved = test::read_text(rotated());
  auto kept = test::read_text(live());
  // Rotation cuts down to 1,000,000 lines, not just to the limit: 1,050,001 - 1,000,000 = 50,001
  // lines move. The next rotation is then 50,001 events away instead of one.
  EXPECT_EQ(std::count(moved.begin(), moved.end(), '\n'), 50'001);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1'000'000);
  // The old file followed by the live one must equal the original text, which rules out lost,
  // repeated and reordered lines at once. Both events were appended last, so they are among the
  // lines kept.
  EXPECT_EQ(moved + kept, original);
  // Events moved out count nowhere.
  EXPECT_EQ(app.call("lifetime_analytics_summary", Json::object()).value["totalCount"], 2);

  // A second rotation appends after the first one's lines.
  {
    std::string more;
    // 1,000,000 kept lines and 50,000 new ones bring the file back to exactly the limit, so the
    // next event is the one that tips it over.
    for (int i = 0; i < 50'000; ++i) more += "m" + std::to_string(i % 10) + "\n";
    test::write_text(live(), kept + more);
  }
  // The file was rewritten without going through the log. A count held from the earlier calls
  // would miss the 50,000 added lines, and no rotation would start.
  analytics::reset_line_count_for_tests();
  ASSERT_TRUE(app.call("record_analytics_event", event("c", 3, "moved")).ok);
  auto moved2 = test::read_text(rotated());
  EXPECT_EQ(moved2.substr(0, moved.size()), moved);
  // Another 50,001 lines join the first 50,001.
  EXPECT_EQ(std::count(moved2.begin(), moved2.end(), '\n'), 100'002);
}

TEST_F(Analytics, ARotationThatCannotWriteTheOldFileMovesNothing) {
  std::string text;
  for (int i = 0; i < 1'050'000; ++i) text += "l\n";
  test::write_text(live(), text);
  // A directory in the file's place makes the open fail whatever rights the user running the tests
  // has.
  fs::create_directories(rotated());  // the old-lines file cannot be opened for appending
  // The event itself is still recorded and the call succeeds. A failed rotation costs nothing but
  // the size of the live file, which stays above the limit at 1,050,001 lines.
  ASSERT_TRUE(app.call("record_analytics_event", event("a", 1, "moved")).ok);
  auto kept = test::read_text(live());
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1'050'001);
}

// A rotation killed at random points and resumed by the next run moves every line exactly
// once, and the next start leaves no temporary file behind.
TEST_F(Analytics, ARotationKilledAnywhereIsResumedWithEachLineOnce) {
  // Each round adds 25,000 lines, so even after a full rotation the next run is due another:
  // 40,000 + 25,000 + 1 event = 65,001, above 60,000.
  constexpr std::size_t kAbove = 60'000, kKeep = 40'000;
  analytics::set_rotation_limits_for_tests(kAbove, kKeep);
  std::string expected;  // every line written by hand, in order
  auto top_up = [&](int round) {
    std::string more;
    // Round and index make each line unique, so a lost or doubled one changes the final
    // comparison.
    for (int i = 0; i < 25'000; ++i) more += fmt::format("l{}-{}\n", round, i);
    // The temporary stream closes at the end of the statement, so the lines are in the file before
    // the next child is forked.
    std::ofstream(live(), std::ios::app | std::ios::binary) << more;
    expected += more;
  };
  // One run in a child process: the first event of a run clears up, appends and rotates.
  auto run = [&](int round) {
    // Done in the parent before the fork, so the child inherits a cleared count and behaves like a
    // freshly started program.
    analytics::reset_line_count_for_tests();
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child reports through its exit status and leaves by _exit. Returning would run the
      // rest of the test and the fixture's teardown a second time in the child.
      bool ok = bool(analytics::record_analytics_event({fmt::format("e{}", round), round, "a1", "moved"}));
      ::_exit(ok ? 0 : 1);
    }
    return pid;
  };
  // Runs one child to its end, requires a clean exit and returns the time taken, fork and wait
  // included.
  auto timed = [&](int round) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = run(round);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return std::chrono::steady_clock::now() - t0;
  };
  // Three rounds give 75,000 lines, so the first run rotates and moves 35,001 of them.
  for (int round = 0; round < 3; ++round) top_up(round);
  auto whole = timed(1);  // an uninterrupted rotation: the kills fall inside this span
  ASSERT_TRUE(fs::exists(rotated()));
  // The fixed seed repeats the sequence of random numbers, but the delays scale with the measured
  // span, so the kill points still differ between runs.
  std::mt19937 rng(40);
  int killed = 0;
  for (int round = 3; round < 19; ++round) {
    top_up(round);
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(whole).count();
    // The delay reaches a quarter past the measured span, so kills can also land at the very end
    // of a rotation or after it.
    std::uniform_int_distribution<long> delay(0, span + span / 4);
    pid_t pid = run(round);
    ::usleep(static_cast<useconds_t>(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that finished before the signal stays a zombie until waitpid, so the kill does
    // nothing to it and it is not counted here.
    killed += WIFSIGNALED(status);
  }
  // Without one real kill the test would have shown nothing about resuming.
  EXPECT_GE(killed, 1);
  timed(100);  // the next start finishes whatever was left

  // Old lines come first, so the joined text is in the order of writing.
  auto all = test::read_text(rotated()) + test::read_text(live());
  std::string by_hand;
  std::set<std::string> events;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("l")) {
      by_hand += line + "\n";
    } else if (line.starts_with("{")) {
      auto e = analytics::parse_analytics_line(line);
      if (!e) continue;  // an event torn by a kill
      // A killed run may have lost its own event, so absence is accepted here, but a second copy
      // is not.
      EXPECT_TRUE(events.insert(e->id).second) << "twice: " << e->id;
    }
  }
  // Compared with EXPECT_TRUE because EXPECT_EQ would print both texts, 475,000 lines each, on a
  // failure.
  EXPECT_TRUE(by_hand == expected) << "the lines written by hand are not each there once, in order";
  EXPECT_TRUE(events.count("e100"));
  // Neither a temporary file nor the intermediate analytics.rotating may remain once a run has
  // completed.
  for (auto& e : fs::directory_iterator(app.data_dir())) {
    auto name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".tmp") || name == "analytics.rotating") << name;
  }
  // The limits belong to the process, so later tests would otherwise rotate at 60,000 lines.
  analytics::set_rotation_limits_for_tests(analytics::kRotateAbove, analytics::kKeepLines);
}

TEST_F(Analytics, ClearEmptiesTheLogAndRemovesTheOldLines) {
  // Clearing with no log present succeeds and creates no file.
  ASSERT_TRUE(app.call("clear_analytics", Json::object()).ok);
  EXPECT_FALSE(fs::exists(live()));
  EXPECT_FALSE(fs::exists(rotated()));
  ASSERT_TRUE(app.call("record_analytics_event", event("a", 1, "moved")).ok);
  test::write_text(rotated(), "old\n");
  ASSERT_TRUE(app.call("clear_analytics", Json::object()).ok);
  EXPECT_EQ(test::read_text(live()), "");
  EXPECT_FALSE(fs::exists(rotated()));
}

TEST_F(Analytics, BucketsByRange) {
  // The limits are inclusive: up to 2 days (172,800,000 ms) gives hours, up to 90 days
  // (7,776,000,000 ms) gives days, and one millisecond more moves to the next size. A start after
  // the end falls to hours.
  struct Case {
    std::int64_t start, end;
    std::string bucket;
  };
  for (auto c : std::vector<Case>{{0, 172'800'000, "hour"},
                                  {0, 172'800'001, "day"},
                                  {0, 7'776'000'000, "day"},
                                  {0, 7'776'000'001, "week"},
                                  {500, 100, "hour"}})
    EXPECT_EQ(query(c.start, c.end)["bucket"], c.bucket) << c.start << ".." << c.end;
}

TEST_F(Analytics, QueryCountsFiltersAndFillsTheSeries) {
  const std::int64_t h = 3'600'000;
  // Two events share the second hour, one lies exactly on the range's end, one after it and one
  // before 1970.
  for (auto [id, ts, action, account] : std::vector<std::tuple<std::string, std::int64_t, std::string, std::string>>{
           {"1", h + 5, "unsubscribed", "a1"}, {"2", h + 6, "archived", "a2"}, {"3", 3 * h, "allowed", "a1"},
           {"4", 10 * h, "moved", "a1"}, {"5", -4, "moved", "a1"}})
    ASSERT_TRUE(app.call("record_analytics_event", event(id, ts, action, account)).ok);

  // Both ends are inclusive, so the event at 3h counts. The seconds are 90 for unsubscribed, 8 for
  // archived and 0 for allowed.
  auto r = query(h, 3 * h);
  EXPECT_EQ(r["totalCount"], 3);
  EXPECT_EQ(r["totalSec"], 98);
  // The earliest time comes from the whole log, not from the range asked for.
  EXPECT_EQ(r["earliestTs"], -4);
  ASSERT_EQ(r["series"].size(), 3u);
  EXPECT_EQ(r["series"][0], (Json{{"ts", h}, {"counts", {{"archived", 1}, {"unsubscribed", 1}}}, {"timeSavedSec", 98}}));
  // An hour without events still gets a point, so the series has no gaps.
  EXPECT_EQ(r["series"][1], (Json{{"ts", 2 * h}, {"counts", Json::object()}, {"timeSavedSec", 0}}));
  EXPECT_EQ(r["series"][2]["counts"], (Json{{"allowed", 1}}));
  EXPECT_EQ(r["perAction"][0]["action"], "unsubscribed");
  EXPECT_EQ(r["perAccount"][0], (Json{{"accountId", "a1"}, {"count", 2}, {"totalSec", 90}}));

  // An empty account list selects no account; it does not mean "no filter". The points and the
  // earliest time stay as they were.
  auto none = query(h, 3 * h, {{"accountIds", Json::array()}});
  EXPECT_EQ(none["totalCount"], 0);
  EXPECT_EQ(none["series"].size(), 3u);
  EXPECT_EQ(none["earliestTs"], -4);
  EXPECT_EQ(query(h, 3 * h, {{"actions", {"archived"}}})["totalSec"], 8);

  // A range of one millisecond takes in the event at h + 5 but not its neighbour at h + 6.
  auto one = query(h + 5, h + 5);
  EXPECT_EQ(one["series"].size(), 1u);
  EXPECT_EQ(one["totalCount"], 1);
  // The series runs from the start's bucket to the end's. Here both round down to h, giving one
  // point; below, 2h lies after h and there is none.
  EXPECT_EQ(query(h + 10, h + 5)["series"].size(), 1u);   // same hour, start after end
  EXPECT_EQ(query(2 * h, h + 5)["series"].size(), 0u);    // different hours
}

TEST_F(Analytics, WeeksStartOnThursdaysAndLongSeriesAreBounded) {
  // Weeks are multiples of 604,800,000 ms from the epoch, which was a Thursday. The first event is
  // the last millisecond of week 0, the second the first of week 1.
  ASSERT_TRUE(app.call("record_analytics_event", event("a", 604'800'000 - 1, "moved")).ok);
  ASSERT_TRUE(app.call("record_analytics_event", event("b", 604'800'000, "moved")).ok);
  auto r = query(0, 100LL * 86'400'000);
  EXPECT_EQ(r["bucket"], "week");
  EXPECT_EQ(r["series"][0]["counts"]["moved"], 1);
  EXPECT_EQ(r["series"][1]["ts"], 604'800'000);
  EXPECT_EQ(r["series"][1]["counts"]["moved"], 1);

  // The width of this range does not fit in a signed 64-bit integer, and it would need about 30
  // billion weekly points. The series is capped, while the totals still cover the whole range.
  auto wide = query(INT64_MIN, INT64_MAX);
  EXPECT_EQ(wide["totalCount"], 2);
  EXPECT_LE(wide["series"].size(), 10'000u);
  // The capped series still ends with the week that holds the range's end.
  EXPECT_EQ(wide["series"].back()["ts"], INT64_MAX - INT64_MAX % 604'800'000);
}

TEST_F(Analytics, AliasesAreAnObjectOfStringsOrEmpty) {
  test::write_text(app.data_dir() / "account_aliases.json", R"({"a1": "me@example.com", "a2": "you@example.com"})");
  EXPECT_EQ(app.call("list_account_aliases", Json::object()).value["a2"], "you@example.com");
  // One value that is not a string discards the whole object, the good entry for a1 included.
  test::write_text(app.data_dir() / "account_aliases.json", R"({"a1": "me@example.com", "a2": 5})");
  EXPECT_EQ(app.call("list_account_aliases", Json::object()).value, Json::object());
}

// Live lets a message through (or fails on it) and another view acts on it later: the later
// event names the earlier one, and the message counts once wherever it is counted. Two real
// actions on one message stay two.
TEST_F(Analytics, AnActionReplacingALetThroughCountsTheMessageOnce) {
  const std::int64_t day = 86'400'000;
  struct Case {
    std::string name;
    std::vector<Json> events;
    Json extra;  // filters of the query
    std::int64_t start, end;
    std::uint64_t count, sec;
    // A null per_action means the case does not check that list.
    Json per_action, series_counts;  // series_counts: the points' counts added together
    // The lifetime count knows no range or filter, so it can be 1 where the query gives 0.
    std::uint64_t lifetime_count;
  };
  auto replacing = [](Json e, std::string_view earlier) {
    e["replaces"] = earlier;
    return e;
  };
  Json allowed = event("live-1:allowed", day + 1, "allowed");
  Json archived = replacing(event("cleaner-1:archived", day + 2, "archived"), "live-1:allowed");
  // An earlier event is taken back before filters and range apply: asking for "allowed" alone
  // gives 0 once archived replaced it, even if that came from another account or after the range.
  // Only allowed and error give way, and just once: a second replacement of live-1:allowed leaves
  // archived and trashed, 8 + 10 = 18 seconds.
  std::vector<Case> cases{
      {"allowed then archived", {allowed, archived}, Json::object(), 0, 2 * day - 1, 1, 8,
       Json::array({Json{{"action", "archived"}, {"count", 1}, {"totalSec", 8}}}), Json{{"archived", 1}}, 1},
      {"error then archived",
       {event("live-1:error", day + 1, "error"), replacing(event("cleaner-1:archived", day + 2, "archived"), "live-1:error")},
       Json::object(), 0, 2 * day - 1, 1, 8, Json::array({Json{{"action", "archived"}, {"count", 1}, {"totalSec", 8}}}),
       Json{{"archived", 1}}, 1},
      {"allowed, then failed on, then archived: each stands in for the one before",
       {allowed, replacing(event("cleaner-1:error", day + 2, "error"), "live-1:allowed"),
        replacing(event("dz-1:archived", day + 3, "archived"), "cleaner-1:error")},
       Json::object(), 0, 2 * day - 1, 1, 8, Json::array({Json{{"action", "archived"}, {"count", 1}, {"totalSec", 8}}}),
       Json{{"archived", 1}}, 1},
      {"archived then unsubscribed stay two",
       {event("live-1:archived", day + 1, "archived"),
        replacing(event("subs-1:unsubscribed", day + 2, "unsubscribed"), "live-1:archived")},
       Json::object(), 0, 2 * day - 1, 2, 98, Json(), Json{{"archived", 1}, {"unsubscribed", 1}}, 2},
      {"an unknown id takes nothing back",
       {allowed, replacing(event("cleaner-2:archived", day + 2, "archived"), "cleared:allowed")}, Json::object(), 0,
       2 * day - 1, 2, 8, Json(), Json{{"allowed", 1}, {"archived", 1}}, 2},
      {"replaced once only", {allowed, archived, replacing(event("dz-1:trashed", day + 3, "trashed"), "live-1:allowed")},
       Json::object(), 0, 2 * day - 1, 2, 18, Json(), Json{{"archived", 1}, {"trashed", 1}}, 2},
      {"only the let-through's action selected", {allowed, archived}, Json{{"actions", {"allowed"}}}, 0, 2 * day - 1, 0,
       0, Json::array(), Json::object(), 1},
      {"only the action's own selected", {allowed, archived}, Json{{"actions", {"archived"}}}, 0, 2 * day - 1, 1, 8,
       Json(), Json{{"archived", 1}}, 1},
      {"the let-through's account alone",
       {allowed, replacing(event("cleaner-1:archived", day + 2, "archived", "a2"), "live-1:allowed")},
       Json{{"accountIds", {"a1"}}}, 0, 2 * day - 1, 0, 0, Json::array(), Json::object(), 1},
      {"the action in a later range",
       {allowed, replacing(event("cleaner-1:archived", 3 * day, "archived"), "live-1:allowed")}, Json::object(), 0,
       2 * day - 1, 0, 0, Json::array(), Json::object(), 1},
      {"a let-through outside the range takes nothing back here",
       {allowed, replacing(event("cleaner-1:archived", 3 * day, "archived"), "live-1:allowed")}, Json::object(),
       2 * day, 4 * day - 1, 1, 8, Json(), Json{{"archived", 1}}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse ids such as live-1:allowed, so events left from the previous case could be
    // replaced by this one's.
    ASSERT_TRUE(app.call("clear_analytics", Json::object()).ok);
    for (auto& e : c.events) ASSERT_TRUE(app.call("record_analytics_event", e).ok) << e;
    auto r = query(c.start, c.end, c.extra);
    EXPECT_EQ(r["totalCount"], c.count);
    EXPECT_EQ(r["totalSec"], c.sec);
    if (!c.per_action.is_null()) EXPECT_EQ(r["perAction"], c.per_action);
    // The accounts must add up to the total, which catches an event taken back in one tally but
    // not in another.
    std::uint64_t per_account = 0;
    for (auto& a : r["perAccount"]) per_account += a["count"].get<std::uint64_t>();
    EXPECT_EQ(per_account, c.count);
    // Adding up the points makes the check independent of the bucket an event falls in.
    Json in_series = Json::object();
    for (auto& p : r["series"])
      for (auto& [action, n] : p["counts"].items())
        in_series[action] = in_series.value(action, std::uint64_t{0}) + n.get<std::uint64_t>();
    EXPECT_EQ(in_series, c.series_counts);
    auto life = app.call("lifetime_analytics_summary", Json::object());
    EXPECT_EQ(life.value["totalCount"], c.lifetime_count);
    // Membership still dates from the first event, even when a later one has replaced it.
    EXPECT_EQ(life.value["memberSinceMs"], day + 1);
  }
}

// The member is written last and read back; a line written before it existed still reads.
TEST_F(Analytics, ReplacesIsStoredAfterTheOtherMembers) {
  Json e = event("c:archived", 2, "archived");
  e["activityItemId"] = "c";
  e["replaces"] = "l:allowed";
  ASSERT_TRUE(app.call("record_analytics_event", e).ok);
  EXPECT_EQ(test::read_text(live()),
            "{\"id\":\"c:archived\",\"ts\":2,\"accountId\":\"a1\",\"action\":\"archived\",\"activityItemId\":\"c\","
            "\"replaces\":\"l:allowed\"}\n");
  // A line without the member reads as "replaces nothing", not as a bad line.
  EXPECT_EQ(analytics::parse_analytics_line(R"({"id":"l","ts":1,"accountId":"a","action":"allowed"})")->replaces,
            std::nullopt);
  EXPECT_EQ(analytics::parse_analytics_line(R"({"id":"c","ts":1,"accountId":"a","action":"moved","replaces":"l"})")->replaces,
            "l");
  Json bad = event("d", 3, "moved");
  // A replaces that is not a string refuses the whole event.
  bad["replaces"] = 5;
  EXPECT_FALSE(app.call("record_analytics_event", bad).ok);
}
