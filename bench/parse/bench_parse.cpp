// Records per second and MB/s: building InboxMessage from raw messages (ours) against
// GMime 3 parsing the message, decoding From and Subject and getting the text part, on the
// same bytes in one run. The corpus is repeated in memory up to about 100 MB.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "mail/mail.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> g_messages;
std::size_t g_bytes = 0;

void load(const fs::path& dir, std::size_t target_bytes) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() != ".eml") continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    files.push_back(ss.str());
  }
  if (files.empty()) {
    std::fprintf(stderr, "no .eml files in %s\n", dir.c_str());
    std::exit(1);
  }
  // Separate copies, so the run reads 100 MB of memory rather than one cached corpus.
  while (g_bytes < target_bytes) {
    for (const auto& f : files) {
      g_messages.push_back(f);
      g_bytes += f.size();
    }
  }
}

void Ours(benchmark::State& state) {
  std::size_t records = 0;
  for (auto _ : state) {
    for (const auto& raw : g_messages) {
      auto m = tovrand::mail::build_outlook_message(raw, "id", false, std::nullopt, "acc");
      records += m ? 1 : 0;
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_messages.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
  state.counters["records_built"] = static_cast<double>(records) / static_cast<double>(state.iterations());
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

void Gmime(benchmark::State& state) {
  std::size_t records = 0;
  for (auto _ : state) {
    for (const auto& raw : g_messages) {
      GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
      if (msg) {
        InternetAddressList* from = g_mime_message_get_from(msg);
        char* from_text = from ? internet_address_list_to_string(from, nullptr, FALSE) : nullptr;
        const char* subject = g_mime_message_get_subject(msg);
        benchmark::DoNotOptimize(subject);
        TextPartSearch search;
        if (GMimeObject* body = g_mime_message_get_mime_part(msg)) {
          if (GMIME_IS_MULTIPART(body))
            g_mime_multipart_foreach(GMIME_MULTIPART(body), find_text, &search);
          else
            find_text(nullptr, body, &search);
        }
        GMimeTextPart* tp = search.plain ? search.plain : search.any;
        char* text = tp ? g_mime_text_part_get_text(tp) : nullptr;
        benchmark::DoNotOptimize(text);
        records += (from_text && *from_text) ? 1 : 0;
        g_free(text);
        g_free(from_text);
        g_object_unref(msg);
      }
      g_object_unref(parser);
      g_object_unref(stream);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_messages.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
  state.counters["records_built"] = static_cast<double>(records) / static_cast<double>(state.iterations());
}

// Prints the usual table, then the two throughputs side by side and their ratio.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      double secs = r.GetAdjustedRealTime() / 1e9;  // time unit is ns by default
      if (r.time_unit == benchmark::kMillisecond) secs = r.GetAdjustedRealTime() / 1e3;
      double recs = static_cast<double>(g_messages.size()) / secs;
      double mbs = static_cast<double>(g_bytes) / 1e6 / secs;
      rates_[r.run_name.function_name] = {recs, mbs};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\ncorpus: %zu messages, %.1f MB in memory\n", g_messages.size(), g_bytes / 1e6);
    for (const auto& [name, rate] : rates_)
      std::printf("%-8s %12.0f records/s %10.1f MB/s\n", name.c_str(), rate.first, rate.second);
    auto ours = rates_.find("Ours"), gmime = rates_.find("Gmime");
    if (ours != rates_.end() && gmime != rates_.end())
      std::printf("ratio (ours / GMime): %.2fx\n", ours->second.first / gmime->second.first);
  }

 private:
  std::map<std::string, std::pair<double, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::path(TOVRAND_SOURCE_DIR) / ".." / "shared" / "corpus" / "eml";
  std::size_t megabytes = 100;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--")) rest.push_back(argv[i]);
    else if (fs::is_directory(a)) dir = a;
    else megabytes = std::strtoul(a.c_str(), nullptr, 10);
  }
  tovrand::set_settings(tovrand::Settings{});
  g_mime_init();
  load(dir, megabytes * 1'000'000);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RegisterBenchmark("Ours", Ours)->Unit(benchmark::kMillisecond)->MinTime(3.0);
  benchmark::RegisterBenchmark("Gmime", Gmime)->Unit(benchmark::kMillisecond)->MinTime(3.0);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_mime_shutdown();
  return 0;
}
