// Briefing records: the line form, the store's upkeep and the ten commands, called as the
// page calls them; files compared byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "accounts/hooks.hpp"
#include "briefings/bodies/bodies.hpp"
#include "briefings/records/record.hpp"
#include "briefings/records/store.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

using namespace tovrand;
using namespace tovrand::briefings;
namespace fs = std::filesystem;

namespace {

// Writes the line as the store itself does, with schemaVersion 2, so a rewritten file can be
// compared with it. The extra members go before schemaVersion: "category":"news" gives
// ,"category":"news","schemaVersion":2 and an empty extra leaves a single comma.
std::string line(std::string_view id, std::int64_t ts, std::string_view extra = {}, std::string_view account = "a1") {
  return fmt::format(R"({{"id":"{}","ts":{},"accountId":"{}","from":"F","subject":"S","disposition":"allowed",)"
                     R"("unsubscribed":false,"analysisSource":"deterministic"{}"schemaVersion":2}})",
                     id, ts, account, extra.empty() ? "," : fmt::format(",{},", extra));
}

// The argument for record_briefing_record. It carries schemaVersion 1, which the store keeps on
// appending and raises to 2 on reading.
Json rec(std::string_view id, std::int64_t ts, std::string_view account = "a1") {
  return Json{{"id", id},           {"ts", ts},        {"accountId", account},
              {"from", "F"},        {"subject", "S"},  {"disposition", "allowed"},
              {"unsubscribed", false}, {"analysisSource", "deterministic"}, {"schemaVersion", 1}};
}

// Keeps the order of the answer, so comparing with a list also checks the sorting.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (auto& r : list) out.push_back(r["id"].get<std::string>());
  return out;
}

class Briefings : public ::testing::Test {
 protected:
  // The compaction threshold outlives an application. Without the reset, a low value left by one
  // test would make the next one compact too early.
  void SetUp() override { reset_compaction_threshold_for_tests(); }
  fs::path file() const { return app.data_dir() / "briefings.jsonl"; }
  test::HeadlessApp app;
};

}  // namespace

TEST(BriefingRecordForm, ReadsAndWritesLinesByTheRecordRules) {
  struct Case {
    std::string in;
    std::string out;  // "" = refused
  };
  // Ends in a comma and lacks analysisSource and schemaVersion, so each case adds those together
  // with the member it is about.
  const std::string base = R"("id":"x","ts":5,"accountId":"a","from":"f","subject":"s","disposition":"allowed",)";
  // The shortest written form: nine members, with unsubscribed present even when false.
  const std::string nine =
      R"({"id":"x","ts":5,"accountId":"a","from":"f","subject":"s","disposition":"allowed","unsubscribed":false,"analysisSource":"d","schemaVersion":1})";
  // Accepted lines come out in one fixed form: null and unknown members vanish, a missing
  // unsubscribed becomes false, confidence 85 is written 85.0 and {"open":null} becomes "open".
  // Refused are a uid that is negative or 4294967296, one past 32 bits, a ts in exponent form, a
  // status in other case, a repeated id, a null unsubscribed and a missing analysisSource. An
  // array has to give all fields by position: without its last element it is refused.
  const std::vector<Case> cases = {
      {nine, nine},
      {"{" + base + R"("analysisSource":"d","actionStatus":null,"schemaVersion":1})", nine},
      {"{" + base + R"("analysisSource":"d","schemaVersion":1,"extra":[1,{"a":2}]})", nine},
      {"{" + base + R"("unsubscribed":false,"confidence":85,"analysisSource":"d","schemaVersion":1})",
       R"({"id":"x","ts":5,"accountId":"a","from":"f","subject":"s","disposition":"allowed","unsubscribed":false,"confidence":85.0,"analysisSource":"d","schemaVersion":1})"},
      {"{" + base + R"("messageId":"","analysisSource":"d","actionStatus":{"open":null},"schemaVersion":1})",
       R"({"id":"x","ts":5,"accountId":"a","messageId":"","from":"f","subject":"s","disposition":"allowed","unsubscribed":false,"analysisSource":"d","actionStatus":"open","schemaVersion":1})"},
      {"{" + base + R"("uid":4294967296,"analysisSource":"d","schemaVersion":1})", ""},
      {"{" + base + R"("uid":-1,"analysisSource":"d","schemaVersion":1})", ""},
      {R"({"id":"x","ts":1.7e12,"accountId":"a","from":"f","subject":"s","disposition":"allowed","analysisSource":"d","schemaVersion":1})", ""},
      {"{" + base + R"("analysisSource":"d","actionStatus":"Open","schemaVersion":1})", ""},
      {"{" + base + R"("id":"y","analysisSource":"d","schemaVersion":1})", ""},
      {"{" + base + R"("unsubscribed":null,"analysisSource":"d","schemaVersion":1})", ""},
      {R"({"id":"x","ts":5,"accountId":"a","from":"f","subject":"s","disposition":"allowed","schemaVersion":1})", ""},
      {R"(["x",5,"a",null,null,null,null,"f","s","allowed",null,false,null,null,null,null,null,null,null,null,null,null,"d",null,null,1])",
       nine},
      {R"(["x",5,"a",null,null,null,null,"f","s","allowed",null,false,null,null,null,null,null,null,null,null,null,null,"d",null,null])",
       ""},
      {" " + nine + " \t", nine},
      {nine + "x", ""},
  };
  for (auto& c : cases) {
    auto r = briefing_record_from_json(c.in);
    // A refused line has nothing to serialize, so the checks below are skipped for it.
    if (c.out.empty()) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(serialize_briefing_record(*r), c.out) << c.in;
  }
}

