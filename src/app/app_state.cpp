/*
 * Creates account semaphores on demand under the map's lock, so simultaneous first callers share
 * one.
 */
#include "app/app_state.hpp"

namespace tovrand {

std::shared_ptr<AsyncSemaphore> AppState::account_action_semaphore(const std::string& key) {
  return account_action_semaphores.with([&](auto& m) {
    auto& s = m[key];
    if (!s) s = std::make_shared<AsyncSemaphore>(1);
    return s;
  });
}

}  // namespace tovrand
