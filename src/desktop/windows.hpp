#pragma once
// The main window "settings" and the one-time hint window "tray-hint": showing, hiding,
// hiding to the tray, the stored size and position, and the main window's events. Every
// operation runs on the main thread and does nothing when its window does not exist.
#include <cstdint>
#include <optional>

#include "app/app.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace tovrand {

inline constexpr std::string_view kMainWindow = "settings";
inline constexpr std::string_view kHintWindow = "tray-hint";

// Puts the main window back in the taskbar, shows and focuses it; first starts an update
// check when the last one is at least 900 s old and no show started one in the last 60 s.
void show_main_window(const AppHandle& app);
void hide_main_window(const AppHandle& app);
// Hides the main window and takes it out of the taskbar; the first time ever (flag
// "tray_hint_v2_shown" in "window-state.json") shows the hint window for 6 s.
void hide_to_tray(const AppHandle& app);
// Closes the hint window after 6 s.
Task<void> tray_hint_task(AppHandle app);

struct LogicalPoint {
  double x = 0, y = 0;
  bool operator==(const LogicalPoint&) const = default;
};
// Where the 300 x 48 hint goes: below the tray icon when the tray tells its area, else near
// the top-right corner of the primary monitor; (0, 30) without a primary monitor.
LogicalPoint tray_hint_position(const std::optional<MonitorInfo>& primary, const std::optional<PhysicalRect>& tray);

// The geometry members of "window-state.json" that count: JSON numbers, fraction dropped,
// clamped (width and height to 0..4294967295, x and y to the signed 32-bit range).
struct StoredGeometry {
  std::optional<std::uint32_t> width, height;
  std::optional<std::int32_t> x, y;
};
StoredGeometry read_stored_geometry(const Json& store);

// Setup: gives the main window its stored size and position (centred without a usable
// position) and registers its event handler.
void restore_main_window(const AppHandle& app);
// Resizes and moves are stored in "window-state.json"; a close request hides the window.
void handle_main_window_event(const AppHandle& app, const WindowEvent& event);

// Tests only: forget when a window show last started an update check.
void reset_window_state_for_tests();

}  // namespace tovrand
