#pragma once
// The platform layer. Everything that touches the window system, the web view, the
// tray, the credential store or the desktop goes through this interface; `gtk/` is the
// real backend and `headless/` the one used by tests and the command runner.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tovrand {

// The credential store: one entry per (service, user) holding a secret text.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // nullopt = no such entry; an error = the store could not be used.
  virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view user) = 0;
  virtual Status write(std::string_view service, std::string_view user, std::string_view secret) = 0;
  // Deleting an entry that does not exist succeeds.
  virtual Status remove(std::string_view service, std::string_view user) = 0;
};

// ---- Menus as data -------------------------------------------------------------------
// The tray menu and the application menu are plain values: the app builds them, the
// backend shows them, and tests read them.

enum class MenuItemKind { Text, Check, Separator, Submenu, Predefined };
// Items whose action the platform carries out itself (the Edit menu).
enum class PredefinedItem { None, Undo, Redo, Cut, Copy, Paste, SelectAll };

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Text;
  std::string id;           // reported to the menu's event handler; empty for separators
  std::string text;
  std::string accelerator;  // "Ctrl+Cmd+P", "CmdOrCtrl+Q"; empty for none
  bool enabled = true;
  bool checked = false;     // check items
  PredefinedItem predefined = PredefinedItem::None;
  std::vector<MenuItem> items;  // submenus

  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

inline MenuItem menu_text(std::string id, std::string text, std::string accelerator = {}) {
  MenuItem m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  return m;
}
inline MenuItem menu_check(std::string id, std::string text, bool checked) {
  MenuItem m = menu_text(std::move(id), std::move(text));
  m.kind = MenuItemKind::Check;
  m.checked = checked;
  return m;
}
inline MenuItem menu_separator() {
  MenuItem m;
  m.kind = MenuItemKind::Separator;
  return m;
}
inline MenuItem menu_submenu(std::string id, std::string text, std::vector<MenuItem> items) {
  MenuItem m = menu_text(std::move(id), std::move(text));
  m.kind = MenuItemKind::Submenu;
  m.items = std::move(items);
  return m;
}
// The platform's text and shortcut of a predefined item ("Copy", "Ctrl+C").
inline std::string_view predefined_text(PredefinedItem which) {
  switch (which) {
    case PredefinedItem::Undo: return "Undo";
    case PredefinedItem::Redo: return "Redo";
    case PredefinedItem::Cut: return "Cut";
    case PredefinedItem::Copy: return "Copy";
    case PredefinedItem::Paste: return "Paste";
    case PredefinedItem::SelectAll: return "Select All";
    case PredefinedItem::None: break;
  }
  return "";
}
inline std::string_view predefined_accelerator(PredefinedItem which) {
  switch (which) {
    case PredefinedItem::Undo: return "Ctrl+Z";
    case PredefinedItem::Redo: return "Ctrl+Shift+Z";
    case PredefinedItem::Cut: return "Ctrl+X";
    case PredefinedItem::Copy: return "Ctrl+C";
    case PredefinedItem::Paste: return "Ctrl+V";
    case PredefinedItem::SelectAll: return "Ctrl+A";
    case PredefinedItem::None: break;
  }
  return "";
}
inline MenuItem menu_predefined(PredefinedItem which) {
  MenuItem m;
  m.kind = MenuItemKind::Predefined;
  m.predefined = which;
  m.text = std::string(predefined_text(which));
  m.accelerator = std::string(predefined_accelerator(which));
  return m;
}

// ---- Keyboard shortcuts ----------------------------------------------------------------

enum ShortcutModifier : std::uint32_t { kModShift = 1, kModCtrl = 2, kModAlt = 4, kModSuper = 8 };

struct Shortcut {
  std::uint32_t modifiers = 0;
  std::string key;  // upper-case letter, digit, or a named key ("F5", "Space")
  bool operator==(const Shortcut&) const = default;
};
// Parses "Ctrl+Cmd+P" and the like: modifiers Ctrl/Control, Cmd/Command/Super/Meta (the
// super key), Shift, Alt/Option, CmdOrCtrl (Ctrl here), then exactly one key: a letter, a
// digit or F1..F24. Letter case of the words does not matter.
inline Result<Shortcut> parse_shortcut(std::string_view text) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  Shortcut sc;
  bool have_key = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto plus = text.find('+', start);
    std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) return failf("invalid shortcut `{}`: empty part", text);
    if (have_key) return failf("invalid shortcut `{}`: more than one key", text);
    std::string w = lower(part);
    if (w == "ctrl" || w == "control" || w == "cmdorctrl" || w == "commandorcontrol") sc.modifiers |= kModCtrl;
    else if (w == "cmd" || w == "command" || w == "super" || w == "meta") sc.modifiers |= kModSuper;
    else if (w == "shift") sc.modifiers |= kModShift;
    else if (w == "alt" || w == "option") sc.modifiers |= kModAlt;
    else {
      bool letter = w.size() == 1 && w[0] >= 'a' && w[0] <= 'z';
      bool digit = w.size() == 1 && w[0] >= '0' && w[0] <= '9';
      bool fkey = false;
      if (w.size() >= 2 && w.size() <= 3 && w[0] == 'f') {
        int n = 0;
        for (std::size_t i = 1; i < w.size(); ++i) n = (w[i] >= '0' && w[i] <= '9') ? n * 10 + (w[i] - '0') : -1000;
        fkey = n >= 1 && n <= 24;
      }
      if (!letter && !digit && !fkey) return failf("invalid shortcut `{}`: unknown key `{}`", text, part);
      sc.key = letter ? std::string(1, static_cast<char>(w[0] - 'a' + 'A')) : fkey ? "F" + w.substr(1) : w;
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return failf("invalid shortcut `{}`: no key", text);
  return sc;
}

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;

