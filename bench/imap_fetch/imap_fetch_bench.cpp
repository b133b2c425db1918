// The first download of a 5,000-message INBOX (then of a 20,000-message one, which no
// longer fits one command line written id by id) from a local Dovecot over TLS: ours against
// mbsync, in one run, on the same mailbox, each as its own process so that both wall time
// and peak memory (the child's maximum resident set) are measured the same way.
//   ours    connect, SELECT and the fetch of every message with its record built (the road
//           of imap::fetch_inbox without its 500-message cap); records are counted and let go
//   mbsync  pulling the same INBOX into an empty Maildir with FSync off (nothing waits for
//           the disk; the page cache takes the files)
// Each child runs through a launcher forked before the benchmark loads anything, so its peak
// RSS is its own (common/child_launcher.hpp). Runs alternate, one warm-up each, then the
// median of 5 (of 3 for 20,000). The benchmark fails (exit 1) when
// our fetch left the bulk road, returned fewer records than the mailbox holds, or mbsync
// failed: a figure from a fallback or a partial download means nothing; and when it finds no
// corpus (common/corpus.hpp).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/child_launcher.hpp"
#include "common/corpus.hpp"
#include "config/settings.hpp"
#include "imap/imap.hpp"
#include "mail/mail.hpp"
#include "support/dovecot.hpp"
#include "support/imap_test_log.hpp"
#include "support/temp_dir.hpp"

using namespace tovrand;
namespace fs = std::filesystem;

namespace {

struct BenchSize {
  int messages;
  int runs;
};
constexpr BenchSize kSizes[] = {{5000, 5}, {20000, 3}};

// The shared corpus, cycled to `count` messages.
std::vector<std::string> sample_messages(const std::vector<std::string>& corpus, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(corpus[static_cast<std::size_t>(i) % corpus.size()]);
  return out;
}

// The child: one first download. Prints "records=N exists=M fallback=0|1"; exit 0 only for
// a complete download on the bulk road: every message that makes a record (one with a
// sender; `expected` of them) made one.
int fetch_once(int port, const char* ca_file, std::size_t expected) {
  Settings s = settings();
  s.imap_host = "127.0.0.1";
  s.imap_port = port;
  s.extra_ca_file = ca_file;
  set_settings(std::move(s));
  test::AppLogCapture log;
  auto conn = imap::connect(test::Dovecot::user, test::Dovecot::password);
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().c_str());
    return 2;
  }
  auto st = imap::select_inbox(conn->session);
  if (!st) {
    std::fprintf(stderr, "select: %s\n", st.error().c_str());
    return 2;
  }
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 1; i <= st->exists; ++i) ids.push_back(i);
  std::size_t records = 0;
  auto done = imap::fetch_messages_each(conn->session, "bench", std::move(ids), imap::kFetchItems, std::nullopt,
                                        &imap::fetch_by_sequence_each,
                                        [&](mail::InboxMessage&&) { ++records; });
  bool fallback = !log.stage("fetch.messages.bulk.fallback").empty();
  std::printf("records=%zu exists=%u fallback=%d\n", records, st->exists, fallback ? 1 : 0);
  if (!done) {
    std::fprintf(stderr, "fetch: %s\n", done.error().c_str());
    return 2;
  }
  return !fallback && records == expected ? 0 : 3;
}

std::size_t maildir_files(const fs::path& inbox) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& sub : {"cur", "new"})
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(inbox / sub, ec)) ++n;
  return n;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One mailbox size: fills the INBOX afresh, then the alternating runs and their medians.
