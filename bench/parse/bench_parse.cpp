// Records per second, MB/s and peak memory: building InboxMessage from raw messages (ours)
// against GMime 3 on the same bytes. Two sets: the shared corpus and our large newsletters
// (HTML parts of 100-500 KB with images), each repeated in memory up to about 100 MB.
//
// GMime runs two ways:
//   GMime        the same work as our record: the message parsed, From, To and Subject
//                decoded, List-Unsubscribe read, and every text/* part decoded through
//                GMime's own filters (transfer encoding, then charset to UTF-8) and searched
//                for the unsubscribe phrases and the links near them
//   GMime-struct the MIME structure parsed, From and Subject decoded and the text/plain
//                part returned; no HTML part is ever decoded (less work than our record)
//
//   bench_parse [corpus folder] [megabytes] [--runs=N]
//
// Each measurement is one run in a fresh process (so each tool's peak RSS is its own: the
// worker reads its high-water mark since its exec); the tools alternate, five runs each, and
// the median counts. Peak RSS is reported whole and
// above the loaded input, which every tool holds alike.
#include <gmime/gmime.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/corpus.hpp"
#include "config/settings.hpp"
#include "large_newsletters.hpp"
#include "mail/mail.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> load_set(const std::string& set, const fs::path& dir, std::size_t target_bytes) {
  std::vector<std::string> files;
  if (set == "newsletters") {
    files = tovrand::bench::large_newsletters();
  } else {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.path().extension() != ".eml") continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      files.push_back(ss.str());
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "no .eml files in %s\n", dir.c_str());
    std::exit(1);
  }
  // Separate copies, so a run reads 100 MB of memory rather than one cached set.
  std::vector<std::string> messages;
  std::size_t bytes = 0;
  while (bytes < target_bytes) {
    for (const auto& f : files) {
      messages.push_back(f);
      bytes += f.size();
    }
  }
  return messages;
}

std::size_t ours(const std::vector<std::string>& messages) {
  std::size_t records = 0;
  for (const auto& raw : messages) {
    auto m = tovrand::mail::build_outlook_message(raw, "id", false, std::nullopt, "acc");
    records += m ? 1 : 0;
    asm volatile("" : : "g"(&m) : "memory");
  }
  return records;
}

struct TextPartSearch {
  GMimeTextPart* plain = nullptr;
  GMimeTextPart* any = nullptr;
};

void find_text(GMimeObject*, GMimeObject* part, gpointer data) {
  auto* s = static_cast<TextPartSearch*>(data);
  if (!GMIME_IS_TEXT_PART(part)) return;
  auto* tp = GMIME_TEXT_PART(part);
  if (!s->any) s->any = tp;
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  if (!s->plain && ct && g_mime_content_type_is_type(ct, "text", "plain")) s->plain = tp;
}

// Parses each message with GMime and hands it to `work`, which says whether it made a
// record (a message with a sender).
template <class Work>
std::size_t each_gmime_message(const std::vector<std::string>& messages, Work&& work) {
  std::size_t records = 0;
  for (const auto& raw : messages) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    if (GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr)) {
      InternetAddressList* from = g_mime_message_get_from(msg);
      char* from_text = from ? internet_address_list_to_string(from, nullptr, FALSE) : nullptr;
      work(msg);
      records += (from_text && *from_text) ? 1 : 0;
      g_free(from_text);
      g_object_unref(msg);
    }
    g_object_unref(parser);
    g_object_unref(stream);
  }
  return records;
}

std::size_t gmime_structure(const std::vector<std::string>& messages) {
  return each_gmime_message(messages, [](GMimeMessage* msg) {
    const char* subject = g_mime_message_get_subject(msg);
    asm volatile("" : : "g"(subject) : "memory");
    TextPartSearch search;
    if (GMimeObject* body = g_mime_message_get_mime_part(msg)) {
      if (GMIME_IS_MULTIPART(body))
        g_mime_multipart_foreach(GMIME_MULTIPART(body), find_text, &search);
      else
        find_text(nullptr, body, &search);
    }
    GMimeTextPart* tp = search.plain ? search.plain : search.any;
    char* text = tp ? g_mime_text_part_get_text(tp) : nullptr;
    asm volatile("" : : "g"(text) : "memory");
    g_free(text);
  });
}