TEST(BriefingRecordForm, EvidenceNotes) {
  // A note is joined to the existing evidence with " | ".
  EXPECT_EQ(append_evidence_note(std::string("abc"), "def"), "abc | def");
  // With no evidence before it the note stands alone, and each run of tabs, line ends and spaces
  // becomes one space.
  EXPECT_EQ(append_evidence_note(std::nullopt, "a\tb\r\n c"), "a b c");
  // Empty evidence counts as none, so no separator is left in front. The zero-width space at the
  // end is trimmed like a blank.
  EXPECT_EQ(append_evidence_note(std::string(""), "  note\u200b "), "note");
  // 290 + 3 for the separator + 8 is 301, one over the limit of 300. The result keeps 299
  // characters and adds the ellipsis, so six of the eight n remain.
  auto cut = append_evidence_note(std::string(290, 'e'), std::string(8, 'n'));  // 301 characters
  EXPECT_EQ(cut, std::string(290, 'e') + " | " + std::string(6, 'n') + "\u2026");
  auto whole = append_evidence_note(std::string(290, 'e'), std::string(7, 'n'));  // exactly 300
  EXPECT_EQ(whole, std::string(290, 'e') + " | " + std::string(7, 'n'));
}

TEST_F(Briefings, RecordsAreReadFirstPositionLastContentAndUpgraded) {
  // The file mixes a blank line, a broken one, a repeated id, a CRLF ending and a last line
  // without a newline. None of these may hide the readable records around it.
  test::write_text(file(), line("a", 1) + "\n\n{broken\n" + line("b", 2) + "\n" + line("a", 3, R"("category":"news")") + "\r\n" +
                   R"({"id":"c","ts":4,"accountId":"a1","from":"F","subject":"S","disposition":"allowed","analysisSource":"x","needsAction":true,"actionStatus":"dismissed","resolvedAt":9,"schemaVersion":1})" +
                   "\n" +
                   R"({"id":"d","ts":4,"accountId":"a1","from":"F","subject":"S","disposition":"allowed","analysisSource":"x","needsAction":true,"actionStatus":"dismissed","schemaVersion":0})");
  // The request names b twice and the unknown x. The answer follows the order of the request, not
  // of the file, gives b once and leaves x out.
  auto r = app.call("get_briefing_records_by_ids", {{"ids", {"b", "x", "a", "b", "c", "d"}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(ids_of(r.value), (std::vector<std::string>{"b", "a", "c", "d"}));
  // The later of the two lines for a supplies the content, ts 3 included.
  EXPECT_EQ(r.value[1]["category"], "news");
  EXPECT_EQ(r.value[1]["ts"], 3);
  // The two old dismissed records are upgraded differently: c has a resolvedAt and becomes
  // completed, d has none and becomes open again.
  EXPECT_EQ(r.value[2]["actionStatus"], "completed");
  EXPECT_EQ(r.value[2]["schemaVersion"], 2);
  EXPECT_EQ(r.value[3]["actionStatus"], "open");
  // Reading never writes.
  EXPECT_NE(test::read_text(file()).find("{broken"), std::string::npos);
}

TEST_F(Briefings, QueriesFilterAndSortNewestFirst) {
  // r2 and r3 share a time but not an account, which tests both the order of equals and the
  // account filter.
  for (auto [id, ts, account] : std::vector<std::tuple<std::string, int, std::string>>{
           {"r1", 100, "a1"}, {"r2", 200, "a2"}, {"r3", 200, "a1"}, {"r4", 300, "a1"}})
    ASSERT_TRUE(app.call("record_briefing_record", {{"record", rec(id, ts, account)}}).ok);
  // Runs one query and returns the ids in the order of the answer.
  auto q = [&](Json args) {
    auto r = app.call("query_briefing_records", std::move(args));
    EXPECT_TRUE(r.ok) << r.value;
    return ids_of(r.value);
  };
  // Both ends are inclusive, so a range of one instant finds its records. Equal times keep file
  // order.
  EXPECT_EQ(q({{"start", 200}, {"end", 200}}), (std::vector<std::string>{"r2", "r3"}));
  EXPECT_EQ(q({{"start", 301}, {"end", 400}}), std::vector<std::string>{});
  EXPECT_EQ(q({{"start", 0}, {"end", 1000}, {"accountIds", {"a1"}}}), (std::vector<std::string>{"r4", "r3", "r1"}));
  // An empty account list matches nothing, while leaving the list out, as above, matches all
  // accounts.
  EXPECT_EQ(q({{"start", 0}, {"end", 1000}, {"accountIds", Json::array()}}), std::vector<std::string>{});
  EXPECT_EQ(q({{"start", 0}, {"end", 1000}, {"dispositions", {"filtered"}}}), std::vector<std::string>{});
  // A start after the end gives an empty list, not an error.
  EXPECT_EQ(q({{"start", 500}, {"end", 0}}), std::vector<std::string>{});
  ASSERT_TRUE(app.call("apply_briefing_extraction",
                       {{"id", "r1"}, {"fields", {{"needsAction", true}, {"actionType", "reply"}, {"importance", "high"}}}})
                  .ok);
  // The extraction just above set needsAction on r1 alone; the others were recorded without it.
  EXPECT_EQ(q({{"start", 0}, {"end", 1000}, {"needsActionOnly", true}}), std::vector<std::string>{"r1"});
  // Stored with version 1, read back as 2.
  EXPECT_EQ(app.call("query_briefing_records", {{"start", 100}, {"end", 100}}).value[0]["schemaVersion"], 2);
}

TEST_F(Briefings, ActionStatusExtractionAndOutcome) {
  ASSERT_TRUE(app.call("record_briefing_record", {{"record", rec("m", 10)}}).ok);
  // Both helpers go back to the commands on each call, so they show what was stored and not a copy
  // kept here.
  auto open = [&] { return ids_of(app.call("list_open_briefing_actions", Json::object()).value); };
  auto get = [&] { return app.call("get_briefing_records_by_ids", {{"ids", {"m"}}}).value[0]; };

  // An extraction with needsAction true opens the action and marks the record's analysis source as
  // llm.
  auto ex = app.call("apply_briefing_extraction",
                     {{"id", "m"},
                      {"fields", {{"needsAction", true}, {"actionSummary", "Reply"}, {"actionType", "reply"},
                                  {"deadline", nullptr}, {"importance", "high"}}}});
  ASSERT_EQ(ex.value, true);
  EXPECT_EQ(get()["analysisSource"], "llm");
  EXPECT_EQ(open(), std::vector<std::string>{"m"});

  EXPECT_EQ(app.call("dismiss_briefing_action", {{"id", "m"}, {"dismissedAt", 77}}).value, true);
  EXPECT_EQ(get()["actionStatus"], "dismissed");
  // The time given as dismissedAt is stored as resolvedAt.
  EXPECT_EQ(get()["resolvedAt"], 77);
  EXPECT_TRUE(open().empty());
  EXPECT_EQ(app.call("reopen_briefing_action", {{"id", "m"}}).value, true);
  EXPECT_EQ(open(), std::vector<std::string>{"m"});
  // Reopening removes the time altogether instead of leaving it null.
  EXPECT_FALSE(get().contains("resolvedAt"));

  // needsAction false leaves the status and drops a summary that is not given again.
  ASSERT_EQ(app.call("apply_briefing_extraction", {{"id", "m"}, {"fields", {false, nullptr, "none", nullptr, "low", nullptr}}})
                .value,
            true);
  // The fields were sent as an array this time, by position: needsAction, actionSummary,
  // actionType, deadline, importance and one more.
  EXPECT_EQ(get()["actionStatus"], "open");
  EXPECT_FALSE(get().contains("actionSummary"));

  // Starts with an action taken, unsubscribed set and some evidence, so the two outcomes below
  // have something to change or to leave alone.
  Json archived = rec("n", 11);
  archived["actionTaken"] = "archived";
  archived["unsubscribed"] = true;
  archived["evidence"] = "abc";
  ASSERT_TRUE(app.call("record_briefing_record", {{"record", archived}}).ok);
  ASSERT_EQ(app.call("apply_briefing_outcome", {{"id", "n"}, {"outcome", {{"kind", "fellBackToTrash"}, {"note", nullptr}}}}).value,
            true);
  auto n = app.call("get_briefing_records_by_ids", {{"ids", {"n"}}}).value[0];
  // Falling back to the trash turns the allowed record into a filtered one and replaces archived
  // with trashed. The null note leaves the evidence as it was, and unsubscribed is kept.
  EXPECT_EQ(n["disposition"], "filtered");
  EXPECT_EQ(n["actionTaken"], "trashed");
  EXPECT_EQ(n["evidence"], "abc");
  EXPECT_EQ(n["unsubscribed"], true);
  ASSERT_EQ(app.call("apply_briefing_outcome", {{"id", "n"}, {"outcome", {{"kind", "failed"}, {"note", "def"}}}}).value, true);
  n = app.call("get_briefing_records_by_ids", {{"ids", {"n"}}}).value[0];
  // A failure takes back what the record claimed: it is allowed again, has no action and is not
  // unsubscribed. The note is joined to the evidence.
  EXPECT_EQ(n["disposition"], "allowed");
  EXPECT_FALSE(n.contains("actionTaken"));
  EXPECT_EQ(n["unsubscribed"], false);
  EXPECT_EQ(n["evidence"], "abc | def");

  // Unknown ids write nothing; unreadable outcomes are refused before the body runs.
  auto before = test::read_text(file());
  EXPECT_EQ(app.call("resolve_briefing_action", {{"id", "nope"}, {"resolvedAt", 1}}).value, false);
  EXPECT_EQ(test::read_text(file()), before);
  // The first outcome shows that note has to be present, although null is accepted for it. The
  // others have an unknown kind and no kind.
  for (Json outcome : {Json{{"kind", "failed"}}, Json{{"kind", "exploded"}, {"note", "x"}}, Json{{"note", "x"}}}) {
    auto r = app.call("apply_briefing_outcome", {{"id", "n"}, {"outcome", outcome}});
    EXPECT_FALSE(r.ok) << outcome;
    // The refusal names both the argument and the command, as it comes from reading the arguments.
    EXPECT_NE(r.value.get<std::string>().find("invalid args `outcome` for command `apply_briefing_outcome`"),
              std::string::npos);
  }
  EXPECT_EQ(test::read_text(file()), before);
  // A record with nothing but an id is refused for its missing members.
  EXPECT_FALSE(app.call("record_briefing_record", {{"record", Json{{"id", "z"}}}}).ok);
}

TEST_F(Briefings, CompactionKeepsOpenActionsAndTheNewestOthers) {
  // 6,999 lines written by hand, 200 of them open, then one more through the command.
  std::string text;
  for (int i = 0; i < 6999; ++i)
    text += line(fmt::format("r{:04}", i), i, i % 35 == 0 && i < 7000 ? R"("actionStatus":"open")" : "") + "\n";
  test::write_text(file(), text);
  int open_count = 0;
  // Counts the open lines by the rule that wrote them: 0, 35 and so on up to 6965, which makes
  // 200.
  for (int i = 0; i < 6999; ++i) open_count += i % 35 == 0;
  ASSERT_EQ(open_count, 200);
  // r0001 is old and not open, r6998 is among the newest, so one body should go and the other
  // stay.
  ASSERT_TRUE(briefing_bodies::record_briefing_body("r0001", 1, "dropped", std::nullopt));
  ASSERT_TRUE(briefing_bodies::record_briefing_body("r6998", 1, "kept", std::nullopt));

  // The 7,000th line is past the starting threshold of 6,000, so this append compacts the file.
  ASSERT_TRUE(app.call("record_briefing_record", {{"record", rec("last", 7000)}}).ok);
  auto all = app.call("query_briefing_records", {{"start", 0}, {"end", 100000}}).value;
  // All 200 open records stay, and of the 6,800 others the newest 5,000.
  EXPECT_EQ(all.size(), 5200u);
  // The next threshold is the number of records kept plus 1,000, so the file is not rewritten on
  // each append that follows.
  EXPECT_EQ(compaction_threshold_for_tests(), 6200u);
  EXPECT_EQ(app.call("list_open_briefing_actions", Json::object()).value.size(), 200u);
  // The oldest non-open ones went first.
  auto ids = ids_of(all);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "r0001"), 0);
  // r0000 is the oldest of all and stays because it is open.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "r0000"), 1);  // open
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "last"), 1);
  // Compaction also removes the bodies of the records it drops.
  EXPECT_FALSE(briefing_bodies::get_briefing_body("r0001").value());
  EXPECT_TRUE(briefing_bodies::get_briefing_body("r6998").value());
}

