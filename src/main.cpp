// Process entry: assembles the application and runs the GTK main loop until quit.
#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "accounts/watchers.hpp"
#include "app/app.hpp"
#include "desktop/menus.hpp"
#include "desktop/setup.hpp"
#include "desktop/private_files.hpp"
#include "desktop/windows.hpp"
#include "desktop/windows_shell_commands.hpp"
#include "config/app_context.hpp"
#include "config/settings.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/single_instance.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/memory.hpp"
#include "util/panic.hpp"

namespace tovrand {
std::unique_ptr<CredentialStore> make_system_credential_store();
}

namespace {

struct ContextJob {
  const tovrand::Settings* settings;
  tovrand::config::AppContext result;
  bool ok = false;
};

// The built-in context is made on a thread of its own with an 8 MiB stack.
tovrand::config::AppContext build_context(const tovrand::Settings& s) {
  ContextJob job{&s, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t th;
  int rc = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<ContextJob*>(p);
        try {
          j->result = tovrand::config::generated_context(*j->settings);
          j->ok = true;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "generated context panicked during creation: %s\n", e.what());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    tovrand::panic_at(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  }
  pthread_join(th, nullptr);
  if (!job.ok) std::exit(101);
  return std::move(job.result);
}

int run() {
  using namespace tovrand;
  // Before any thread exists, so that none gets an arena of its own beyond the limit.
  limit_malloc_arenas();
  // Everything the process and its web view create is the user's alone.
  ::umask(077);
  // One running copy per data folder: a later launch shows the running copy's window and
  // ends before it writes anything.
  std::optional<DataFolderLock> folder_lock;
  std::optional<std::filesystem::path> handover_socket;
  if (auto data = app_data_dir()) {
    auto held = lock_data_folder(*data);
    if (!held) {
      eprintln("[tovrand:app] stage=single_instance status=error err={}", held.error());
      return 1;
    }
    if (!*held) {
      auto handed = hand_over_to_running_copy(handover_socket_path(*data), std::chrono::seconds(10));
      if (handed) eprintln("[tovrand:app] stage=single_instance status=handed_over");
      else eprintln("[tovrand:app] stage=single_instance status=already_running err={}", handed.error());
      return 0;
    }
    folder_lock = std::move(**held);
    handover_socket = handover_socket_path(*data);
    restrict_to_owner(*data);
  }
  auto loaded = load_settings();
  if (!loaded) eprintln("[tovrand:setup] stage=settings error={}", loaded.error());
  set_settings(loaded ? *loaded : Settings{});
  if (!settings().extra_ca_file.empty()) set_http_extra_ca_file(settings().extra_ca_file);

  static AppState state;
  auto store = make_system_credential_store();
  auto ctx = build_context(settings());
  static GtkShell* shell = new GtkShell(ctx, store.release());
  if (auto s = shell->init(); !s) {
    std::fprintf(stderr, "error while building tovrand: %s\n", s.error().c_str());
    return 101;
  }
  AppHandle app{shell, &state};
  shell->attach(app);

  // The application menu and its handler, and the decision on the page's shell commands.
  auto menu = build_app_menu();
  if (!menu) {
    std::fprintf(stderr, "error while building tovrand: %s\n", menu.error().c_str());
    return 101;
  }
  (void)shell->set_app_menu(*menu, [app](const std::string& id) { handle_app_menu_event(app, id); });
  install_shell_command_handler(app, shell->context().authority);
  // The operating system's resume from sleep: "app:resumed" and a restart of the watchers.
  shell->set_resume_handler([app] { handle_os_resumed(app); });

  // The windows of the configuration exist before setup runs.
  const auto& win = shell->context().main_window;
  WindowSpec spec;
  spec.label = win.label;
  spec.title = win.title;
  spec.page_path = "/" + win.url;
  spec.width = win.width;
  spec.height = win.height;
  spec.min_width = win.min_width;
  spec.min_height = win.min_height;
  spec.decorated = win.decorations;
  spec.resizable = win.resizable;
  spec.visible = win.visible;
  spec.skip_taskbar = win.skip_taskbar;
  spec.always_on_top = win.always_on_top;
  if (auto s = shell->create_window(app, spec); !s) {
    std::fprintf(stderr, "error while building tovrand: %s\n", s.error().c_str());
    return 101;
  }
  if (auto s = setup(app); !s) {
    std::fprintf(stderr, "Failed to setup app: %s\n", s.error().c_str());
    return 1;
  }
  if (handover_socket)
    if (auto s = serve_handover(*handover_socket, [app] { show_main_window(app); }); !s)
      eprintln("[tovrand:app] stage=single_instance status=no_handover err={}", s.error());
  return shell->run_loop();
}

}  // namespace

int main() { return run(); }
