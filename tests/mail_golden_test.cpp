// Every record the builders make from the shared corpus, our own mail fixtures and the
// benchmark's large newsletters, compared with a stored SHA-256 per message. The parser is
// tuned for speed; this catches any record that changes by a single byte on the way.
//
// To see what changed: TOVRAND_GOLDEN_DUMP=<folder> writes each message's records as JSON.
// To accept an intended change: TOVRAND_GOLDEN_WRITE=1 rewrites the stored hashes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "../bench/parse/large_newsletters.hpp"
#include "config/settings.hpp"
#include "mail/mail.hpp"
#include "support/simd_levels.hpp"
#include "util/json.hpp"

using namespace tovrand;
using namespace tovrand::mail;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string sha256_hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

fs::path golden_file() { return fs::path(TOVRAND_SOURCE_DIR) / "tests" / "fixtures" / "mail" / "golden_records.txt"; }

// Message files by a stable name: "corpus/<path>" or "fixtures/<name>".
std::map<std::string, fs::path> message_files() {
  std::map<std::string, fs::path> out;
  fs::path corpus = fs::path(TOVRAND_SOURCE_DIR) / ".." / "shared" / "corpus" / "eml";
  if (!fs::is_directory(corpus)) corpus = "/work/shared/corpus/eml";
  if (fs::is_directory(corpus))
    for (const auto& e : fs::recursive_directory_iterator(corpus))
      if (e.path().extension() == ".eml") out["corpus/" + fs::relative(e.path(), corpus).generic_string()] = e.path();
  fs::path fixtures = fs::path(TOVRAND_SOURCE_DIR) / "tests" / "fixtures" / "mail";
  for (const auto& e : fs::directory_iterator(fixtures))
    if (e.path().extension() == ".eml") out["fixtures/" + e.path().filename().generic_string()] = e.path();
  return out;
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Everything the builders give for one message, the in-memory members included.
Json all_records(std::string_view raw) {
  Json j = Json::object();
  auto gmail = build_gmail_message("acc", "g", std::string("t"), std::string_view("1700000000000"),
                                   std::vector<std::string>{"UNREAD"}, raw);
  j["gmail"] = gmail ? to_json(*gmail) : Json(nullptr);
  if (gmail) j["gmailInbound"] = to_json(to_inbound_message(*gmail, std::nullopt));
  auto kept = build_gmail_message("acc", "g", std::nullopt, std::nullopt, std::nullopt, raw, true);
  j["gmailKept"] = kept ? to_json(*kept) : Json(nullptr);
  auto outlook = build_outlook_message(raw, "o", true, 1'700'000'000'000ULL, "acc");
  j["outlook"] = outlook ? to_json(*outlook) : Json(nullptr);
  ImapFetchedMessage f;
  std::size_t sep = raw.find("\r\n\r\n"), len = 4;
  if (sep == std::string_view::npos) {
    sep = raw.find("\n\n");
    len = 2;
  }
  std::size_t cut = sep == std::string_view::npos ? raw.size() : sep + len;
  f.header_section = raw.substr(0, cut);
  f.body_section = raw.substr(cut);
  f.seq = 3;
  f.uid = 9;
  auto icloud = build_icloud_message("acc", f);
  j["icloud"] = icloud ? to_json(*icloud) : Json(nullptr);
  if (icloud) j["icloudListPost"] = opt(icloud->list_post);
  if (auto s = scan_message_from_raw(raw)) {
    j["scan"] = Json{{"from", s->from}, {"to", s->to}, {"subject", s->subject}, {"links", s->unsubscribe_links},
                     {"listId", opt(s->list_id)}, {"listPost", opt(s->list_post)}};
  }
  return j;
}

// Once per vector level of the byte searches: every form builds the same records.
class MailGolden : public test::EachSimdLevel {};
INSTANTIATE_TEST_SUITE_P(Simd, MailGolden, test::kSimdLevels, test::simd_level_name);

TEST_P(MailGolden, EveryRecordMatchesItsStoredHash) {
  set_settings(Settings{});
  std::map<std::string, std::string> stored;
  {
    std::ifstream in(golden_file());
    std::string name, hash;
    while (in >> name >> hash) stored[name] = hash;
  }
  const char* dump = std::getenv("TOVRAND_GOLDEN_DUMP");
  const bool write = std::getenv("TOVRAND_GOLDEN_WRITE") != nullptr;
  std::map<std::string, std::string> now;
  std::vector<std::pair<std::string, std::string>> messages;
  for (const auto& [name, path] : message_files()) messages.emplace_back(name, slurp(path));
  std::vector<std::string> large = bench::large_newsletters();
  for (std::size_t i = 0; i < large.size(); ++i) messages.emplace_back(fmt::format("newsletters/{:02}", i), large[i]);
  for (const auto& [name, raw] : messages) {
    std::string json = dump_json(all_records(raw));
    now[name] = sha256_hex(json);
    if (dump) {
      fs::path out = fs::path(dump) / (name + ".json");
      fs::create_directories(out.parent_path());
      std::ofstream(out, std::ios::binary) << json;
    }
  }
  if (write) {
    std::ofstream out(golden_file(), std::ios::binary);
    for (const auto& [name, hash] : now) out << name << ' ' << hash << '\n';
    GTEST_SKIP() << "stored hashes rewritten";
  }
  for (const auto& [name, hash] : now) {
    SCOPED_TRACE(name);
    auto it = stored.find(name);
    ASSERT_NE(it, stored.end()) << "no stored hash (TOVRAND_GOLDEN_WRITE=1 adds it)";
    EXPECT_EQ(hash, it->second);
  }
  // Without the shared corpus (a bare checkout) only our own messages are compared.
  const bool corpus = std::any_of(now.begin(), now.end(), [](const auto& e) { return e.first.starts_with("corpus/"); });
  for (const auto& [name, hash] : stored) {
    if (corpus || !name.starts_with("corpus/")) {
      EXPECT_TRUE(now.contains(name)) << name << " is gone";
    }
  }
}

}  // namespace
