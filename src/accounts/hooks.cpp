/*
 * Holds the process's one set of hooks behind a mutex: a setter moves its hook in, replacing an
 * earlier one, and readers take a copy out under the lock, so a hook set later does not change a
 * copy already taken.
 */
#include "accounts/hooks.hpp"

#include <mutex>

namespace tovrand {

namespace {
// Function-local so that registrars in other files may run first at static initialisation.
struct Hooks {
  std::mutex mu;
  AccountRemovalHooks removal;
  RefreshTrayHook refresh_tray;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}
}  // namespace

void set_contact_source_removal_hook(ContactSourceRemovalHook hook) {
  std::lock_guard lk(hooks().mu);
  hooks().removal.remove_contact_source = std::move(hook);
}

void set_auto_reply_state_removal_hook(AutoReplyStateRemovalHook hook) {
  std::lock_guard lk(hooks().mu);
  hooks().removal.remove_auto_reply_state = std::move(hook);
}

void set_briefings_removal_hook(BriefingsRemovalHook hook) {
  std::lock_guard lk(hooks().mu);
  hooks().removal.remove_briefings = std::move(hook);
}

AccountRemovalHooks account_removal_hooks() {
  std::lock_guard lk(hooks().mu);
  return hooks().removal;
}

void set_refresh_tray_hook(RefreshTrayHook hook) {
  std::lock_guard lk(hooks().mu);
  hooks().refresh_tray = std::move(hook);
}

void refresh_tray_if_set(const AppHandle& app) {
  // Called only after the lock is released: the mutex is not recursive, so a hook that set another
  // hook from inside would deadlock.
  RefreshTrayHook hook;
  {
    std::lock_guard lk(hooks().mu);
    hook = hooks().refresh_tray;
  }
  if (hook) hook(app);
}

}  // namespace tovrand
