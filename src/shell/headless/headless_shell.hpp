#pragma once
// A complete shell without a window system: its "main thread" is a thread of its own that
// runs posted work in order; events, opened URLs, window changes, the tray, the menus,
// start at login and the shortcut are recorded so tests and the command runner can see
// them, and tests can fire the platform's callbacks as the user would.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "shell/memory_credential_store.hpp"
#include "shell/shell.hpp"

namespace tovrand {

struct RecordedEvent {
  std::string name;
  std::string payload_json;
};

struct HeadlessWindow {
  WindowSpec spec;
  bool visible = true;
  bool skip_taskbar = false;
  bool focused = false;
  bool centred = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;     // physical
  std::optional<std::pair<std::int32_t, std::int32_t>> position;   // physical
};

struct HeadlessTray {
  std::string id;
  std::string tooltip;
  std::string image_name;
  Menu menu;
  bool show_menu_on_left_click = true;
};

class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(CredentialStore* store = nullptr);
  ~HeadlessShell() override;

  void post_to_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void emit_to_pages(std::string name, std::string payload_json) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  bool window_exists(std::string_view label) const override;
  Status create_window(const WindowSpec& spec) override;
  void close_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void set_skip_taskbar(std::string_view label, bool skip) override;
  void set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) override;
  void set_window_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  void center_window(std::string_view label) override;
  std::optional<double> window_scale_factor(std::string_view label) const override;
  void set_window_event_handler(std::string_view label, WindowEventHandler handler) override;
  std::vector<MonitorInfo> monitors() const override;
  std::optional<MonitorInfo> primary_monitor() const override;
  Status open_url(std::string_view url) override;
  Status create_tray(TraySpec spec) override;
  bool tray_exists(std::string_view id) const override;
  Status set_tray_menu(std::string_view id, const Menu& menu) override;
  Status set_tray_icon(std::string_view id, const TrayImage& image) override;
  Status set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
  std::optional<PhysicalRect> tray_rect(std::string_view id) const override;
  bool tray_host_available() const override;
  void minimize_window(std::string_view label) override;
  void notify(std::string_view title, std::string_view body) override;
  Status set_app_menu(const Menu& menu, MenuEventHandler handler) override;
  Result<bool> autostart_is_enabled() override;
  Status autostart_enable() override;
  Status autostart_disable() override;
  Status register_global_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
  Status set_power_throttling(const PowerThrottlingState& request) override;
  void exit(int code) override;
  void restart() override;
  CredentialStore& credentials() override;

  // Runs `fn` on the main thread and waits for it.
  void run_on_main_and_wait(std::function<void()> fn);
  // Waits until everything posted so far has run.
  void drain();
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  void clear_events();
  // Waits until at least `count` events named `name` were emitted; false on time-out.
  bool wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const;
  std::vector<std::string> opened_urls() const;
  std::set<std::string> visible_windows() const;
  std::optional<int> exit_code() const;
  std::size_t restart_count() const;
  MemoryCredentialStore& memory_store() { return memory_; }

  // Every window and tray operation in order, as short texts ("show settings",
  // "skip_taskbar settings on", "tray_menu main"), for checking sequences.
  std::vector<std::string> calls() const;
  void clear_calls();
  std::optional<HeadlessWindow> window(std::string_view label) const;
  std::optional<HeadlessTray> tray(std::string_view id) const;
  std::optional<Menu> app_menu() const;
  std::vector<Shortcut> registered_shortcuts() const;
  std::vector<PowerThrottlingState> power_requests() const;

  // Set-up of the simulated desktop (call before the code under test runs).
  void set_monitors(std::vector<MonitorInfo> all, std::optional<MonitorInfo> primary);
  void set_tray_rect(std::optional<PhysicalRect> rect);
  // Whether a tray host shows the icon (a desktop with a tray, by default).
  void set_tray_host(bool available);
  // The notifications shown, as "title: body".
  std::vector<std::string> notifications() const;
  // Start at login: nullopt = the facility cannot tell (queries fail).
  void set_autostart_state(std::optional<bool> enabled);
  std::optional<bool> autostart_state() const;
  std::size_t autostart_enable_count() const;
  void set_autostart_enable_failure(std::string message);  // empty = works
  void set_shortcut_failure(std::string message);          // empty = works
  void set_tray_failure(std::string message);              // empty = works
  void set_window_create_failure(std::string message);     // empty = works
  // The "settings" window exists from the start, as the configuration creates it.
  void remove_window_for_tests(std::string_view label);

  // The user's gestures: each runs the registered callback on the main thread and waits.
  void fire_tray_menu_event(const std::string& item_id);
  void fire_tray_icon_event(const TrayIconEvent& event);
  void fire_app_menu_event(const std::string& item_id);
  void fire_shortcut(const Shortcut& shortcut, ShortcutState state);
  void fire_window_event(std::string_view label, const WindowEvent& event);

 private:
  void loop();
  void record(std::string text);  // with mu_ held
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> opened_;
  std::vector<std::string> calls_;
  std::map<std::string, HeadlessWindow, std::less<>> windows_;
  std::map<std::string, WindowEventHandler, std::less<>> window_handlers_;
  std::map<std::string, HeadlessTray, std::less<>> trays_;
  MenuEventHandler tray_menu_handler_;
  TrayIconEventHandler tray_icon_handler_;
  std::optional<PhysicalRect> tray_rect_;
  bool tray_host_ = true;
  std::vector<std::string> notifications_;
  std::optional<Menu> app_menu_;
  MenuEventHandler app_menu_handler_;
  std::vector<MonitorInfo> monitors_{MonitorInfo{0, 0, 1920, 1080, 1.0}};
  std::optional<MonitorInfo> primary_{MonitorInfo{0, 0, 1920, 1080, 1.0}};
  std::optional<bool> autostart_{false};
  std::size_t autostart_enables_ = 0;
  std::string autostart_failure_, shortcut_failure_, tray_failure_, window_failure_;
  std::vector<std::pair<Shortcut, ShortcutHandler>> shortcuts_;
  std::vector<PowerThrottlingState> power_;
  std::optional<int> exit_code_;
  std::size_t restarts_ = 0;
  MemoryCredentialStore memory_;
  CredentialStore* store_;
};

}  // namespace tovrand
