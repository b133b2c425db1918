#pragma once
// The real shell: GTK 3 windows with WebKitGTK web views serving the embedded page on the
// app scheme, the tray icon (a StatusNotifierItem with a dbusmenu menu), the application menu as the main
// window's menu bar, the global shortcut (keybinder) and start at login (an XDG autostart
// entry). Only this folder includes GTK and WebKit.
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "app/app.hpp"
#include "config/app_context.hpp"
#include "shell/shell.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tovrand {


class GtkShell : public Shell {
 public:
  GtkShell(config::AppContext ctx, CredentialStore* store);
  ~GtkShell() override;

  // Sets up GTK, the web context and the shortcut facility; call once on the main thread
  // before anything else.
  Status init();
  // The application handle given to the pages' calls (set before the first window).
  void attach(const AppHandle& app) { app_ = app; }
  // Creates a window with a web view showing `page_path` of the embedded files.
  Status create_window(const AppHandle& app, const WindowSpec& spec);
  void destroy_window(std::string_view label);
  GtkWidget* native_window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  // Runs the GTK main loop until exit().
  int run_loop();

  // Called on the main thread when the machine resumes from sleep.
  void set_resume_handler(std::function<void()> fn);
  // A close request from the window system (the title bar's close button).
  void request_close(std::string_view label);
  // Delivers an event to one window's page only.
  void emit_to_window(std::string_view label, std::string name, std::string payload_json);
  // Whether a tray host shows the icon (false until the watcher says one is registered).
  bool tray_host_connected() const { return tray_connected_; }
  // The watcher reports whether a tray host shows the item.
  void note_tray_host(bool connected);
  // The tray menu's rows as a host shows them: "label", "label (off)" for a disabled row,
  // "-" for a separator, "label >" for a submenu (tests read them).
  std::vector<std::string> tray_menu_rows() const;
  // The tray item's bus name and object path ("" before the tray exists).
  std::string tray_bus_name() const;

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
  bool tray_host_available() const override { return tray_connected_; }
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

  const std::string& launch_key() const { return launch_key_; }
  const config::AppContext& context() const { return ctx_; }

  struct Window;
  struct Tray;
  struct ShortcutBinding;
  // Reports a menu item of the tray or the application menu (main thread).
  void menu_item_activated(bool tray, const std::string& id);
  // Reports a gesture on the tray icon (main thread).
  void tray_icon_event(const TrayIconEvent& event);
  void window_configured(Window* w);

 private:
  static int drain_queue(void* self);
  void watch_resume();
  void attach_app_menu(Window& w);
  Result<std::string> tray_icon_file(const TrayImage& image);
  void publish_tray_menu();

  config::AppContext ctx_;
  CredentialStore* store_;
  AppHandle app_;
  std::string launch_key_;
  WebKitWebContext* web_context_ = nullptr;
  bool gpu_compositing_ = false;  // whether the web views composite on the GPU
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::unique_ptr<Tray> tray_;
  std::string tray_icon_dir_;  // where the last tray image was written
  bool tray_connected_ = false;
  std::optional<Menu> app_menu_;
  MenuEventHandler app_menu_handler_;
  std::vector<std::unique_ptr<ShortcutBinding>> shortcuts_;
  std::mutex q_mu_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  // The pending idle source that drains queue_, removed when the shell goes so it never
  // runs on a destroyed shell (a process may open a second shell after the first).
  unsigned drain_source_ = 0;
  int exit_code_ = 0;
  std::function<void()> on_resume_;
  unsigned long main_thread_ = 0;
};

}  // namespace tovrand
