// Times each briefing command on full files: 6,000 records, 1,000 bodies of 8 KB text and
// 30 KB blocks (about 40 MB), 2,200 checkpoints. The commands run on the main thread and
// freeze the window while they read, so each one should stay under 100 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "support/headless_app.hpp"

using namespace tovrand;
namespace fs = std::filesystem;

namespace {

// Compared with each command's median, not its slowest run. A median of exactly 100 ms still
// passes.
constexpr double kLimitMs = 100.0;

// Adds whole words until the size is reached, so the text can run a few bytes over: at 58 of 60
// bytes, "invoice " takes it to 66. Sizes are in bytes, and the accented words and the euro sign
// take more than one byte per character.
std::string filler(std::mt19937& rng, std::size_t bytes, bool markup) {
  static const char* words[] = {"invoice", "meeting", "please", "review", "the", "attached", "update", "quarterly",
                                "schedule", "reply", "thanks", "déjà", "naïve", "€", "report"};
  std::string s;
  while (s.size() < bytes) {
    // Openings and closings are drawn independently, so the result only resembles block markup and
    // need not parse. It is stored as a JSON string, where its many quotes have to be escaped.
    if (markup && rng() % 7 == 0) s += R"({"t":"p","c":[{"t":"text","v":")";
    s += words[rng() % std::size(words)];
    // The test on `markup` comes first, so plain text uses one random draw per word and no more.
    s += markup && rng() % 5 == 0 ? "\"}]}," : " ";
  }
  return s;
}

// The seed is fixed, so repeated runs measure the same content. The three streams close when the
// function returns, which has to happen before main reads the file sizes or runs a command.
void write_files(const fs::path& dir) {
  std::mt19937 rng(42);
  std::ofstream rec(dir / "briefings.jsonl", std::ios::binary);
  for (int i = 0; i < 6000; ++i) {
    // Record 0 becomes "acct-0:uid:7000:100". The commands in main ask for ids by their literal
    // text, so a change to this pattern must be carried over to them and to the bodies below.
    Json r = {{"id", fmt::format("acct-{}:uid:{}:{}", i % 3, 7000 + i, 100 + i)},
              {"ts", 1'760'000'000'000LL + i * 60'000LL},
              {"accountId", fmt::format("acct-{}", i % 3)},
              {"messageId", fmt::format("<m{}@example.com>", i)},
              {"from", "Sender Name <sender@example.com>"},
              {"subject", filler(rng, 60, false)},
              {"disposition", i % 4 ? "allowed" : "filtered"},
              {"unsubscribed", false},
              {"category", "newsletter"},
              {"confidence", 87.5},
              {"needsAction", i % 60 == 0},
              {"actionSummary", filler(rng, 80, false)},
              {"actionType", "reply"},
              {"importance", "normal"},
              {"evidence", filler(rng, 200, false)},
              {"analysisSource", "llm"}};
    // One record in 60 is an open action, 100 in all. Record 0 is among them, and it is the one
    // the resolve command names.
    if (i % 60 == 0) r["actionStatus"] = "open";
    r["schemaVersion"] = 2;
    rec << dump_json(r) << '\n';
  }
  std::ofstream bodies(dir / "briefing_bodies.jsonl", std::ios::binary);
  for (int i = 0; i < 1000; ++i) {
    // Bodies belong to the newest records, which every compaction keeps.
    int k = 5000 + i;
    // Must build the same id as the record loop does for k. At i = 997, k is 5997 and the id is
    // "acct-0:uid:12997:6097", the body that main fetches.
    Json b = {{"id", fmt::format("acct-{}:uid:{}:{}", k % 3, 7000 + k, 100 + k)},
              {"ts", 1'760'000'000'000LL + i},
              {"text", filler(rng, 8 * 1024, false)},
              {"blocks", filler(rng, 30 * 1024, true)},
              {"schemaVersion", 1}};
    bodies << dump_json(b) << '\n';
  }
  std::ofstream cps(dir / "briefing_checkpoints.jsonl", std::ios::binary);
  for (int i = 0; i < 2200; ++i) {
    Json ids = Json::array();
    // These ids only give the line a realistic length: their uid part stays below 2200 while the
    // records start at 7000, so they match no record.
    for (int k = 0; k < 20; ++k) ids.push_back(fmt::format("acct-0:uid:{}:{}", i, k));
    // Checkpoints are one hour apart and rotate over three schedules. The newest for "s1" is
    // cp-2197, close to the end of the file.
    Json c = {{"id", fmt::format("cp-{}", i)},
              {"scheduleId", fmt::format("s{}", i % 3)},
              {"generatedAt", 1'760'000'000'000LL + i * 3'600'000LL},
              {"periodStart", 0},
              {"periodEnd", 1'760'000'000'000LL + i * 3'600'000LL},
              {"counts", {{"newActions", 1}, {"outstandingActions", 2}, {"fyi", 3}, {"filtered", 4}, {"blocked", 5}}},
              {"newRecordIds", ids},
              {"carriedOverActionIds", Json::array()},
              {"schemaVersion", 1},
              {"occurrenceKey", fmt::format("2026-01-01T{:05}", i)},
              {"summary", filler(rng, 600, false)}};
    cps << dump_json(c) << '\n';
  }
}

struct Line {
  std::string name;
  double median_ms;
};

}  // namespace

