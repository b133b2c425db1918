#include "desktop/windows.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "desktop/store_files.hpp"
#include "app/tray_hooks.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

namespace tovrand {

namespace {

// LAST_SHOW_CHECK_AT: when a window show last started an update check (monotonic ms).
std::mutex g_show_mu;
std::optional<std::int64_t> g_last_show_check;

constexpr double kHintWidth = 300, kHintHeight = 48;
// The size the window definition gives the main window, for judging a stored position
// when no size is stored.
constexpr std::uint32_t kDefaultWidth = 920, kDefaultHeight = 760;

std::optional<double> number_member(const Json& store, const char* key) {
  auto it = store.find(key);
  if (it == store.end() || !it->is_number()) return std::nullopt;
  return std::trunc(it->get<double>());
}

template <class T>
std::optional<T> clamped(std::optional<double> v) {
  if (!v) return std::nullopt;
  double lo = static_cast<double>(std::numeric_limits<T>::min());
  double hi = static_cast<double>(std::numeric_limits<T>::max());
  return static_cast<T>(std::clamp(*v, lo, hi));
}

// A window at (x, y) with this size shows at least partly on some monitor. Without
// monitor information the position is taken as it stands.
bool on_some_monitor(const std::vector<MonitorInfo>& monitors, std::int64_t x, std::int64_t y, std::int64_t w,
                     std::int64_t h) {
  if (monitors.empty()) return true;
  for (auto& m : monitors) {
    std::int64_t mx = m.x, my = m.y, mw = m.width, mh = m.height;
    if (x < mx + mw && x + w > mx && y < my + mh && y + h > my) return true;
  }
  return false;
}

// Whether this run already said why the window was minimised instead of hidden.
std::atomic<bool> g_minimise_told{false};

// Where no tray host shows the icon, a hidden window would leave no way back to it: the
// window is minimised instead (it keeps its taskbar entry), and the user is told once a run.
bool minimise_without_tray(const AppHandle& app) {
  auto& sh = app.sh();
  if (sh.tray_host_available()) return false;
  if (!sh.window_exists(kMainWindow)) return true;
  sh.minimize_window(kMainWindow);
  if (!g_minimise_told.exchange(true))
    sh.notify("Tovrand is still running",
              "This desktop shows no tray icon, so the window was minimised instead of hidden to the tray.");
  return true;
}

}  // namespace

void show_main_window(const AppHandle& app) {
  auto now = app_clock().steady_ms();
  auto last = last_update_check_at();
  bool due = !last || (now - *last) / 1000 > 899;
  if (due) {
    bool start = false;
    {
      std::lock_guard lk(g_show_mu);
      if (!g_last_show_check || (now - *g_last_show_check) / 1000 > 59) {
        g_last_show_check = now;
        start = true;
      }
    }
    if (start)
      if (auto task = update_tasks().check_once)
        spawn_detached([app, task]() -> Task<void> { return task(app); }, "update_check_once_task");
  }
  auto& sh = app.sh();
  if (!sh.window_exists(kMainWindow)) return;
  sh.set_skip_taskbar(kMainWindow, false);
  sh.show_window(kMainWindow);
  sh.focus_window(kMainWindow);
}

void hide_main_window(const AppHandle& app) {
  if (minimise_without_tray(app)) return;
  if (app.sh().window_exists(kMainWindow)) app.sh().hide_window(kMainWindow);
}

LogicalPoint tray_hint_position(const std::optional<MonitorInfo>& primary, const std::optional<PhysicalRect>& tray) {
  if (!primary) return {0, 30};
  double s = primary->scale > 0 ? primary->scale : 1.0;
  double left = primary->x / s, top = primary->y / s;
  double right = left + primary->width / s;
  LogicalPoint anchor{right - 14, top + 24};
  if (tray) anchor = {(tray->x + tray->width * 0.5) / s, (tray->y + tray->height) / s};
  double x = std::max(anchor.x - 263, left + 4);
  x = std::min(x, right - kHintWidth - 4);
  return {x, anchor.y + 2};
}

void hide_to_tray(const AppHandle& app) {
  if (minimise_without_tray(app)) return;
  auto& sh = app.sh();
  if (sh.window_exists(kMainWindow)) {
    sh.set_skip_taskbar(kMainWindow, true);
    sh.hide_window(kMainWindow);
  }
  auto store = StoreFile::open(kWindowStateStore);
  if (!store) return;
  if (auto* shown = store->get("tray_hint_v2_shown"); shown && shown->is_boolean() && shown->get<bool>()) return;
  if (sh.window_exists(kHintWindow)) sh.close_window(kHintWindow);
  auto pos = tray_hint_position(sh.primary_monitor(), sh.tray_rect("main"));
  WindowSpec spec;
  spec.label = std::string(kHintWindow);
  spec.title = "";
  spec.page_path = "/tray-hint.html";
  spec.width = kHintWidth;
  spec.height = kHintHeight;
  spec.resizable = false;
  spec.decorated = false;
  spec.always_on_top = true;
  spec.visible = true;
  spec.focused = false;
  spec.skip_taskbar = true;
  spec.shadow = true;
  spec.page_bridge = false;  // a static page: it never calls the native side
  spec.app_menu = false;
  spec.x = pos.x;
  spec.y = pos.y;
  if (auto built = sh.create_window(spec); !built) {
    app_logf("[tovrand:tray-hint] stage=build status=error err={}", built.error());
    return;
  }
  store->set("tray_hint_v2_shown", true);
  store->save_unattended();
  spawn_detached([app]() -> Task<void> { return tray_hint_task(app); }, "tray_hint_task");
}

Task<void> tray_hint_task(AppHandle app) {
  co_await app_clock().sleep(std::chrono::seconds(6));
  app.sh().post_to_main([app] {
    if (app.sh().window_exists(kHintWindow)) app.sh().close_window(kHintWindow);
  });
}

StoredGeometry read_stored_geometry(const Json& store) {
  StoredGeometry g;
  if (!store.is_object()) return g;
  g.width = clamped<std::uint32_t>(number_member(store, "width"));
  g.height = clamped<std::uint32_t>(number_member(store, "height"));
  g.x = clamped<std::int32_t>(number_member(store, "x"));
  g.y = clamped<std::int32_t>(number_member(store, "y"));
  return g;
}

void restore_main_window(const AppHandle& app) {
  auto& sh = app.sh();
  if (!sh.window_exists(kMainWindow)) return;
  auto store = StoreFile::open(kWindowStateStore);
  if (!store) {
    sh.center_window(kMainWindow);
  } else {
    auto g = read_stored_geometry(store->entries());
    bool sized = g.width && g.height;
    if (sized) sh.set_window_size(kMainWindow, *g.width, *g.height);
    // A position that lies outside every monitor (a screen since removed) is not used.
    if (g.x && g.y &&
        on_some_monitor(sh.monitors(), *g.x, *g.y, sized ? *g.width : kDefaultWidth,
                        sized ? *g.height : kDefaultHeight))
      sh.set_window_position(kMainWindow, *g.x, *g.y);
    else
      sh.center_window(kMainWindow);
  }
  sh.set_window_event_handler(kMainWindow, [app](const WindowEvent& e) { handle_main_window_event(app, e); });
}

void handle_main_window_event(const AppHandle& app, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEvent::Kind::Resized: {
      if (event.width == 0 || event.height == 0) return;  // minimised: keep the last real size
      auto store = StoreFile::open(kWindowStateStore);
      if (!store) return;
      store->set("width", event.width);
      store->set("height", event.height);
      store->save_unattended();
      return;
    }
    case WindowEvent::Kind::Moved: {
      auto store = StoreFile::open(kWindowStateStore);
      if (!store) return;
      store->set("x", event.x);
      store->set("y", event.y);
      store->save_unattended();
      return;
    }
    case WindowEvent::Kind::CloseRequested:
      hide_main_window(app);
      return;
    case WindowEvent::Kind::Other:
      return;
  }
}

void reset_window_state_for_tests() {
  std::lock_guard lk(g_show_mu);
  g_last_show_check.reset();
  g_minimise_told = false;
}

}  // namespace tovrand
