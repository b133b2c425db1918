/*
 * Keeps the process-wide copy of the application handle behind one mutex, and checks event names
 * before passing serialized payloads to the shell.
 */
#include "app/app.hpp"

#include <mutex>

namespace tovrand {

namespace {
std::mutex g_slot_mu;
std::optional<AppHandle> g_slot;

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

void store_app_handle(const AppHandle& h) {
  std::lock_guard lk(g_slot_mu);
  // Once filled, the slot ignores later handles until the reset empties it.
  if (!g_slot) g_slot = h;
}

std::optional<AppHandle> app_handle_slot() {
  std::lock_guard lk(g_slot_mu);
  // The caller gets a copy made under the lock, whose pointers still lead to the same shell and
  // state.
  return g_slot;
}

void reset_app_handle_slot_for_tests() {
  std::lock_guard lk(g_slot_mu);
  g_slot.reset();
}

Status emit_event(const AppHandle& app, std::string_view name, const Json& payload) {
  if (!valid_event_name(name)) return failf("invalid event name `{}`", name);
  if (!app.shell) return fail("no shell");
  app.shell->emit_to_pages(std::string(name), dump_json(payload));
  return {};
}

}  // namespace tovrand
