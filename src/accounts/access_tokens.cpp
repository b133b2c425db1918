/*
 * Keeps one mutex-guarded map from provider name to token getter, filled by registrars and read by
 * lookups.
 */
#include "accounts/access_tokens.hpp"

#include <map>
#include <mutex>

namespace tovrand {

namespace {
struct Getters {
  std::mutex mu;
  std::map<std::string, AccessTokenGetter, std::less<>> by_provider;
};
Getters& getters() {
  static Getters g;  // function-local: registrars in other files may run first
  return g;
}
}  // namespace

AccessTokenRegistrar::AccessTokenRegistrar(std::string provider, AccessTokenGetter get) {
  std::lock_guard lk(getters().mu);
  // A second registration under the same name replaces the first.
  getters().by_provider[std::move(provider)] = std::move(get);
}

std::optional<AccessTokenGetter> access_token_getter(std::string_view provider) {
  std::lock_guard lk(getters().mu);
  auto it = getters().by_provider.find(provider);
  if (it == getters().by_provider.end()) return std::nullopt;
  // Returns a copy, so the caller runs the getter after the lock is released.
  return it->second;
}

}  // namespace tovrand
