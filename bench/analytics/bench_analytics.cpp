// Times the analytics commands on a log of 1,000,000 events (about 155 MB) through the
// command table, and one Python json pass over the same file for scale. The commands run on
// the main thread: each should stay under one second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "support/headless_app.hpp"

using namespace tovrand;

namespace {

// Posts the handler to the main thread and blocks until it has run, so the lambdas may safely hold
// references to these locals. The result is read as soon as the wait ends: a command has to reply
// before its handler call returns, or `ok` is still false and the whole benchmark exits with 1.
double call_ms(test::HeadlessApp& app, const std::string& name, const Json& args, std::string& reply) {
  bool ok = false;
  double took = 0;
  app.shell.run_on_main_and_wait([&] {
    auto t0 = std::chrono::steady_clock::now();
    invoke_handler(app.handle(), command_table(), name, args, [&](bool good, std::string json) {
      // The clock stops before the reply is moved out, so the figure covers the command and the
      // building of its JSON text, not the hand-over.
      took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ok = good;
      reply = std::move(json);
    });
  });
  if (!ok) {
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), reply.substr(0, 200).c_str());
    std::exit(1);
  }
  return took;
}

}  // namespace

int main() {
  test::HeadlessApp app;
  auto path = app.data_dir() / "analytics.jsonl";
  const std::int64_t now = 1'765'000'000'000LL;
  {
    std::mt19937 rng(7);
    const char* actions[] = {"archived", "trashed", "moved", "labeled", "unsubscribed", "allowed", "quarantined"};
    // The stream lives in this inner block so that it is flushed and closed before the file size
    // is read and the first command opens the log.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 1'000'000; ++i) {
      std::int64_t ts = now - static_cast<std::int64_t>(rng() % (400ULL * 86'400'000ULL));
      const char* action = actions[rng() % 7];
      // Doubled braces come out as single ones. For i = 42 and "moved" the id is
      // "act-0000042:moved", while activityItemId stays "act-0000042".
      out << fmt::format(R"({{"id":"act-{:07}:{}","ts":{},"accountId":"acct-{}","action":"{}","matchedRuleId":"rule-{}","category":"newsletter","confidence":87.5,"activityItemId":"act-{:07}"}})",
                         i, action, ts, rng() % 3, action, rng() % 20, i)
          << '\n';
    }
  }
  std::printf("log: %.0f MB, 1,000,000 events\n", static_cast<double>(std::filesystem::file_size(path)) / 1e6);
  std::string reply;
  struct Row {
    std::string name;
    Json args;
  };
  std::vector<Row> rows = {
      {"lifetime_analytics_summary", Json::object()},
      {"query_analytics", Json{{"start", 0}, {"end", now}}},
      {"query_analytics", Json{{"start", now - 90LL * 86'400'000}, {"end", now}}},
      {"record_analytics_event", Json{{"id", "x"}, {"ts", now}, {"accountId", "acct-0"}, {"action", "moved"}}},
  };
  // Python's json module over the same lines, summing the time saved: the scale of a plain pass.
  auto py = fmt::format(
      "python3 -c \"import json,sys\nsec={{'moved':12,'label':6,'labeled':6,'trashed':10,'blocked':5,'archived':8,"
      "'quarantined':20,'unsubscribed':90}}\nt=0\nfor l in open(sys.argv[1]):\n  e=json.loads(l); t+=sec.get(e['action'],0)\n\" {}",
      path.string());
  auto p0 = std::chrono::steady_clock::now();
  // The Python time includes starting the shell and the interpreter. Actions without an entry in
  // its table, such as "allowed", add 0.
  int rc = std::system(py.c_str());
  double py_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p0).count();
  std::printf("%-34s %10s %12s %8s\n", "command", "ours ms", "python ms", "ratio");
  for (auto& r : rows) {
    std::vector<double> ms;
    for (int i = 0; i < 3; ++i) ms.push_back(call_ms(app, r.name, r.args, reply));
    std::sort(ms.begin(), ms.end());
    // Two rows share this command name, so the start argument tells them apart in the printed
    // table.
    std::string label = r.name == "query_analytics"
                            ? fmt::format("query_analytics ({})", r.args["start"] == 0 ? "all time" : "90 days")
                            : r.name;
    // ms[1] is the median of the three sorted runs: 40, 30 and 90 give 40. Against a Python pass
    // of 400 ms the ratio is 0.10, so below 1 means the command was faster.
    std::printf("%-34s %10.1f %12.0f %8.2f\n", label.c_str(), ms[1], rc == 0 ? py_ms : -1.0, ms[1] / py_ms);
  }
  return 0;
}