// The phrases our record's link search looks for, and its window around a link.
constexpr std::array<std::string_view, 11> kUnsubscribePhrases = {
    "unsubscribe",         "opt-out",        "opt out",         "manage preferences",
    "email preferences",   "stop receiving", "remove me",       "subscription preferences",
    "manage subscription", "update preferences", "email settings"};
constexpr std::size_t kLinkWindow = 500;

struct UnsubscribeScan {
  std::string lower;
  std::vector<std::size_t> phrase_at;
  std::vector<std::string> links;
};

// A plain search of one decoded text: the ASCII lower case, every phrase found with memmem,
// then every http(s) link kept when a phrase lies within 500 bytes of it.
void search_unsubscribe(const char* text, std::size_t n, UnsubscribeScan& s) {
  s.lower.assign(text, n);
  for (char& c : s.lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  const char* t = s.lower.data();
  s.phrase_at.clear();
  for (std::string_view p : kUnsubscribePhrases)
    for (const char* at = t; (at = static_cast<const char*>(memmem(at, n - (at - t), p.data(), p.size())));
         ++at)
      s.phrase_at.push_back(static_cast<std::size_t>(at - t));
  if (s.phrase_at.empty()) return;
  std::sort(s.phrase_at.begin(), s.phrase_at.end());
  for (const char* at = t; (at = static_cast<const char*>(memmem(at, n - (at - t), "http", 4))); ++at) {
    std::size_t start = static_cast<std::size_t>(at - t), end = start + 4;
    if (end < n && t[end] == 's') ++end;
    if (n - end < 3 || std::memcmp(t + end, "://", 3) != 0) continue;
    while (end < n && !std::strchr("\"'<>() \t\r\n", t[end])) ++end;
    std::size_t from = start >= kLinkWindow ? start - kLinkWindow : 0;
    auto near = std::lower_bound(s.phrase_at.begin(), s.phrase_at.end(), from);
    if (near != s.phrase_at.end() && *near < end + kLinkWindow) s.links.emplace_back(text + start, end - start);
    at = t + end - 1;
  }
}

void scan_text_part(GMimeObject*, GMimeObject* part, gpointer data) {
  if (!GMIME_IS_TEXT_PART(part)) return;
  // Transfer decoding and the charset filter to UTF-8, both GMime's own.
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  if (!text) return;
  search_unsubscribe(text, std::strlen(text), *static_cast<UnsubscribeScan*>(data));
  g_free(text);
}

std::size_t gmime_full(const std::vector<std::string>& messages) {
  UnsubscribeScan scan;
  return each_gmime_message(messages, [&](GMimeMessage* msg) {
    InternetAddressList* to = g_mime_message_get_to(msg);
    char* to_text = to ? internet_address_list_to_string(to, nullptr, FALSE) : nullptr;
    const char* subject = g_mime_message_get_subject(msg);
    const char* list_unsubscribe = g_mime_object_get_header(GMIME_OBJECT(msg), "List-Unsubscribe");
    asm volatile("" : : "g"(subject), "g"(list_unsubscribe), "g"(to_text) : "memory");
    scan.links.clear();
    g_mime_message_foreach(msg, scan_text_part, &scan);
    asm volatile("" : : "g"(&scan) : "memory");
    g_free(to_text);
  });
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// This process's own peak resident set since its exec. Not getrusage's ru_maxrss: that also
// holds the forked copy of the parent which the exec replaced.
long peak_resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// One run in this process; prints "records seconds bytes messages input_kib peak_kib".
int worker(const std::string& tool, const std::string& set, const fs::path& dir, std::size_t megabytes) {
  tovrand::set_settings(tovrand::Settings{});
  const bool gmime = tool != "ours";
  if (gmime) g_mime_init();
  std::vector<std::string> messages = load_set(set, dir, megabytes * 1'000'000);
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();
  long input_kib = resident_kib();
  auto start = std::chrono::steady_clock::now();
  std::size_t records = tool == "ours" ? ours(messages) : tool == "gmime" ? gmime_full(messages) : gmime_structure(messages);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu %.6f %zu %zu %ld %ld\n", records, secs, bytes, messages.size(), input_kib, peak_resident_kib());
  if (gmime) g_mime_shutdown();
  return 0;
}

struct Run {
  double records_per_s = 0, mb_per_s = 0, peak_mib = 0, above_input_mib = 0;
  std::size_t messages = 0, bytes = 0, records = 0;
};

Run run_worker(const char* self, const std::string& tool, const std::string& set, const fs::path& dir,
               std::size_t megabytes) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::string mb = std::to_string(megabytes);
    execl(self, self, "--worker", tool.c_str(), set.c_str(), dir.c_str(), mb.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Run r;
  double secs = 0;
  long input_kib = 0, peak_kib = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%zu %lf %zu %zu %ld %ld", &r.records, &secs, &r.bytes, &r.messages, &input_kib,
                  &peak_kib) != 6) {
    std::fprintf(stderr, "%s run on %s failed\n", tool.c_str(), set.c_str());
    std::exit(1);
  }
  r.records_per_s = static_cast<double>(r.messages) / secs;
  r.mb_per_s = static_cast<double>(r.bytes) / 1e6 / secs;
  r.peak_mib = static_cast<double>(peak_kib) / 1024.0;
  r.above_input_mib = static_cast<double>(std::max(0L, peak_kib - input_kib)) / 1024.0;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--worker")
    return worker(argv[2], argv[3], argv[4], std::strtoul(argv[5], nullptr, 10));

  std::optional<fs::path> given;
  std::size_t megabytes = 100;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--runs=")) runs = std::max(1, std::atoi(a.c_str() + 7));
    else if (fs::is_directory(a)) given = a;
    else megabytes = std::strtoul(a.c_str(), nullptr, 10);
  }
  const fs::path dir = tovrand::bench::corpus_dir_or_exit(given);
  const char* self = "/proc/self/exe";
  char path[4096];
  ssize_t len = readlink(self, path, sizeof path - 1);
  if (len > 0) {
    path[len] = '\0';
    self = path;
  }

  const std::array<const char*, 3> tools = {"ours", "gmime", "gmime-structure"};
  const std::array<const char*, 3> names = {"ours", "GMime", "GMime-struct"};
  for (std::string set : {"corpus", "newsletters"}) {
    std::array<std::vector<Run>, 3> results;
    for (int k = 0; k < runs; ++k) {
      // Rotate which tool goes first, so drifting machine load weighs on all alike.
      for (std::size_t j = 0; j < tools.size(); ++j) {
        std::size_t t = (j + static_cast<std::size_t>(k)) % tools.size();
        results[t].push_back(run_worker(self, tools[t], set, dir, megabytes));
      }
    }
    auto med = [](const std::vector<Run>& rs, double Run::*field) {
      std::vector<double> v;
      for (const Run& r : rs) v.push_back(r.*field);
      return median(v);
    };
    const Run& first = results[0].front();
    std::printf("\n%s: %zu messages, %.1f MB in memory; median of %d alternating runs each\n", set.c_str(),
                first.messages, static_cast<double>(first.bytes) / 1e6, runs);
    std::printf("%-12s %12s %10s %14s %18s\n", "tool", "records/s", "MB/s", "peak RSS MiB", "above input MiB");
    for (std::size_t t = 0; t < tools.size(); ++t)
      std::printf("%-12s %12.0f %10.1f %14.1f %18.1f\n", names[t], med(results[t], &Run::records_per_s),
                  med(results[t], &Run::mb_per_s), med(results[t], &Run::peak_mib),
                  med(results[t], &Run::above_input_mib));
    const double ours_rate = med(results[0], &Run::records_per_s);
    std::printf("ratio ours / GMime (same work: text parts decoded and searched): %.2fx records/s\n",
                ours_rate / med(results[1], &Run::records_per_s));
    std::printf("ratio ours / GMime-struct (structure only, HTML never decoded): %.2fx records/s\n",
                ours_rate / med(results[2], &Run::records_per_s));
    std::printf("records built: ours %zu, GMime %zu, GMime-struct %zu\n", first.records, results[1].front().records,
                results[2].front().records);
  }
  return 0;
}
