#include "analytics/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "util/app_log.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/json_flat.hpp"
#include "util/jsonl.hpp"

namespace tovrand::analytics {

namespace fs = std::filesystem;

namespace {

std::mutex& analytics_lock() {
  static std::mutex m;
  return m;
}

// Lines of analytics.jsonl as last counted, kept under the lock: the file is counted once
// per process and then followed append by append, instead of re-reading a file of a million
// lines after every event.
std::optional<std::size_t> g_lines;

// The readers move strings out of the parsed value: a query reads a million lines.
bool take_string(Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = std::move(v.get_ref<std::string&>());
  return true;
}

bool take_opt_string(Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::move(v.get_ref<std::string&>());
  return true;
}

// Reads one member into the event; false refuses the line.
bool take_member(AnalyticsEvent& e, std::string_view key, Json& v, unsigned& required) {
  if (key == "id") return (required |= 1, take_string(v, e.id));
  if (key == "ts") {
    auto t = json_integer_in(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    if (!t) return false;
    e.ts = *t;
    required |= 2;
    return true;
  }
  if (key == "accountId") return (required |= 4, take_string(v, e.account_id));
  if (key == "action") return (required |= 8, take_string(v, e.action));
  if (key == "matchedRuleId") return take_opt_string(v, e.matched_rule_id);
  if (key == "category") return take_opt_string(v, e.category);
  if (key == "activityItemId") return take_opt_string(v, e.activity_item_id);
  if (key == "replaces") return take_opt_string(v, e.replaces);
  if (key == "confidence") {
    if (v.is_null()) return true;
    if (!v.is_number()) return false;
    e.confidence = v.get<double>();
    return true;
  }
  return true;  // other members are ignored
}

std::size_t count_lines_in(std::string_view bytes) {
  std::size_t n = 0;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    ++n;
    if (!lf) break;
    p = static_cast<const char*>(lf) + 1;
  }
  return n;
}

// A rotation is a journal entry and three steps: "analytics.rotating" names the live file's
// inode, how long analytics.1.jsonl was and how many bytes of the live file move; then the
// moved lines are appended to analytics.1.jsonl and flushed, the live file is replaced
// through its .tmp, and the entry is removed. Killed anywhere, the next start finds the entry
// and either does the whole move again from the same point (the live file is still the old
// one: analytics.1.jsonl is first cut back, so nothing lands there twice) or only clears up
// (the live file was replaced, so the move was complete).
struct RotationEntry {
  std::uint64_t inode = 0;
  std::uint64_t rotated_size = 0;
  std::uint64_t cut = 0;
};

std::size_t g_rotate_above = kRotateAbove;
std::size_t g_keep_lines = kKeepLines;
bool g_recovered = false;

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

fs::path journal_path(const fs::path& live) { return live.parent_path() / "analytics.rotating"; }

std::optional<std::uint64_t> inode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

std::uint64_t size_or_zero(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<RotationEntry> read_journal(const fs::path& journal) {
  auto bytes = read_file_if_exists(journal);
  if (!bytes || !*bytes) return std::nullopt;
  auto v = parse_json_strict(**bytes);
  if (!v || !v->is_object()) return std::nullopt;
  RotationEntry e;
  for (auto [key, out] : {std::pair{"inode", &e.inode}, std::pair{"rotatedSize", &e.rotated_size}, std::pair{"cut", &e.cut}}) {
    auto it = v->find(key);
    if (it == v->end() || !it->is_number_unsigned()) return std::nullopt;
    *out = it->get<std::uint64_t>();
  }
  return e;
}

// Moves live[0, cut) to the end of analytics.1.jsonl as it stood at `rotated_size`, then
// replaces the live file with the rest. False (logged) when a step fails; every line then
// still stands in at least one file, and the entry stays for the next try.
bool move_lines(const fs::path& live, const fs::path& rotated, std::string_view all, const RotationEntry& e) {
  std::error_code ec;
  if (fs::exists(rotated, ec) && size_or_zero(rotated) > e.rotated_size)
    fs::resize_file(rotated, e.rotated_size, ec);
  if (ec) {
    app_logf("[tovrand:analytics] stage=rotate status=error err=cannot cut back {}: {}", rotated.string(), ec.message());
    return false;
  }
  if (auto st = append_to_file_durably(rotated, all.substr(0, e.cut)); !st) {
    app_logf("[tovrand:analytics] stage=rotate status=error err={}", st.error());
    return false;
  }
  if (auto st = write_file_atomic(live, all.substr(e.cut)); !st) {
    app_logf("[tovrand:analytics] stage=rotate status=error err={}", st.error());
    return false;
  }
  return true;
}

void clear_journal(const fs::path& live) {
  std::error_code ec;
  fs::remove(journal_path(live), ec);
  fs::remove(with_suffix(journal_path(live), ".tmp"), ec);
  fs::remove(with_suffix(live, ".tmp"), ec);
}

// Finishes or clears up a rotation that a previous run left half done.
void recover(const fs::path& live) {
  auto rotated = rotated_analytics_path();
  if (!rotated) return;
  auto journal = journal_path(live);
  auto entry = read_journal(journal);
  if (entry && inode_of(live) == entry->inode) {
    auto bytes = read_file_if_exists(live);
    if (!bytes || !*bytes) return;
    std::string_view all = **bytes;
    if (entry->cut == 0 || entry->cut > all.size() || all[entry->cut - 1] != '\n') {
      app_logf("[tovrand:analytics] stage=rotate.resume status=error err=the journal does not fit the log");
    } else if (!move_lines(live, *rotated, all, *entry)) {
      return;
    }
    app_logf("[tovrand:analytics] stage=rotate.resume status=ok");
  }
  clear_journal(live);
}

// Moves the oldest lines to analytics.1.jsonl, keeping the newest g_keep_lines byte for byte.
void rotate(const fs::path& live) {
  auto rotated = rotated_analytics_path();
  if (!rotated) return;
  auto bytes = read_file_if_exists(live);
  if (!bytes || !*bytes) return;
  std::string_view all = **bytes;
  std::size_t lines = count_lines_in(all);
  if (lines <= g_keep_lines) {
    g_lines = lines;
    return;
  }
  std::size_t move = lines - g_keep_lines;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < move; ++i) cut = all.find('\n', cut) + 1;
  auto inode = inode_of(live);
  if (!inode) return;
  RotationEntry e{*inode, size_or_zero(*rotated), cut};
  Json j = {{"inode", e.inode}, {"rotatedSize", e.rotated_size}, {"cut", e.cut}};
  if (auto st = write_file_atomic(journal_path(live), dump_json(j)); !st) {
    app_logf("[tovrand:analytics] stage=rotate status=error err={}", st.error());
    g_lines = lines;
    return;
  }
  if (!move_lines(live, *rotated, all, e)) {
    g_lines = lines;
    return;
  }
  clear_journal(live);
  g_lines = g_keep_lines;
}

}  // namespace

std::string serialize_analytics_event(const AnalyticsEvent& e) {
  Json o = Json::object();
  o["id"] = e.id;
  o["ts"] = e.ts;
  o["accountId"] = e.account_id;
  o["action"] = e.action;
  if (e.matched_rule_id) o["matchedRuleId"] = *e.matched_rule_id;
  if (e.category) o["category"] = *e.category;
  if (e.confidence) o["confidence"] = std::isfinite(*e.confidence) ? Json(*e.confidence) : Json(nullptr);
  if (e.activity_item_id) o["activityItemId"] = *e.activity_item_id;
  if (e.replaces) o["replaces"] = *e.replaces;
  return dump_json(o);
}

namespace {

// One member from the flat scanner: strings arrive as views, numbers as checked text.
bool take_scalar(AnalyticsEvent& e, std::string_view key, const FlatScalar& v, unsigned& required) {
  auto str = [&](std::string& out) {
    if (v.kind != FlatScalar::String) return false;
    out.assign(v.text);
    return true;
  };
  auto opt_str = [&](std::optional<std::string>& out) {
    if (v.kind == FlatScalar::Null) return true;
    if (v.kind != FlatScalar::String) return false;
    out.emplace(v.text);
    return true;
  };
  if (key == "id") return (required |= 1, str(e.id));
  if (key == "ts") {
    if (v.kind != FlatScalar::Number) return false;
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), e.ts);
    if (ec != std::errc() || p != v.text.data() + v.text.size()) return false;  // fraction, exponent or range
    required |= 2;
    return true;
  }
  if (key == "accountId") return (required |= 4, str(e.account_id));
  if (key == "action") return (required |= 8, str(e.action));
  if (key == "matchedRuleId") return opt_str(e.matched_rule_id);
  if (key == "category") return opt_str(e.category);
  if (key == "activityItemId") return opt_str(e.activity_item_id);
  if (key == "replaces") return opt_str(e.replaces);
  if (key == "confidence") {
    if (v.kind == FlatScalar::Null) return true;
    if (v.kind != FlatScalar::Number) return false;
    double d = 0;
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
    if (ec == std::errc::result_out_of_range) d = v.text.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    else if (ec != std::errc()) return false;
    e.confidence = d;
    return true;
  }
  return true;
}

}  // namespace