int run_size(test::Dovecot& server, const std::vector<std::string>& corpus, int messages_in_box, int runs) {
  test::TempDir work;
  server.doveadm("expunge -u test mailbox INBOX all");
  std::size_t bytes = 0, expected = 0;
  {
    auto messages = sample_messages(corpus, messages_in_box);
    for (const auto& m : messages) {
      bytes += m.size();
      if (mail::build_outlook_message(m, "bench", false, std::nullopt, "bench")) ++expected;
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    server.deliver(messages, "INBOX", now.count() - 86'400);
  }
  {
    std::ofstream conf(work / "mbsyncrc");
    conf << "FSync no\n\nIMAPAccount bench\nHost 127.0.0.1\nPort " << server.port() << "\nUser "
         << test::Dovecot::user << "\nPass " << test::Dovecot::password << "\nSSLType IMAPS\nCertificateFile "
         << server.ca_file().string() << "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath "
         << (work / "maildir").string() << "/\nInbox " << (work / "maildir" / "INBOX").string()
         << "\n\nChannel bench\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\nSyncState *\n";
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> ours_cmd = {self, "--fetch-once", std::to_string(server.port()),
                                             server.ca_file().string(), std::to_string(expected)};
  const std::vector<std::string> mbsync_cmd = {"mbsync", "-q", "-c", (work / "mbsyncrc").string(), "bench"};

  std::vector<double> ours_ms, mbsync_ms, ours_cpu, mbsync_cpu;
  std::vector<long> ours_rss, mbsync_rss;
  for (int i = 0; i <= runs; ++i) {  // run 0 warms Dovecot's index and the page cache
    auto ours = bench::ChildLauncher::run(ours_cmd, false);
    if (ours.status != 0) {
      std::fprintf(stderr, "FAILED: our fetch did not download the whole mailbox on the bulk road (exit %d): %s\n",
                   ours.status, ours.out.c_str());
      return 1;
    }
    // Every mbsync run starts from an empty Maildir and no sync state.
    fs::remove_all(work / "maildir");
    fs::create_directories(work / "maildir");
    auto theirs = bench::ChildLauncher::run(mbsync_cmd, true);
    std::size_t files = maildir_files(work / "maildir" / "INBOX");
    if (theirs.status != 0 || files != static_cast<std::size_t>(messages_in_box)) {
      std::fprintf(stderr, "FAILED: mbsync exited %d with %zu of %d messages\n", theirs.status, files, messages_in_box);
      return 1;
    }
    if (i == 0) continue;
    ours_ms.push_back(ours.ms);
    ours_cpu.push_back(ours.cpu_ms);
    mbsync_cpu.push_back(theirs.cpu_ms);
    ours_rss.push_back(ours.max_rss_kib);
    mbsync_ms.push_back(theirs.ms);
    mbsync_rss.push_back(theirs.max_rss_kib);
  }
  double ours = median(ours_ms), theirs = median(mbsync_ms);
  std::printf("%d messages (%.1f MB), first download over TLS from loopback Dovecot, median of %d:\n", messages_in_box,
              static_cast<double>(bytes) / 1e6, runs);
  std::printf("  tovrand  %7.1f ms (CPU %6.1f ms)  peak RSS %6.1f MiB\n", ours, median(ours_cpu),
              static_cast<double>(median(ours_rss)) / 1024);
  std::printf("  mbsync   %7.1f ms (CPU %6.1f ms)  peak RSS %6.1f MiB  (FSync no)\n", theirs, median(mbsync_cpu),
              static_cast<double>(median(mbsync_rss)) / 1024);
  std::printf("  tovrand/mbsync time = %.2f\n", theirs > 0 ? ours / theirs : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--fetch-once")
    return fetch_once(std::atoi(argv[2]), argv[3], std::strtoull(argv[4], nullptr, 10));

  // Before anything is loaded: the children's peak RSS must not take in ours.
  bench::ChildLauncher::start();
  const auto corpus_dir = bench::corpus_dir_or_exit();
  const auto corpus = bench::corpus_messages(corpus_dir);
  std::printf("corpus: %zu messages from %s\n", corpus.size(), corpus_dir.c_str());
  auto floor = bench::ChildLauncher::run({"true"}, true);
  std::printf("a child's floor: /bin/true peaks at %.1f MiB through the launcher\n",
              static_cast<double>(floor.max_rss_kib) / 1024);
  test::Dovecot server;
  for (const auto& size : kSizes)
    if (int r = run_size(server, corpus, size.messages, size.runs); r != 0) return r;
  return 0;
}
