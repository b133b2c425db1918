#include "accounts/delivered_ids.hpp"

#include <cctype>
#include <mutex>
#include <set>

#include "util/app_log.hpp"
#include "util/clock.hpp"
#include "util/failure_streaks.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tovrand {

namespace fs = std::filesystem;

namespace {

// Saves and removals of every account's file, and the accounts removed in this run: a
// watcher that is being stopped may end a pass after its account's file was removed.
std::mutex g_mu;
std::set<std::string, std::less<>> g_removed;
FailureStreaks g_write_failures;

bool names_a_file(const std::string& id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

}  // namespace

std::optional<fs::path> delivered_ids_path(const std::string& account_id) {
  if (!names_a_file(account_id)) return std::nullopt;
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "delivered-ids" / (account_id + ".json");
}

DeliveredIds DeliveredIds::kept_for(const std::string& account_id, std::size_t capacity) {
  DeliveredIds out(capacity);
  auto path = delivered_ids_path(account_id);
  if (!path) return out;
  out.account_id_ = account_id;
  auto text = read_file_if_exists(*path);
  if (!text) {
    app_logf("[tovrand:watcher] stage=delivered_ids status=error account_id={} err={}", account_id, text.error());
    return out;
  }
  if (!*text) return out;
  auto v = parse_json_strict(**text);
  bool ok = v && v->is_array();
  if (ok)
    for (const auto& id : *v)
      if (!id.is_string()) ok = false;
  if (!ok) {
    auto aside = move_aside_corrupt(*path, app_clock().wall_ms());
    app_logf("[tovrand:watcher] stage=delivered_ids status=unreadable account_id={} moved_to={}", account_id,
             aside ? aside->filename().string() : aside.error());
    return out;
  }
  for (const auto& id : *v) out.add(id.get<std::string>());
  out.added_ = false;
  return out;
}

void DeliveredIds::save_if_added() {
  if (!added_ || !account_id_) return;
  auto path = delivered_ids_path(*account_id_);
  if (!path) return;
  Json ids = Json::array();
  for (const auto& id : order_) ids.push_back(id);
  std::lock_guard lk(g_mu);
  if (g_removed.count(*account_id_)) return;
  Status st = write_file_atomic(*path, dump_json(ids));
  // The error names a new temporary file each time: the streak goes by the system's words.
  Status reason = st ? Status{} : Status{std::unexpected(os_error_text(st.error()))};
  if (g_write_failures.first_of_streak(*account_id_, reason))
    app_logf("[tovrand:watcher] stage=delivered_ids status=error account_id={} err={}", *account_id_, st.error());
  if (st) added_ = false;
}

Status remove_delivered_ids(const std::string& account_id) {
  auto path = delivered_ids_path(account_id);
  if (!path) return {};
  std::lock_guard lk(g_mu);
  g_removed.insert(account_id);
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return failf("could not delete {}: {}", path->filename().string(), ec.message());
  return {};
}

}  // namespace tovrand
