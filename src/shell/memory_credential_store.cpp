/*
 * Keeps secrets in a map keyed by the (service, user) pair; one mutex guards the map, the failure
 * text and the write counter, and a non-empty failure text is returned before the map is touched.
 */
#include "shell/memory_credential_store.hpp"

namespace tovrand {

Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view service, std::string_view user) {
  std::lock_guard lk(mu_);
  if (!failure_.empty()) return fail(failure_);
  auto it = entries_.find({std::string(service), std::string(user)});
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Status MemoryCredentialStore::write(std::string_view service, std::string_view user, std::string_view secret) {
  std::lock_guard lk(mu_);
  if (!failure_.empty()) return fail(failure_);
  entries_[{std::string(service), std::string(user)}] = std::string(secret);
  // Counts successful writes, overwrites included: two writes to the same pair add 2 here but
  // leave one entry in the map.
  ++writes_;
  return {};
}

Status MemoryCredentialStore::remove(std::string_view service, std::string_view user) {
  std::lock_guard lk(mu_);
  if (!failure_.empty()) return fail(failure_);
  entries_.erase({std::string(service), std::string(user)});
  return {};
}

void MemoryCredentialStore::set_failure(std::string message) {
  std::lock_guard lk(mu_);
  failure_ = std::move(message);
}

std::size_t MemoryCredentialStore::write_count() const {
  std::lock_guard lk(mu_);
  return writes_;
}

}  // namespace tovrand
