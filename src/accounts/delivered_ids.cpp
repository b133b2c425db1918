#include "accounts/delivered_ids.hpp"

#include <cctype>

#include "util/app_log.hpp"
#include "util/clock.hpp"
#include "util/failure_streaks.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tovrand {

namespace fs = std::filesystem;

namespace {

// The sets of this process by file, and the files removed with their accounts in this run:
// a watcher that is being stopped may end a pass after its account's file was removed.
std::mutex g_mu;
// Held for the whole run: a watcher started again (a restart of the watchers, a change of
// account) still knows what it handed over before and the page has not decided yet.
std::map<std::string, std::shared_ptr<DeliveredIds>, std::less<>> g_sets;
std::set<std::string, std::less<>> g_removed;
FailureStreaks g_write_failures;

bool names_a_file(const std::string& id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

// The folder the sets live in must be a folder of its own: a link put there would have the
// sets read from, and written to, wherever it points.
Status refuse_linked_folder(const fs::path& file) {
  fs::path dir = file.parent_path();
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  if (!ec && fs::is_symlink(st)) return failf("cannot use {}: it is a symbolic link, not a folder", dir.string());
  auto fst = fs::symlink_status(file, ec);
  if (!ec && fs::is_symlink(fst)) return failf("cannot use {}: it is a symbolic link, not a file", file.string());
  return {};
}

// [[id, received ms], ...] oldest first; an earlier version wrote the ids alone.
std::optional<std::vector<std::pair<std::string, std::optional<std::uint64_t>>>> read_entries(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_string()) {
      out.emplace_back(e.get<std::string>(), std::nullopt);
    } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_number_unsigned()) {
      out.emplace_back(e[0].get<std::string>(), e[1].get<std::uint64_t>());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<fs::path> delivered_ids_path(const std::string& account_id) {
  if (!names_a_file(account_id)) return std::nullopt;
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "delivered-ids" / (account_id + ".json");
}

std::uint64_t DeliveredIds::now_ms() {
  std::int64_t w = app_clock().wall_ms();
  return w > 0 ? static_cast<std::uint64_t>(w) : 0;
}

std::shared_ptr<DeliveredIds> DeliveredIds::kept_for(const std::string& account_id, std::size_t capacity) {
  auto path = delivered_ids_path(account_id);
  if (!path) return std::make_shared<DeliveredIds>(capacity);
  std::lock_guard lk(g_mu);
  if (auto it = g_sets.find(path->string()); it != g_sets.end()) return it->second;
  auto out = std::make_shared<DeliveredIds>(capacity);
  g_sets[path->string()] = out;
  out->account_id_ = account_id;
  if (auto linked = refuse_linked_folder(*path); !linked) {
    app_logf("[tovrand:watcher] stage=delivered_ids status=error account_id={} err={}", account_id, linked.error());
    return out;
  }
  auto text = read_file_if_exists(*path);
  if (!text) {
    app_logf("[tovrand:watcher] stage=delivered_ids status=error account_id={} err={}", account_id, text.error());
    return out;
  }
  if (!*text) return out;
  auto v = parse_json_strict(**text);
  auto entries = v ? read_entries(*v) : std::nullopt;
  if (!entries) {
    auto aside = move_aside_corrupt(*path, app_clock().wall_ms());
    app_logf("[tovrand:watcher] stage=delivered_ids status=unreadable account_id={} moved_to={}", account_id,
             aside ? aside->filename().string() : aside.error());
    return out;
  }
  // Ids of the earlier form carry no time: they are kept for a window from now.
  std::uint64_t now = now_ms();
  std::lock_guard own(out->mu_);
  for (auto& [id, at] : *entries) out->decide_locked(id, at.value_or(now));
  out->changed_ = false;
  return out;
}

bool DeliveredIds::contains(const std::string& id) const {
  std::lock_guard lk(mu_);
  if (decided_.count(id)) return true;
  auto it = handed_.find(id);
  if (it == handed_.end()) return false;
  // A hit counts as a fresh listing of it.
  handed_order_.splice(handed_order_.end(), handed_order_, it->second.first);
  return true;
}

void DeliveredIds::add(const std::string& id, std::optional<std::uint64_t> received_ms) {
  std::lock_guard lk(mu_);
  if (decided_.count(id)) return;
  if (auto it = handed_.find(id); it != handed_.end()) {
    handed_order_.splice(handed_order_.end(), handed_order_, it->second.first);
    return;
  }
  if (handed_.size() >= capacity_) {
    handed_.erase(handed_order_.front());
    handed_order_.pop_front();
  }
  handed_order_.push_back(id);
  handed_.emplace(id, std::make_pair(std::prev(handed_order_.end()), received_ms));
}

void DeliveredIds::decide_locked(const std::string& id, std::optional<std::uint64_t> received_ms) {
  std::optional<std::uint64_t> at = received_ms;
  if (auto it = handed_.find(id); it != handed_.end()) {
    if (!at) at = it->second.second;
    handed_order_.erase(it->second.first);
    handed_.erase(it);
  }
  if (decided_.count(id)) return;
  if (decided_.size() >= capacity_) {
    auto oldest = decided_by_time_.begin();
    decided_.erase(oldest->second);
    decided_by_time_.erase(oldest);
  }
  std::uint64_t when = at.value_or(now_ms());
  auto pos = decided_by_time_.emplace(when, id);
  decided_.emplace(id, Decided{when, pos});
  changed_ = true;
}

void DeliveredIds::settle(const std::string& id, std::optional<std::uint64_t> received_ms) {
  std::lock_guard lk(mu_);
  decide_locked(id, received_ms);
}

Status DeliveredIds::decide(const std::vector<std::string>& ids) {
  std::lock_guard lk(mu_);
  for (const auto& id : ids) decide_locked(id, std::nullopt);
  if (!changed_) return {};
  return write_locked();
}

void DeliveredIds::forget_received_before(std::uint64_t since_ms) {
  if (since_ms <= kDeliveredIdsWindowSlackMs) return;
  std::uint64_t cut = since_ms - kDeliveredIdsWindowSlackMs;
  std::lock_guard lk(mu_);
  auto end = decided_by_time_.lower_bound(cut);
  if (end == decided_by_time_.begin()) return;
  for (auto it = decided_by_time_.begin(); it != end; ++it) decided_.erase(it->second);
  decided_by_time_.erase(decided_by_time_.begin(), end);
  changed_ = true;
}

std::size_t DeliveredIds::size() const {
  std::lock_guard lk(mu_);
  return decided_.size() + handed_.size();
}

std::size_t DeliveredIds::decided_size() const {
  std::lock_guard lk(mu_);
  return decided_.size();
}

Status DeliveredIds::write_locked() {
  if (!account_id_) return {};
  auto path = delivered_ids_path(*account_id_);
  if (!path) return {};
  Json ids = Json::array();
  for (const auto& [at, id] : decided_by_time_) ids.push_back(Json::array({id, at}));
  std::lock_guard lk(g_mu);
  if (g_removed.count(path->string())) return {};
  Status st = refuse_linked_folder(*path);
  if (st) st = write_file_atomic(*path, dump_json(ids));
  if (st) changed_ = false;
  return st;
}

void DeliveredIds::save_if_added() {
  std::lock_guard lk(mu_);
  if (!changed_ || !account_id_) return;
  // A watcher's pass waits for no answer: its failed write is logged, once per streak (the
  // error names a new temporary file each time, so the streak goes by the system's words),
  // and tried again after the next pass.
  Status st = write_locked();
  Status reason = st ? Status{} : Status{std::unexpected(os_error_text(st.error()))};
  if (g_write_failures.first_of_streak(*account_id_, reason))
    app_logf("[tovrand:watcher] stage=delivered_ids status=error account_id={} err={}", *account_id_, st.error());
}

void forget_delivered_ids_for_tests() {
  std::lock_guard lk(g_mu);
  g_sets.clear();
  g_removed.clear();
}

Status remove_delivered_ids(const std::string& account_id) {
  auto path = delivered_ids_path(account_id);
  if (!path) return {};
  std::lock_guard lk(g_mu);
  g_removed.insert(path->string());
  g_sets.erase(path->string());
  if (auto linked = refuse_linked_folder(*path); !linked) return linked;
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return failf("could not delete {}: {}", path->filename().string(), ec.message());
  return {};
}

}  // namespace tovrand
