// The IMAP fetch against mbsync on one 5,000-message INBOX of a local Dovecot (TLS on
// loopback). Three measurements in one run:
//   tovrand/bulk_fetch_all  connect, SELECT and the bulk FETCH of all 5,000 messages with
//                           their records built (the road of imap::fetch_inbox, uncapped)
//   tovrand/fetch_inbox     imap::fetch_inbox itself (it keeps the newest 500 by design)
//   mbsync/sync_all         mbsync pulling the same INBOX into an empty temporary Maildir
// and the ratio of mbsync to the bulk fetch (both move every message).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/settings.hpp"
#include "imap/imap.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/dovecot.hpp"
#include "support/temp_dir.hpp"

using namespace tovrand;
namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 5000;

struct Fixture {
  test::Dovecot server;
  test::TempDir work;
  HeadlessShell shell;
  AppState state;
  std::vector<double> ours_ms, mbsync_ms;
  std::size_t bytes = 0;

  Fixture() {
    server.use_in_settings();
    auto messages = sample_messages();
    for (const auto& m : messages) bytes += m.size();
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    server.deliver(messages, "INBOX", now.count() - 86'400);
    // Let Dovecot build its index once, so every measured run meets the same warm server.
    auto conn = imap::connect(test::Dovecot::user, test::Dovecot::password);
    auto st = imap::select_inbox(conn->session);
    (void)conn->session.fetch("1:*", imap::kFetchItems);
    std::ofstream conf(work / "mbsyncrc");
    conf << "IMAPAccount bench\nHost 127.0.0.1\nPort " << server.port() << "\nUser " << test::Dovecot::user
         << "\nPass " << test::Dovecot::password << "\nSSLType IMAPS\nCertificateFile " << server.ca_file().string()
         << "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << (work / "maildir").string()
         << "/\nInbox " << (work / "maildir" / "INBOX").string()
         << "\n\nChannel bench\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\nSyncState *\n";
  }

  // The shared corpus when it is there (cycled), else generated messages of a few KiB.
  static std::vector<std::string> sample_messages() {
    std::vector<std::string> corpus;
    const char* env = std::getenv("TOVRAND_CORPUS_DIR");
    fs::path dir = env ? fs::path(env) : fs::path(TOVRAND_CORPUS_DIR);
    std::error_code ec;
    for (const auto& sub : {"legacy", "rfc"}) {
      for (const auto& e : fs::directory_iterator(dir / sub, ec)) {
        if (e.path().extension() != ".eml") continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        corpus.push_back(ss.str());
      }
    }
    std::sort(corpus.begin(), corpus.end());
    std::vector<std::string> out;
    for (int i = 0; i < kMessages; ++i) {
      if (!corpus.empty()) {
        out.push_back(corpus[i % corpus.size()]);
        continue;
      }
      test::TestMessage m;
      m.subject = "Newsletter " + std::to_string(i);
      m.message_id = "bench-" + std::to_string(i) + "@example.com";
      m.extra_headers = {"List-Unsubscribe: <https://example.com/u?i=" + std::to_string(i) + ">"};
      m.body.clear();
      for (int k = 0; k < 60; ++k) m.body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit " + std::to_string(k) + "\r\n";
      out.push_back(m.text());
    }
    return out;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void BM_BulkFetchAll(benchmark::State& state) {
  auto& f = fixture();
  std::size_t records = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    auto conn = imap::connect(test::Dovecot::user, test::Dovecot::password);
    if (!conn) state.SkipWithError(conn.error().c_str());
    auto st = imap::select_inbox(conn->session);
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 1; i <= st->exists; ++i) ids.push_back(i);
    auto got = imap::fetch_messages(conn->session, "bench", std::move(ids), imap::kFetchItems, std::nullopt,
                                    &imap::fetch_by_sequence);
    records = got ? got->size() : 0;
    f.ours_ms.push_back(ms_since(t));
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["MB"] = static_cast<double>(f.bytes) / 1e6;
}

void BM_FetchInbox(benchmark::State& state) {
  auto& f = fixture();
  std::size_t records = 0;
  for (auto _ : state) {
    auto r = imap::fetch_inbox(test::Dovecot::user, test::Dovecot::password, "bench", "icloud", 7,
                               AppHandle{&f.shell, &f.state}, 0.0, 1.0);
    if (!r) state.SkipWithError(r.error().c_str());
    records = r ? r->size() : 0;
    f.shell.clear_events();
  }
  state.counters["records"] = static_cast<double>(records);
}

void BM_Mbsync(benchmark::State& state) {
  auto& f = fixture();
  const std::string cmd = "mbsync -q -c '" + (f.work / "mbsyncrc").string() + "' bench >/dev/null 2>&1";
  for (auto _ : state) {
    // Every run starts from an empty local Maildir and no sync state (outside the timing).
    fs::remove_all(f.work / "maildir");
    fs::create_directories(f.work / "maildir");
    auto t = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double ms = ms_since(t);
    f.mbsync_ms.push_back(ms);
    state.SetIterationTime(ms / 1000);
    if (rc != 0) {
      state.SkipWithError("mbsync failed");
      break;
    }
  }
  std::size_t files = 0;
  for (const auto& sub : {"cur", "new"})
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.work / "maildir" / "INBOX" / sub)) ++files;
  state.counters["messages"] = static_cast<double>(files);
}

BENCHMARK(BM_BulkFetchAll)->Name("tovrand/bulk_fetch_all")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FetchInbox)->Name("tovrand/fetch_inbox_500_newest")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Mbsync)->Name("mbsync/sync_all")->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  auto& f = fixture();
  double ours = median(f.ours_ms), theirs = median(f.mbsync_ms);
  std::printf("\n%d messages (%.1f MB): tovrand bulk fetch %.1f ms, mbsync %.1f ms (medians); mbsync/tovrand = %.2f\n",
              kMessages, static_cast<double>(f.bytes) / 1e6, ours, theirs, ours > 0 ? theirs / ours : 0.0);
  benchmark::Shutdown();
  return 0;
}