int main() {
  test::HeadlessApp app;
  write_files(app.data_dir());
  std::printf("files: briefings.jsonl %.1f MB, briefing_bodies.jsonl %.1f MB, briefing_checkpoints.jsonl %.1f MB\n",
              fs::file_size(app.data_dir() / "briefings.jsonl") / 1e6,
              fs::file_size(app.data_dir() / "briefing_bodies.jsonl") / 1e6,
              fs::file_size(app.data_dir() / "briefing_checkpoints.jsonl") / 1e6);
  // Shared by the three recording commands, so no new id repeats. With five runs each they use
  // new-1 to new-5, body-6 to body-10 and cp-new-11 to cp-new-15.
  int n = 0;
  auto fresh_record = [&] {
    ++n;
    // The timestamp lies after that of every generated record, so each added record is the newest
    // so far.
    return Json{{"record",
                 {{"id", fmt::format("new-{}", n)}, {"ts", 1'770'000'000'000LL + n}, {"accountId", "acct-0"},
                  {"from", "x"}, {"subject", "y"}, {"disposition", "allowed"}, {"unsubscribed", false},
                  {"analysisSource", "deterministic"}, {"schemaVersion", 1}}}};
  };
  std::string body_text(8 * 1024, 'x');
  // Arguments are functions because each run needs a fresh value. The commands run in this order
  // on the same files, so later ones work on whatever earlier ones have written.
  std::vector<std::pair<std::string, std::function<Json()>>> cmds = {
      {"query_briefing_records", [] { return Json{{"start", 0}, {"end", INT64_MAX}}; }},
      {"list_open_briefing_actions", [] { return Json::object(); }},
      {"get_briefing_records_by_ids", [] { return Json{{"ids", {"acct-0:uid:7000:100", "acct-1:uid:12000:5100"}}}; }},
      {"resolve_briefing_action", [] { return Json{{"id", "acct-0:uid:7000:100"}, {"resolvedAt", 1}}; }},
      {"record_briefing_record", fresh_record},
      {"record_briefing_body",
       [&] { return Json{{"id", fmt::format("body-{}", ++n)}, {"ts", 1}, {"text", body_text}, {"blocks", body_text}}; }},
      {"get_briefing_body", [] { return Json{{"id", "acct-0:uid:12997:6097"}}; }},
      {"latest_briefing_checkpoint", [] { return Json{{"scheduleId", "s1"}}; }},
      {"briefing_run_days", [] { return Json{{"startMs", 0}, {"endMs", INT64_MAX}, {"tzOffsetMinutes", -300}}; }},
      {"record_briefing_checkpoint",
       [&] {
         return Json{{"checkpoint",
                      {{"id", fmt::format("cp-new-{}", ++n)}, {"scheduleId", "s1"}, {"generatedAt", 1}, {"periodStart", 0},
                       {"periodEnd", 1}, {"counts", {1, 2, 3, 4, 5}}, {"schemaVersion", 1}}}};
       }},
  };
  std::printf("%-30s %10s %10s %8s\n", "command", "ours ms", "limit ms", "ratio");
  bool over = false;
  for (auto& [name, args] : cmds) {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      // Built before the clock starts, so making the arguments is not timed.
      auto a = args();
      // Timed on the main thread from the call to the reply text the page would receive.
      bool ok = false;
      std::string reply;
      double took = 0;
      app.shell.run_on_main_and_wait([&] {
        auto t0 = std::chrono::steady_clock::now();
        invoke_handler(app.handle(), command_table(), name, a, [&](bool good, std::string json) {
          took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
          ok = good;
          reply = std::move(json);
        });
      });
      if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", name.c_str(), reply.substr(0, 300).c_str());
        return 1;
      }
      // A successful reply is not enough, since a quick miss would give a flattering time. The
      // generated blocks alone are at least 30 KB, so a shorter reply cannot hold the body.
      if (name == "get_briefing_body" && reply.size() < 30 * 1024) {
        std::fprintf(stderr, "get_briefing_body found nothing\n");
        return 1;
      }
      ms.push_back(took);
    }
    std::sort(ms.begin(), ms.end());
    // The middle of five sorted runs: 12, 9, 40, 11 and 10 give 11, so a single slow run does not
    // count against the command.
    double med = ms[2];
    // Once set it stays set, and the loop goes on so that the table still shows the remaining
    // commands.
    over = over || med > kLimitMs;
    std::printf("%-30s %10.1f %10.0f %8.2f\n", name.c_str(), med, kLimitMs, med / kLimitMs);
  }
  std::ifstream bodies(app.data_dir() / "briefing_bodies.jsonl", std::ios::binary);
  std::size_t lines = 0;
  // 1,000 bodies were generated and five recorded, so 1,005 lines means that none was dropped.
  for (std::string l; std::getline(bodies, l);) ++lines;
  std::printf("bodies kept: %zu lines\n", lines);
  // Status 2 means that a median was over the limit, while 1 is kept for a command that failed or
  // found no body.
  return over ? 2 : 0;
}