std::optional<AnalyticsEvent> parse_analytics_line(std::string_view line) {
  AnalyticsEvent e;
  unsigned required = 0;
  auto r = scan_flat_object(line, [&](std::string_view key, const FlatScalar& v) { return take_scalar(e, key, v, required); });
  switch (r) {
    case FlatParse::Invalid: return std::nullopt;
    case FlatParse::Ok: break;
    case FlatParse::NotFlat: {
      e = AnalyticsEvent{};
      required = 0;
      auto v = parse_json_strict(line);
      if (!v || !v->is_object()) return std::nullopt;
      for (auto it = v->begin(); it != v->end(); ++it)
        if (!take_member(e, it.key(), it.value(), required)) return std::nullopt;
      break;
    }
  }
  if (required != 15) return std::nullopt;
  return e;
}

Result<fs::path> analytics_path() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  return *dir / "analytics.jsonl";
}

Result<fs::path> rotated_analytics_path() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "analytics.1.jsonl";
}

Status record_analytics_event(const AnalyticsEvent& e) {
  std::lock_guard lk(analytics_lock());
  auto path = analytics_path();
  if (!path) return std::unexpected(path.error());
  if (!g_recovered) {
    recover(*path);
    g_recovered = true;
  }
  if (!g_lines) {
    auto counted = count_jsonl_lines(*path);
    g_lines = counted ? *counted : 0;
  }
  if (auto st = append_jsonl_line(*path, serialize_analytics_event(e)); !st) return st;
  ++*g_lines;
  if (*g_lines > g_rotate_above) rotate(*path);
  return {};
}