// ---- Windows -------------------------------------------------------------------------

struct WindowSpec {
  std::string label;
  std::string title;
  std::string page_path;  // of the embedded files: "/index.html"
  double width = 0, height = 0, min_width = 0, min_height = 0;  // logical pixels
  bool decorated = true, resizable = true, visible = true, skip_taskbar = false, always_on_top = false;
  bool focused = true;      // take the focus when shown (the window and its web view)
  bool shadow = true;
  bool page_bridge = true;  // the page may call the native side
  bool app_menu = true;     // shows the application menu
  std::optional<double> x, y;  // logical position; none = the window system places it
};

// A monitor's area in physical pixels, with its scale factor.
struct MonitorInfo {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
  bool operator==(const MonitorInfo&) const = default;
};

struct PhysicalRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct WindowEvent {
  enum class Kind { Resized, Moved, CloseRequested, Other };
  Kind kind = Kind::Other;
  std::uint32_t width = 0, height = 0;  // Resized, physical pixels
  std::int32_t x = 0, y = 0;            // Moved, physical pixels
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

// ---- Tray ------------------------------------------------------------------------------

// A decoded tray image: the PNG bytes and the size read from them.
struct TrayImage {
  std::string_view png;
  std::uint32_t width = 0, height = 0;
  std::string name;  // a stable name for the backend ("plain", "update")
};

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Down, Up };
struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};

using MenuEventHandler = std::function<void(const std::string& item_id)>;
using TrayIconEventHandler = std::function<void(const TrayIconEvent&)>;

struct TraySpec {
  std::string id;
  TrayImage image;
  std::string tooltip;
  Menu menu;
  bool show_menu_on_left_click = true;
  MenuEventHandler on_menu;
  TrayIconEventHandler on_icon;
};

// The power-throttling request of the process: version, control mask, state mask. Asking
// for execution-speed control (mask 1) with state 0 switches that throttling off.
struct PowerThrottlingState {
  std::uint32_t version = 1;
  std::uint32_t control_mask = 1;
  std::uint32_t state_mask = 0;
  bool operator==(const PowerThrottlingState&) const = default;
};
static_assert(sizeof(PowerThrottlingState) == 12);

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `fn` on the main thread (the GTK loop, or the headless main loop); FIFO.
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Delivers an event to every window's page; returns at once, order per caller kept.
  virtual void emit_to_pages(std::string name, std::string payload_json) = 0;

  // Windows by label ("settings", "tray-hint"). Every window operation is a no-op for a
  // label without a window; geometry is in physical pixels.
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  virtual bool window_exists(std::string_view label) const = 0;
  virtual Status create_window(const WindowSpec& spec) = 0;
  // Asks the window to close: it is destroyed (the main window's close button goes to its
  // event handler instead).
  virtual void close_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void set_skip_taskbar(std::string_view label, bool skip) = 0;
  virtual void set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) = 0;
  virtual void set_window_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  virtual void center_window(std::string_view label) = 0;
  virtual std::optional<double> window_scale_factor(std::string_view label) const = 0;
  // Resizes, moves and close requests of the window. A close request is always prevented;
  // without a handler the window hides.
  virtual void set_window_event_handler(std::string_view label, WindowEventHandler handler) = 0;
  virtual std::vector<MonitorInfo> monitors() const = 0;
  virtual std::optional<MonitorInfo> primary_monitor() const = 0;

  // Shows a URL in the default application; only the allowed schemes are accepted.
  virtual Status open_url(std::string_view url) = 0;

  // The tray icon. Callbacks run on the main thread.
  virtual Status create_tray(TraySpec spec) = 0;
  virtual bool tray_exists(std::string_view id) const = 0;
  virtual Status set_tray_menu(std::string_view id, const Menu& menu) = 0;
  virtual Status set_tray_icon(std::string_view id, const TrayImage& image) = 0;
  virtual Status set_tray_tooltip(std::string_view id, std::string_view tooltip) = 0;
  // The icon's area on the screen, when the tray tells it.
  virtual std::optional<PhysicalRect> tray_rect(std::string_view id) const = 0;
  // Whether a tray host shows the icon now. Without one, hiding the window would leave no
  // way back to it.
  virtual bool tray_host_available() const = 0;
  // Minimises the window (it stays in the taskbar).
  virtual void minimize_window(std::string_view label) = 0;
  // A desktop notification; dropped where the desktop has none.
  virtual void notify(std::string_view title, std::string_view body) = 0;

  // The application menu of the main window; its events go to `handler` on the main thread.
  virtual Status set_app_menu(const Menu& menu, MenuEventHandler handler) = 0;

  // Start at login (no extra launch arguments).
  virtual Result<bool> autostart_is_enabled() = 0;
  virtual Status autostart_enable() = 0;
  virtual Status autostart_disable() = 0;

  // A system-wide shortcut; its presses and releases go to `handler` on the main thread.
  virtual Status register_global_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;

  // Process power throttling; a platform without it accepts the request and does nothing.
  virtual Status set_power_throttling(const PowerThrottlingState& request) = 0;

  // Ends the event loop and the process with `code`.
  virtual void exit(int code) = 0;
  // Ends this process and starts the same executable again with the same arguments
  // (after a self-update replaced it); does not return when it succeeds.
  virtual void restart() = 0;

  virtual CredentialStore& credentials() = 0;
};

}  // namespace tovrand
