// Every line file (briefing records, bodies and checkpoints, the analytics log, the app log)
// after a torn last line and after an append that ran out of room, through the commands as
// the page calls them: the record written next is read back, the torn line is the only loss.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include "analytics/log.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "util/app_log.hpp"

using namespace tovrand;
namespace fs = std::filesystem;

namespace {

Json record(std::string_view id, std::int64_t ts) {
  return Json{{"id", id},           {"ts", ts},        {"accountId", "a1"},
              {"from", "F"},        {"subject", "S"},  {"disposition", "allowed"},
              {"unsubscribed", false}, {"analysisSource", "deterministic"}, {"schemaVersion", 1}};
}

Json checkpoint(std::string_view id, std::int64_t at) {
  return Json{{"id", id},        {"scheduleId", "s"}, {"generatedAt", at}, {"periodStart", 0},
              {"periodEnd", at}, {"counts", {{"newActions", 1}, {"outstandingActions", 2}, {"fyi", 3}, {"filtered", 4}, {"blocked", 5}}},
              {"schemaVersion", 1}};
}

// One line file as the page uses it: `add` writes entry n through its command, `present`
// tells whether entry n reads back.
struct LineFile {
  std::string name;
  std::string file;
  std::function<bool(test::HeadlessApp&, int)> add;
  std::function<bool(test::HeadlessApp&, int)> present;
};

std::string id(int n) { return "r" + std::to_string(n); }

std::vector<LineFile> line_files() {
  return {
      {"records", "briefings.jsonl",
       [](test::HeadlessApp& app, int n) { return app.call("record_briefing_record", {{"record", record(id(n), 1000 * n)}}).ok; },
       [](test::HeadlessApp& app, int n) {
         for (auto& r : app.call("query_briefing_records", {{"start", 0}, {"end", 100000}}).value)
           if (r["id"] == id(n)) return true;
         return false;
       }},
      {"bodies", "briefing_bodies.jsonl",
       [](test::HeadlessApp& app, int n) {
         return app.call("record_briefing_body", {{"id", id(n)}, {"ts", n}, {"text", "t"}, {"blocks", nullptr}}).ok;
       },
       [](test::HeadlessApp& app, int n) { return !app.call("get_briefing_body", {{"id", id(n)}}).value.is_null(); }},
      {"checkpoints", "briefing_checkpoints.jsonl",
       [](test::HeadlessApp& app, int n) { return app.call("record_briefing_checkpoint", {{"checkpoint", checkpoint(id(n), 1000 * n)}}).ok; },
       [](test::HeadlessApp& app, int n) {
         for (auto& c : app.call("list_briefing_checkpoints", {{"scheduleId", "s"}}).value)
           if (c["id"] == id(n)) return true;
         return false;
       }},
      {"analytics", "analytics.jsonl",
       [](test::HeadlessApp& app, int n) {
         return app.call("record_analytics_event", {{"id", id(n)}, {"ts", n}, {"accountId", "a1"}, {"action", "moved"}}).ok;
       },
       [](test::HeadlessApp& app, int n) {
         auto r = app.call("query_analytics", {{"start", n}, {"end", n}});
         return r.ok && r.value["totalCount"] == 1;
       }},
  };
}

// A file-size limit just past the file's current size: the next append is cut short
// (SIGXFSZ ignored, so the write returns what fitted instead of killing the process).
class SizeLimit {
 public:
  explicit SizeLimit(const fs::path& file, rlim_t room) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    r.rlim_cur = static_cast<rlim_t>(fs::file_size(file)) + room;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~SizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

}  // namespace

TEST(LineFiles, TheRecordAfterATornLastLineIsKept) {
  for (auto& f : line_files()) {
    SCOPED_TRACE(f.name);
    analytics::reset_line_count_for_tests();
    test::HeadlessApp app;
    auto path = app.data_dir() / f.file;
    ASSERT_TRUE(f.add(app, 1));
    // A crash or a full disk left half a line without its LF.
    std::string before = test::read_text(path);
    test::write_text(path, before + before.substr(0, before.size() / 2));
    ASSERT_TRUE(f.add(app, 2));
    EXPECT_TRUE(f.present(app, 1));
    EXPECT_TRUE(f.present(app, 2));
    ASSERT_TRUE(f.add(app, 3));
    EXPECT_TRUE(f.present(app, 3));
    auto text = test::read_text(path);
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(LineFiles, AnAppendThatRunsOutOfRoomFailsAndLeavesNoPart) {
  for (auto& f : line_files()) {
    SCOPED_TRACE(f.name);
    analytics::reset_line_count_for_tests();
    test::HeadlessApp app;
    auto path = app.data_dir() / f.file;
    ASSERT_TRUE(f.add(app, 1));
    std::string before = test::read_text(path);
    {
      SizeLimit full(path, 10);
      EXPECT_FALSE(f.add(app, 2));  // the failure reaches the page
    }
    EXPECT_EQ(test::read_text(path), before);
    ASSERT_TRUE(f.add(app, 3));
    EXPECT_TRUE(f.present(app, 1));
    EXPECT_FALSE(f.present(app, 2));
    EXPECT_TRUE(f.present(app, 3));
  }
}

TEST(LineFiles, TheAppLogStartsEachLineAfreshAndCutsAShortOne) {
  test::TempDir dir;
  reset_app_log_for_tests();
  init_app_log_at(dir.path());
  auto path = *app_log_path();
  write_app_log("first");
  test::write_text(path, test::read_text(path) + "12345 torn li");
  write_app_log("second");
  std::string before = test::read_text(path);
  {
    SizeLimit full(path, 5);
    write_app_log("third, too long for the room left");
  }
  EXPECT_EQ(test::read_text(path), before);
  write_app_log("fourth");
  std::vector<std::string> tails;
  std::istringstream in(test::read_text(path));
  for (std::string line; std::getline(in, line);) tails.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(tails, (std::vector<std::string>{"first", "torn li", "second", "fourth"}));
  reset_app_log_for_tests();
}
