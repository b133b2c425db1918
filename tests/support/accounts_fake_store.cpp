/*
 * Keeps secrets in a map in memory and answers reads, writes and removals from it, under one
 * mutex. An operation is first recorded, then checked against the scripted failures, and only then
 * touches the entries, so failed calls appear in the record too. Entries exist for a single
 * service name: under another one a read finds nothing, and a write or removal succeeds without
 * effect.
 */
#include "support/accounts_fake_store.hpp"

#include <thread>

namespace tovrand::test {

namespace {
constexpr std::string_view kService = "com.brontavale.tovrand";
}

Result<std::optional<std::string>> ScriptedCredentialStore::read(std::string_view service, std::string_view user) {
  std::lock_guard lk(mu_);
  ops_.push_back("read:" + std::string(user));
  if (auto it = failures_.find({"read", std::string(user)}); it != failures_.end()) return tovrand::fail(it->second);
  if (service != kService) return std::optional<std::string>{};
  auto it = entries_.find(std::string(user));
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Status ScriptedCredentialStore::write(std::string_view service, std::string_view user, std::string_view secret) {
  std::chrono::microseconds delay;
  {
    std::lock_guard lk(mu_);
    // Varying delays, so that a write started earlier often finishes later.
    delay = write_delay_ * static_cast<long>((ops_.size() * 7919) % 5) / 4;
  }
  // Sleeps without the lock, otherwise other calls would queue behind this one and could not
  // overtake it.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lk(mu_);
  ops_.push_back("write:" + std::string(user));
  if (auto it = failures_.find({"write", std::string(user)}); it != failures_.end()) return tovrand::fail(it->second);
  if (service == kService) entries_[std::string(user)] = std::string(secret);
  return {};
}

Status ScriptedCredentialStore::remove(std::string_view service, std::string_view user) {
  std::lock_guard lk(mu_);
  ops_.push_back("remove:" + std::string(user));
  if (auto it = failures_.find({"remove", std::string(user)}); it != failures_.end()) return tovrand::fail(it->second);
  if (service == kService) entries_.erase(std::string(user));
  return {};
}

void ScriptedCredentialStore::fail(std::string op, std::string user, std::string message) {
  std::lock_guard lk(mu_);
  failures_[{std::move(op), std::move(user)}] = std::move(message);
}

void ScriptedCredentialStore::put(std::string user, std::string secret) {
  std::lock_guard lk(mu_);
  entries_[std::move(user)] = std::move(secret);
}

std::optional<std::string> ScriptedCredentialStore::get(const std::string& user) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(user);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ScriptedCredentialStore::ops() const {
  std::lock_guard lk(mu_);
  return ops_;
}

std::size_t ScriptedCredentialStore::count(const std::string& op) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  // The colon is part of the prefix, so only the whole operation name matches.
  for (auto& o : ops_)
    if (o.rfind(op + ":", 0) == 0) ++n;
  return n;
}

void ScriptedCredentialStore::set_write_delay(std::chrono::microseconds d) {
  std::lock_guard lk(mu_);
  write_delay_ = d;
}

void ScriptedCredentialStore::clear_ops() {
  std::lock_guard lk(mu_);
  ops_.clear();
}

}  // namespace tovrand::test
