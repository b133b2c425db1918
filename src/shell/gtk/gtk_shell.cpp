// The shell's core: GTK and the web context, the main-thread queue, exit, the opener and
// start at login.
#include "shell/gtk/gtk_internal.hpp"

#include <keybinder.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstring>

#include "shell/autostart.hpp"
#include "shell/bridge.hpp"
#include "util/app_log.hpp"
#include "shell/gtk/web_footprint.hpp"
#include "util/files.hpp"
#include "util/random.hpp"

namespace tovrand {

GtkShell::GtkShell(config::AppContext ctx, CredentialStore* store) : ctx_(std::move(ctx)), store_(store) {
  launch_key_ = random_hex(16);
}

// The program's shell lives until the process ends; one that ends before (tests make one
// after another in one process) leaves nothing behind that would call into it later: a drain
// of the main-thread queue still scheduled, its windows with their views and handlers, its
// global shortcuts, its resume subscription and its web context.
GtkShell::~GtkShell() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(q_mu_);
    if (drain_source_ != 0) g_source_remove(drain_source_);
    drain_source_ = 0;
    dropped.swap(queue_);
    // Work posted from now on only queues: nothing drains it any more.
    drain_scheduled_ = true;
  }
  while (!windows_.empty()) destroy_window(std::string(windows_.begin()->first));
  tray_.reset();
  for (const auto& b : shortcuts_) keybinder_unbind_all(b->accel.c_str());
  shortcuts_.clear();
  if (system_bus_) {
    if (resume_signal_ != 0) g_dbus_connection_signal_unsubscribe(system_bus_, resume_signal_);
    g_object_unref(system_bus_);
  }
  if (web_context_) g_object_unref(web_context_);
}

Status GtkShell::init() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  main_thread_ = static_cast<unsigned long>(pthread_self());
  gpu_compositing_ = gtk_detail::gpu_compositing_pays(gdk_display_get_default());
  gtk_detail::apply_process_footprint(gpu_compositing_);
  WebKitMemoryPressureSettings* pressure = gtk_detail::new_memory_pressure_settings();
  // The network process reads its thresholds when the first data manager starts it.
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  auto dir = app_data_dir();
  WebKitWebsiteDataManager* mgr = nullptr;
  if (dir) {
    auto data = (*dir / "webview").string();
    auto cache = (*dir / "webview-cache").string();
    mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                          nullptr);
  } else {
    mgr = webkit_website_data_manager_new(nullptr);
  }
  web_context_ = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", mgr, "memory-pressure-settings", pressure, nullptr));
  g_object_unref(mgr);
  webkit_memory_pressure_settings_free(pressure);
  // One local page and nothing browsed: the smallest memory caches serve it fully.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  gtk_detail::register_app_scheme(this, web_context_);
  gtk_detail::connect_downloads(this, web_context_);
  keybinder_init();
  watch_resume();
  return {};
}

int GtkShell::run_loop() {
  gtk_main();
  return exit_code_;
}

int GtkShell::drain_queue(void* self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(self->q_mu_);
    batch.swap(self->queue_);
    self->drain_scheduled_ = false;
    self->drain_source_ = 0;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

void GtkShell::post_to_main(std::function<void()> fn) {
  // One FIFO queue drained by one idle source keeps the order of every caller. The source is
  // added under the lock, so the destructor always sees the one it must remove.
  std::lock_guard lk(q_mu_);
  queue_.push_back(std::move(fn));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain_queue, this, nullptr);
  }
}

bool GtkShell::on_main_thread() const { return static_cast<unsigned long>(pthread_self()) == main_thread_; }

Status GtkShell::open_url(std::string_view url) {
  if (!opener_url_allowed(url)) return failf("Not allowed to open url {}", url);
  GError* err = nullptr;
  std::string u(url);
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "failed to open url";
    if (err) g_error_free(err);
    return fail(msg);
  }
  return {};
}

Result<bool> GtkShell::autostart_is_enabled() {
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  return XdgAutostart(*exe).is_enabled();
}

Status GtkShell::autostart_enable() {
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  return XdgAutostart(*exe).enable();
}

Status GtkShell::autostart_disable() {
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  return XdgAutostart(*exe).disable();
}

Status GtkShell::set_power_throttling(const PowerThrottlingState&) {
  // Linux has no per-process execution-speed throttling to switch off.
  return {};
}

void GtkShell::exit(int code) {
  exit_code_ = code;
  post_to_main([] { gtk_main_quit(); });
}

namespace {
// The executable's path as it was at start: once an update has renamed a new file over it,
// the procfs link names the replaced (deleted) file, and the restart must run the new one.
const std::string g_started_exe = [] {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : p.string();
}();
}  // namespace

void GtkShell::restart() {
  // The same arguments as this process was started with; the data-folder lock and the
  // hand-over socket are close-on-exec, so the new image takes them again.
  std::string cmdline;
  if (auto text = read_whole_file("/proc/self/cmdline")) cmdline = *text;
  std::vector<std::string> args;
  for (std::size_t start = 0; start < cmdline.size();) {
    auto end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.emplace_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) args.emplace_back("tovrand");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(g_started_exe.c_str(), argv.data());
  eprintln("[tovrand:app] stage=restart status=error err={}", std::strerror(errno));
  exit(1);
}

CredentialStore& GtkShell::credentials() { return *store_; }

}  // namespace tovrand