TEST_F(Briefings, CompactionStartsPastSixThousandLines) {
  std::string text;
  // All lines share one id. The threshold counts lines and not distinct records, so the file is
  // due for compaction although it holds a single record.
  for (int i = 0; i < 5999; ++i) text += line("same", i) + "\n";
  test::write_text(file(), text);
  ASSERT_TRUE(app.call("record_briefing_record", {{"record", rec("same", 6000)}}).ok);
  // Exactly 6,000 lines are still left alone.
  auto text6000 = test::read_text(file());
  EXPECT_EQ(std::count(text6000.begin(), text6000.end(), '\n'), 6000);
  ASSERT_TRUE(app.call("record_briefing_record", {{"record", rec("same", 6001)}}).ok);
  // The 6,001 lines shrink to one with the last content. The rewrite also stores the upgrade: the
  // record was sent with version 1 and is written with 2.
  EXPECT_EQ(test::read_text(file()), line("same", 6001) + "\n");
  // One record kept plus 1,000.
  EXPECT_EQ(compaction_threshold_for_tests(), 1001u);
}

TEST_F(Briefings, AnInvalidUtf8LineIsSkippedAndItsNeighboursSurviveARewrite) {
  // The byte \xff cannot occur in UTF-8, so the middle line is unreadable while the lines around
  // it are intact.
  test::write_text(file(), line("a", 1) + "\n" + line("bad\xff", 2) + "\n" + line("c", 3) + "\n");
  auto r = app.call("query_briefing_records", {{"start", 0}, {"end", 10}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(ids_of(r.value), (std::vector<std::string>{"c", "a"}));
  // Account removal rewrites the file: every readable line of the other accounts stays.
  account_removal_hooks().remove_briefings(app.handle(), "nobody");
  // No record belongs to the account "nobody", yet the file was rewritten: the unreadable line is
  // gone and its neighbours are unchanged byte for byte.
  EXPECT_EQ(test::read_text(file()), line("a", 1) + "\n" + line("c", 3) + "\n");
}

TEST_F(Briefings, AFileThatCannotBeReadRejectsInsteadOfAnsweringNothing) {
  fs::create_directories(file());  // a folder where the file should be
  // Covers reading, changing and appending commands. An empty list or false here would look like a
  // file that simply holds nothing.
  for (auto [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"query_briefing_records", {{"start", 0}, {"end", 1}}},
           {"list_open_briefing_actions", Json::object()},
           {"get_briefing_records_by_ids", {{"ids", {"a"}}}},
           {"resolve_briefing_action", {{"id", "a"}, {"resolvedAt", 1}}},
           {"record_briefing_record", {{"record", rec("a", 1)}}}}) {
    auto r = app.call(cmd, args);
    EXPECT_FALSE(r.ok) << cmd << " " << r.value;
  }
  // Removing an account has to get past the unreadable path too, without replacing or deleting
  // what stands there.
  account_removal_hooks().remove_briefings(app.handle(), "a1");
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(Briefings, ClearingEmptiesRecordsAndDeletesBodies) {
  ASSERT_TRUE(app.call("record_briefing_record", {{"record", rec("a", 1)}}).ok);
  ASSERT_TRUE(briefing_bodies::record_briefing_body("a", 1, "t", std::nullopt));
  // Clearing has to remove this folder with its contents, not just an empty one.
  fs::create_directories(app.data_dir() / "briefing_exports" / "x");
  ASSERT_TRUE(app.call("clear_briefing_records", Json::object()).ok);
  // The records file stays and is empty, while the bodies file and the exports folder are deleted.
  EXPECT_EQ(test::read_text(file()), "");
  EXPECT_FALSE(fs::exists(app.data_dir() / "briefing_bodies.jsonl"));
  EXPECT_FALSE(fs::exists(app.data_dir() / "briefing_exports"));
}

TEST_F(Briefings, AccountRemovalDuringRecordingLosesNoOtherAccountsLine) {
  // Gives the removals real lines to take out while the other account is being recorded.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(app.call("record_briefing_record", {{"record", rec(fmt::format("gone{}", i), i, "gone")}}).ok);
  // Removal reads the file and writes it back while the main thread appends. Unless the two
  // exclude each other, a line appended between that read and that write would be lost.
  std::thread remover([&] {
    for (int i = 0; i < 20; ++i) account_removal_hooks().remove_briefings(app.handle(), "gone");
  });
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(app.call("record_briefing_record", {{"record", rec(fmt::format("keep{}", i), 1000 + i, "kept")}}).ok);
  // The counts below hold once the last removal has finished.
  remover.join();
  auto r = app.call("query_briefing_records", {{"start", 0}, {"end", 100000}, {"accountIds", {"kept"}}});
  // All 200 appended records are there, whichever way the two threads interleaved.
  EXPECT_EQ(r.value.size(), 200u);
  EXPECT_TRUE(app.call("query_briefing_records", {{"start", 0}, {"end", 100000}, {"accountIds", {"gone"}}}).value.empty());
}
