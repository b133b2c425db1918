#pragma once
// The application handle: what command bodies and tasks use to reach the shell and the
// shared state. A clone is kept process-wide once setup stores it.
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/app_state.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"

namespace tovrand {

struct AppHandle {
  Shell* shell = nullptr;
  AppState* state = nullptr;
  Shell& sh() const { return *shell; }
  AppState& st() const { return *state; }
};

// Set once (first call wins); empty until setup stores the handle.
void store_app_handle(const AppHandle& h);
std::optional<AppHandle> app_handle_slot();
// Tests only.
void reset_app_handle_slot_for_tests();

// Sends a named event with a JSON payload to every window's page. Never waits for the
// page; events from one thread arrive in order. Fails only for a name with characters
// outside letters, digits and "-/:_"; callers ignore the result.
Status emit_event(const AppHandle& app, std::string_view name, const Json& payload);

}  // namespace tovrand
