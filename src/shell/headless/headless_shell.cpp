/*
 * Stands in for a desktop shell without any display: windows, trays, menus and shortcuts are plain
 * records in maps and lists, and requests are noted as short texts in calls_ for a caller to
 * check. One thread plays the main thread and runs queued functions in order. The fire_ methods
 * play the user: they copy a stored handler and run it on that thread, returning when it is done.
 * The set_ methods for failures, monitors, tray and autostart prepare what later calls will
 * answer. The recorded state is shared between threads under mu_, and cv_ wakes both the loop and
 * those waiting for events.
 */
#include "shell/headless/headless_shell.hpp"

#include <future>

#include "shell/bridge.hpp"

namespace tovrand {

// Starts with a "settings" window already in the map. It does not pass through create_window, so
// calls_ has no "create settings" entry and creating that label again fails. The thread starts
// last, which is why the map can be filled without the lock.
HeadlessShell::HeadlessShell(CredentialStore* store) : store_(store) {
  HeadlessWindow main;
  main.spec.label = "settings";
  main.spec.title = "Tovrand";
  main.spec.page_path = "/index.html";
  windows_.emplace("settings", main);
  thread_ = std::thread([this] { loop(); });
}

// Functions still queued are run before the thread ends, so join() waits for them too. The flag is
// set under the lock so the loop cannot miss it between testing its condition and going to sleep.
HeadlessShell::~HeadlessShell() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HeadlessShell::loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      // An empty queue after waking can only mean stop_. While functions remain they are run
      // first, even when stopping.
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run with the lock released, so the function may call the shell's locking methods or post
    // more work.
    fn();
  }
}

// Takes no lock itself: the caller must already hold mu_.
void HeadlessShell::record(std::string text) { calls_.push_back(std::move(text)); }

void HeadlessShell::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
  }
  // Callers of wait_for_events sleep on the same condition variable. Waking just one thread could
  // wake one of those and leave the loop asleep.
  cv_.notify_all();
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

