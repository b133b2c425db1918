#include "accounts/secrets.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "util/app_log.hpp"
#include "util/json_object.hpp"

namespace tovrand {

namespace {

// The cache: nullopt until the first fill of the run.
std::mutex g_cache_mu;
std::optional<SecretMap> g_cache;

std::atomic<bool> g_unavailable{false};
std::atomic<bool> g_event_sent{false};

// Writes of the entry run outside the cache lock, each with its own copy of the map.
// Every copy is numbered under the cache lock, and a write whose copy is older than one
// already written is dropped, so the entry always ends with the newest map.
std::atomic<std::uint64_t> g_copy_seq{0};
std::mutex g_write_mu;
std::uint64_t g_last_written_seq = 0;  // under g_write_mu

CredentialStore& store_of(const AppHandle& app) { return app.sh().credentials(); }

std::optional<SecretMap> parse_secret_map(std::string_view text) {
  auto parsed = parse_json_object(text);
  if (!parsed) return std::nullopt;
  SecretMap map;
  for (const auto& [k, v] : parsed->items()) {
    if (!v.is_string()) return std::nullopt;
    map[k] = v.get<std::string>();
  }
  return map;
}

bool write_map_now(const AppHandle& app, const SecretMap& map) {
  if (g_unavailable.load()) return false;
  auto& store = store_of(app);
  if (map.empty()) {
    if (auto st = store.remove(kAppIdentifier, kAccountSecretsUser); !st) report_keychain_unavailable("delete", st.error());
    return !g_unavailable.load();
  }
  Json obj = Json::object();
  for (const auto& [k, v] : map) obj[k] = v;
  std::string text;
  try {
    text = obj.dump();  // strict: text that is not UTF-8 cannot be stored as JSON
  } catch (const std::exception& e) {
    app_logf("[tovrand:keychain] stage=serialize status=error err={}", e.what());
    return false;
  }
  if (auto st = store.write(kAppIdentifier, kAccountSecretsUser, text); !st) {
    report_keychain_unavailable("write", st.error());
    return false;
  }
  return true;
}

bool write_numbered(const AppHandle& app, const SecretMap& map, std::uint64_t seq) {
  std::lock_guard lk(g_write_mu);
  if (seq <= g_last_written_seq) return true;  // a newer map already landed
  g_last_written_seq = seq;
  return write_map_now(app, map);
}

// The backup's name comes from its content, so an entry that stays unreadable across
// starts is backed up once, not once per start.
std::string backup_name(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string name = fmt::format("{}.corrupt-", kAccountSecretsUser);
  for (unsigned int i = 0; i < 8 && i < len; ++i) name += fmt::format("{:02x}", digest[i]);
  return name;
}

// An entry we cannot read as our map is kept under a backup name before anything can
// overwrite it, so secrets written by another version are never lost silently.
void back_up_unreadable_entry(const AppHandle& app, const std::string& text) {
  std::string backup = backup_name(text);
  auto existing = store_of(app).read(kAppIdentifier, backup);
  if (existing && *existing && **existing == text) return;  // an earlier start kept it
  if (auto st = store_of(app).write(kAppIdentifier, backup, text); !st) {
    report_keychain_unavailable("backup", st.error());
    return;
  }
  app_logf("[tovrand:keychain] stage=hydrate status=unreadable backup={}", backup);
}

// Moves the older one-entry-per-account secrets of `ids` into one map (cache lock held).
SecretMap migrate_older_entries(const AppHandle& app, const std::vector<std::string>& ids) {
  auto& store = store_of(app);
  SecretMap map;
  std::vector<std::string> moved;
  for (const auto& id : ids) {
    auto r = store.read(kAppIdentifier, id);
    if (!r) {
      report_keychain_unavailable("migrate-read", r.error());
      return map;
    }
    if (!*r || (*r)->empty()) continue;
    map[id] = **r;
    moved.push_back(id);
  }
  if (map.empty()) return map;
  if (!write_numbered(app, map, ++g_copy_seq)) return map;
  for (const auto& id : moved) {
    if (auto st = store.remove(kAppIdentifier, id); !st)
      app_logf("[tovrand:keychain] stage=migrate-cleanup status=error err={}", st.error());
  }
  app_logf("[tovrand:keychain] stage=migrate status=consolidated count={}", moved.size());
  return map;
}

}  // namespace

void load_secret_cache(const AppHandle& app, const std::vector<std::string>& ids) {
  std::lock_guard lk(g_cache_mu);
  if (g_cache) return;
  if (g_unavailable.load()) {
    g_cache = SecretMap{};
    return;
  }
  auto r = store_of(app).read(kAppIdentifier, kAccountSecretsUser);
  if (!r) {
    report_keychain_unavailable("hydrate", r.error());
    g_cache = SecretMap{};
    return;
  }
  if (!*r) {
    g_cache = migrate_older_entries(app, ids);
    return;
  }
  if (auto map = parse_secret_map(**r)) {
    g_cache = std::move(*map);
    return;
  }
  back_up_unreadable_entry(app, **r);
  g_cache = SecretMap{};
}

std::optional<std::string> get_account_secret(const AppHandle&, const std::string& id) {
  std::lock_guard lk(g_cache_mu);
  if (!g_cache) return std::nullopt;
  auto it = g_cache->find(id);
  if (it == g_cache->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool store_account_secret(const AppHandle& app, const std::string& id, const std::string& secret) {
  load_secret_cache(app, {});
  SecretMap copy;
  std::uint64_t seq = 0;
  {
    std::lock_guard lk(g_cache_mu);
    if (!g_cache) g_cache = SecretMap{};
    auto it = g_cache->find(id);
    if (it != g_cache->end() && it->second == secret) return true;
    (*g_cache)[id] = secret;
    copy = *g_cache;
    seq = ++g_copy_seq;
  }
  return write_numbered(app, copy, seq);
}

bool remove_account_secret(const AppHandle& app, const std::string& id) {
  load_secret_cache(app, {});
  SecretMap copy;
  std::uint64_t seq = 0;
  {
    std::lock_guard lk(g_cache_mu);
    if (!g_cache) g_cache = SecretMap{};
    auto it = g_cache->find(id);
    if (it == g_cache->end()) return true;
    g_cache->erase(it);
    copy = *g_cache;
    seq = ++g_copy_seq;
  }
  return write_numbered(app, copy, seq);
}

bool write_secret_cache(const AppHandle& app, const SecretMap& map) { return write_numbered(app, map, ++g_copy_seq); }

void report_keychain_unavailable(std::string_view stage, std::string_view error) {
  g_unavailable.exchange(true);
  app_logf("[tovrand:keychain] stage={} status=unavailable err={}", stage, error);
  if (g_event_sent.exchange(true)) return;
  auto app = app_handle_slot();
  if (!app) return;
  (void)emit_event(*app, "keychain:unavailable", keychain_unavailable_payload());
}

bool keychain_unavailable() { return g_unavailable.load(); }

Json keychain_unavailable_payload() { return Json{{"message", std::string(kKeychainUnavailableMessage)}}; }

void reset_secret_state_for_tests() {
  {
    std::lock_guard lk(g_cache_mu);
    g_cache.reset();
  }
  g_unavailable = false;
  g_event_sent = false;
  std::lock_guard lk(g_write_mu);
  g_last_written_seq = g_copy_seq.load();
}

}  // namespace tovrand