Status clear_analytics() {
  std::lock_guard lk(analytics_lock());
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path live = *dir / "analytics.jsonl";
  std::error_code ec;
  if (fs::exists(live, ec)) {
    int fd = ::open(live.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return failf("cannot empty {}: {}", live.string(), std::strerror(errno));
    ::close(fd);
  }
  // Older events that stay behind would still be counted: a clear that leaves them failed.
  fs::remove(*dir / "analytics.1.jsonl", ec);
  if (ec) return failf("cannot remove {}: {}", (*dir / "analytics.1.jsonl").string(), ec.message());
  clear_journal(live);
  g_lines = 0;
  return {};
}

void for_each_analytics_event(const std::function<void(const AnalyticsEvent&)>& on_event) {
  auto dir = app_data_dir();
  if (!dir) return;
  (void)read_jsonl_lines(*dir / "analytics.jsonl", [&](std::string_view line, std::size_t) {
    if (auto e = parse_analytics_line(line)) on_event(*e);
  });
}

void finish_interrupted_rotation() {
  std::lock_guard lk(analytics_lock());
  auto path = analytics_path();
  if (!path) return;
  recover(*path);
  g_recovered = true;
}

void reset_line_count_for_tests() {
  std::lock_guard lk(analytics_lock());
  g_lines.reset();
  g_recovered = false;
}

void set_rotation_limits_for_tests(std::size_t rotate_above, std::size_t keep_lines) {
  std::lock_guard lk(analytics_lock());
  g_rotate_above = rotate_above;
  g_keep_lines = keep_lines;
}

}  // namespace tovrand::analytics