// Functions posted earlier run first. Those posted by other threads may still be running when a
// call made on the loop's own thread goes ahead, only for a posted call is the order that of the
// queue.
void HeadlessShell::run_on_main_and_wait(std::function<void()> fn) {
  // Already on the loop's thread, so it is called directly; queueing it and waiting would block
  // the one thread that could run it.
  if (on_main_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  // Capturing by reference is sound because this frame waits below until the function has run.
  post_to_main([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

// An empty function at the end of the queue: once it has run, all work posted before it is done.
// Work which that work posts in turn may land behind it and is not waited for. On the loop's own
// thread it returns at once.
void HeadlessShell::drain() {
  run_on_main_and_wait([] {});
}

// Nothing is delivered to a page; the event is stored and threads in wait_for_events are woken to
// count again.
void HeadlessShell::emit_to_pages(std::string name, std::string payload_json) {
  {
    std::lock_guard lk(mu_);
    events_.push_back({std::move(name), std::move(payload_json)});
  }
  cv_.notify_all();
}

void HeadlessShell::show_window(std::string_view label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.visible = true;
  record(fmt::format("show {}", label));
}

void HeadlessShell::hide_window(std::string_view label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.visible = false;
  // A hidden window cannot keep the focus; show_window does not give it back, only focus_window
  // does.
  it->second.focused = false;
  record(fmt::format("hide {}", label));
}

bool HeadlessShell::window_exists(std::string_view label) const {
  std::lock_guard lk(mu_);
  return windows_.find(label) != windows_.end();
}

Status HeadlessShell::create_window(const WindowSpec& spec) {
  std::lock_guard lk(mu_);
  // A prepared failure wins over the duplicate check, and neither leaves an entry in calls_.
  if (!window_failure_.empty()) return fail(window_failure_);
  if (windows_.find(spec.label) != windows_.end())
    return failf("a window with the label `{}` already exists", spec.label);
  HeadlessWindow w;
  w.spec = spec;
  w.visible = spec.visible;
  w.skip_taskbar = spec.skip_taskbar;
  // A window created hidden starts without focus, even if its spec asks for it.
  w.focused = spec.visible && spec.focused;
  windows_.emplace(spec.label, w);
  record(fmt::format("create {}", spec.label));
  return {};
}

void HeadlessShell::close_window(std::string_view label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  windows_.erase(it);
  // The handler goes with the window, so a new window under the same label starts without one.
  if (auto h = window_handlers_.find(label); h != window_handlers_.end()) window_handlers_.erase(h);
  record(fmt::format("close {}", label));
}

void HeadlessShell::focus_window(std::string_view label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.focused = true;
  record(fmt::format("focus {}", label));
}

void HeadlessShell::set_skip_taskbar(std::string_view label, bool skip) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.skip_taskbar = skip;
  record(fmt::format("skip_taskbar {} {}", label, skip ? "on" : "off"));
}

void HeadlessShell::set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.size = {width, height};
  record(fmt::format("size {} {}x{}", label, width, height));
}

void HeadlessShell::set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.position = {x, y};
  // A fixed position and being centred exclude each other: this clears the mark, and center_window
  // clears the position.
  it->second.centred = false;
  record(fmt::format("position {} {},{}", label, x, y));
}

void HeadlessShell::center_window(std::string_view label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.centred = true;
  it->second.position.reset();
  record(fmt::format("center {}", label));
}

std::optional<double> HeadlessShell::window_scale_factor(std::string_view label) const {
  std::lock_guard lk(mu_);
  if (windows_.find(label) == windows_.end()) return std::nullopt;
  // One scale for all windows, taken from the primary monitor given to set_monitors: 1.5 there
  // gives 1.5 here, and with no primary it is 1.0.
  return primary_ ? primary_->scale : 1.0;
}

void HeadlessShell::set_window_event_handler(std::string_view label, WindowEventHandler handler) {
  std::lock_guard lk(mu_);
  if (windows_.find(label) == windows_.end()) return;
  window_handlers_[std::string(label)] = std::move(handler);
  record(fmt::format("window_events {}", label));
}

std::vector<MonitorInfo> HeadlessShell::monitors() const {
  std::lock_guard lk(mu_);
  return monitors_;
}

std::optional<MonitorInfo> HeadlessShell::primary_monitor() const {
  std::lock_guard lk(mu_);
  return primary_;
}

Status HeadlessShell::open_url(std::string_view url) {
  // A refused address is not added to opened_, so opened_urls() lists only those that passed the
  // check.
  if (!opener_url_allowed(url)) return failf("Not allowed to open url {}", url);
  std::lock_guard lk(mu_);
  opened_.emplace_back(url);
  return {};
}

Status HeadlessShell::create_tray(TraySpec spec) {
  std::lock_guard lk(mu_);
  if (!tray_failure_.empty()) return fail(tray_failure_);
  if (trays_.find(spec.id) != trays_.end()) return failf("a tray icon with the id `{}` already exists", spec.id);
  HeadlessTray t{spec.id, spec.tooltip, spec.image.name, spec.menu, spec.show_menu_on_left_click};
  trays_.emplace(spec.id, t);
  // The handlers are kept once for the shell, not per tray: creating a tray with another id
  // replaces them. They are moved out of the spec only after the record above has been copied from
  // it.
  tray_menu_handler_ = std::move(spec.on_menu);
  tray_icon_handler_ = std::move(spec.on_icon);
  record(fmt::format("tray_create {}", spec.id));
  return {};
}

bool HeadlessShell::tray_exists(std::string_view id) const {
  std::lock_guard lk(mu_);
  return trays_.find(id) != trays_.end();
}

Status HeadlessShell::set_tray_menu(std::string_view id, const Menu& menu) {
  std::lock_guard lk(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return failf("no tray icon `{}`", id);
  it->second.menu = menu;
  record(fmt::format("tray_menu {}", id));
  return {};
}

Status HeadlessShell::set_tray_icon(std::string_view id, const TrayImage& image) {
  std::lock_guard lk(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return failf("no tray icon `{}`", id);
  it->second.image_name = image.name;
  record(fmt::format("tray_icon {} {}", id, image.name));
  return {};
}

Status HeadlessShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  std::lock_guard lk(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return failf("no tray icon `{}`", id);
  it->second.tooltip = std::string(tooltip);
  record(fmt::format("tray_tooltip {}", id));
  return {};
}

// The rectangle is the one given to set_tray_rect, whichever tray is asked for; an unknown id
// gives none.
std::optional<PhysicalRect> HeadlessShell::tray_rect(std::string_view id) const {
  std::lock_guard lk(mu_);
  if (trays_.find(id) == trays_.end()) return std::nullopt;
  return tray_rect_;
}

bool HeadlessShell::tray_host_available() const {
  std::lock_guard lk(mu_);
  return tray_host_;
}

void HeadlessShell::minimize_window(std::string_view label) {
  std::lock_guard lk(mu_);
  if (windows_.find(label) == windows_.end()) return;
  record(fmt::format("minimize {}", label));
}

void HeadlessShell::notify(std::string_view title, std::string_view body) {
  std::lock_guard lk(mu_);
  notifications_.push_back(fmt::format("{}: {}", title, body));
}

Status HeadlessShell::set_app_menu(const Menu& menu, MenuEventHandler handler) {
  std::lock_guard lk(mu_);
  app_menu_ = menu;
  app_menu_handler_ = std::move(handler);
  record("app_menu");
  return {};
}

Result<bool> HeadlessShell::autostart_is_enabled() {
  std::lock_guard lk(mu_);
  // No value means the state cannot be read, which is an error to the caller and not the same as
  // disabled.
  if (!autostart_) return fail("start at login: state unknown");
  return *autostart_;
}

Status HeadlessShell::autostart_enable() {
  std::lock_guard lk(mu_);
  // Noted before the failure check, so a failed attempt still appears in calls_, while the state
  // and the enable count stay as they were.
  record("autostart_enable");
  if (!autostart_failure_.empty()) return fail(autostart_failure_);
  autostart_ = true;
  ++autostart_enables_;
  return {};
}

Status HeadlessShell::autostart_disable() {
  std::lock_guard lk(mu_);
  record("autostart_disable");
  if (!autostart_failure_.empty()) return fail(autostart_failure_);
  autostart_ = false;
  return {};
}

Status HeadlessShell::register_global_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  std::lock_guard lk(mu_);
  if (!shortcut_failure_.empty()) return fail(shortcut_failure_);
  // The same shortcut may be registered more than once; each entry is kept and fire_shortcut calls
  // them all.
  shortcuts_.emplace_back(shortcut, std::move(handler));
  record("shortcut_register");
  return {};
}

Status HeadlessShell::set_power_throttling(const PowerThrottlingState& request) {
  std::lock_guard lk(mu_);
  power_.push_back(request);
  record("power_throttling");
  return {};
}

// Only notes the code; the loop goes on running until the destructor stops it.
void HeadlessShell::exit(int code) {
  std::lock_guard lk(mu_);
  exit_code_ = code;
  record(fmt::format("exit {}", code));
}

// Falls back to the shell's own memory_ store when the constructor was given null.
CredentialStore& HeadlessShell::credentials() { return store_ ? *store_ : memory_; }

std::vector<RecordedEvent> HeadlessShell::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<RecordedEvent> HeadlessShell::events_named(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedEvent> out;
  for (auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void HeadlessShell::clear_events() {
  std::lock_guard lk(mu_);
  events_.clear();
}

// Counts what is already stored as well as what arrives: with one matching event recorded, a count
// of 2 waits for one more, and a count of 0 returns true at once. False means the time ran out
// first. clear_events starts the count afresh.
bool HeadlessShell::wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    std::size_t n = 0;
    for (auto& e : events_)
      if (e.name == name) ++n;
    return n >= count;
  });
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard lk(mu_);
  return opened_;
}

std::set<std::string> HeadlessShell::visible_windows() const {
  std::lock_guard lk(mu_);
  std::set<std::string> out;
  for (auto& [label, w] : windows_)
    if (w.visible) out.insert(label);
  return out;
}

// Tests and the command runner only note the request: re-executing would end the test.
void HeadlessShell::restart() {
  std::lock_guard lk(mu_);
  ++restarts_;
  record("restart");
}

std::size_t HeadlessShell::restart_count() const {
  std::lock_guard lk(mu_);
  return restarts_;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lk(mu_);
  return exit_code_;
}

// Returns a copy taken under the lock, in the order the requests came, which stays unchanged while
// other threads add to the list.
std::vector<std::string> HeadlessShell::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void HeadlessShell::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

std::optional<HeadlessWindow> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<HeadlessTray> HeadlessShell::tray(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

std::optional<Menu> HeadlessShell::app_menu() const {
  std::lock_guard lk(mu_);
  return app_menu_;
}

std::vector<Shortcut> HeadlessShell::registered_shortcuts() const {
  std::lock_guard lk(mu_);
  std::vector<Shortcut> out;
  for (auto& [s, h] : shortcuts_) out.push_back(s);
  return out;
}

std::vector<PowerThrottlingState> HeadlessShell::power_requests() const {
  std::lock_guard lk(mu_);
  return power_;
}

void HeadlessShell::set_monitors(std::vector<MonitorInfo> all, std::optional<MonitorInfo> primary) {
  std::lock_guard lk(mu_);
  monitors_ = std::move(all);
  primary_ = primary;
}

void HeadlessShell::set_tray_rect(std::optional<PhysicalRect> rect) {
  std::lock_guard lk(mu_);
  tray_rect_ = rect;
}

void HeadlessShell::set_tray_host(bool available) {
  std::lock_guard lk(mu_);
  tray_host_ = available;
}

std::vector<std::string> HeadlessShell::notifications() const {
  std::lock_guard lk(mu_);
  return notifications_;
}

void HeadlessShell::set_autostart_state(std::optional<bool> enabled) {
  std::lock_guard lk(mu_);
  autostart_ = enabled;
}

std::optional<bool> HeadlessShell::autostart_state() const {
  std::lock_guard lk(mu_);
  return autostart_;
}

std::size_t HeadlessShell::autostart_enable_count() const {
  std::lock_guard lk(mu_);
  return autostart_enables_;
}

// The message makes autostart_disable fail as well as autostart_enable; an empty one lets both
// succeed again.
void HeadlessShell::set_autostart_enable_failure(std::string message) {
  std::lock_guard lk(mu_);
  autostart_failure_ = std::move(message);
}

void HeadlessShell::set_shortcut_failure(std::string message) {
  std::lock_guard lk(mu_);
  shortcut_failure_ = std::move(message);
}

void HeadlessShell::set_tray_failure(std::string message) {
  std::lock_guard lk(mu_);
  tray_failure_ = std::move(message);
}

void HeadlessShell::set_window_create_failure(std::string message) {
  std::lock_guard lk(mu_);
  window_failure_ = std::move(message);
}

// Unlike close_window it notes nothing in calls_ and leaves the window's event handler registered.
void HeadlessShell::remove_window_for_tests(std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

// The handler is copied and the lock released before the wait. Holding mu_ would block the loop,
// which needs it to take the function, while this thread waits for the loop.
void HeadlessShell::fire_tray_menu_event(const std::string& item_id) {
  MenuEventHandler h;
  {
    std::lock_guard lk(mu_);
    h = tray_menu_handler_;
  }
  if (h) run_on_main_and_wait([&] { h(item_id); });
}

void HeadlessShell::fire_tray_icon_event(const TrayIconEvent& event) {
  TrayIconEventHandler h;
  {
    std::lock_guard lk(mu_);
    h = tray_icon_handler_;
  }
  if (h) run_on_main_and_wait([&] { h(event); });
}

void HeadlessShell::fire_app_menu_event(const std::string& item_id) {
  MenuEventHandler h;
  {
    std::lock_guard lk(mu_);
    h = app_menu_handler_;
  }
  if (h) run_on_main_and_wait([&] { h(item_id); });
}

// Collects the matching handlers under the lock, then runs them one after another in the order of
// registration, each finished before the next starts. With no match nothing happens.
void HeadlessShell::fire_shortcut(const Shortcut& shortcut, ShortcutState state) {
  std::vector<ShortcutHandler> hs;
  {
    std::lock_guard lk(mu_);
    for (auto& [s, h] : shortcuts_)
      if (s == shortcut) hs.push_back(h);
  }
  for (auto& h : hs) run_on_main_and_wait([&] { h(shortcut, state); });
}

void HeadlessShell::fire_window_event(std::string_view label, const WindowEvent& event) {
  WindowEventHandler h;
  {
    std::lock_guard lk(mu_);
    if (auto it = window_handlers_.find(label); it != window_handlers_.end()) h = it->second;
  }
  // With a handler set, a close request hides nothing by itself; the handler decides. Other events
  // without a handler are dropped.
  if (h) {
    run_on_main_and_wait([&] { h(event); });
    return;
  }
  // Without a handler a close request still never destroys the window: it hides.
  if (event.kind == WindowEvent::Kind::CloseRequested) run_on_main_and_wait([&] { hide_window(label); });
}

}  // namespace tovrand
