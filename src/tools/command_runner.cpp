// Runs one command against the headless shell and a data folder, prints its JSON reply
// (exit 0) or its error (exit 1). For tests and benchmarks; not installed.
//   tovrand-cmd --data DIR [--timeout-ms N] COMMAND [ARGS_JSON]
// It also tells the page's test doubles what the real native side offers, so they cannot
// answer a command the application lacks:
//   tovrand-cmd --list           every command the main window's page may call, one per line:
//                                the registered application commands, then the granted
//                                shell commands ("plugin:…")
//   tovrand-cmd --refusal NAME   the error text the bridge answers when that page calls NAME
//                                and NAME is not among them
//   tovrand-cmd [--data DIR] --csp   the page's content security policy for the settings
//                                ($TOVRAND_CONFIG, or config.json in the data folder)
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "app/dispatch.hpp"
#include "config/app_context.hpp"
#include "config/permissions.hpp"
#include "config/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"
#include "util/http.hpp"

namespace {

// The window whose page calls the application; the hint window's page calls nothing.
constexpr const char* kMainWindow = "settings";

bool shell_command_granted(const tovrand::config::CommandAuthority& authority, std::string_view key) {
  return !tovrand::config::decide_call(authority, key, kMainWindow, kMainWindow, tovrand::config::CallOrigin{true, ""})
              .empty();
}

int list_commands() {
  for (const auto& name : tovrand::command_table().names()) std::printf("%s\n", name.c_str());
  auto authority = tovrand::config::build_command_authority();
  for (const auto& [key, _] : authority.allowed)
    if (shell_command_granted(authority, key)) std::printf("%s\n", key.c_str());
  return 0;
}

int print_refusal(std::string_view name) {
  std::string text = name.starts_with("plugin:") ? tovrand::config::command_not_allowed_text(name)
                                                 : tovrand::unknown_command_text(name);
  std::printf("%s\n", text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovrand;
  std::string data, cmd, args_text = "{}";
  long timeout_ms = 600'000;
  bool csp = false;
  int i = 1;
  for (; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--data") && i + 1 < argc) data = argv[++i];
    else if (!std::strcmp(argv[i], "--timeout-ms") && i + 1 < argc) timeout_ms = std::stol(argv[++i]);
    else if (!std::strcmp(argv[i], "--list")) return list_commands();
    else if (!std::strcmp(argv[i], "--refusal") && i + 1 < argc) return print_refusal(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--csp")) csp = true;
    else break;
  }
  if (i < argc) cmd = argv[i++];
  if (i < argc) args_text = argv[i++];
  if (cmd.empty() && !csp) {
    std::fprintf(stderr,
                 "usage: tovrand-cmd --data DIR [--timeout-ms N] COMMAND [ARGS_JSON]\n"
                 "       tovrand-cmd --list | --refusal NAME | [--data DIR] --csp\n");
    return 2;
  }
  if (!data.empty()) set_app_data_dir_override(data);
  auto loaded = load_settings();
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 2;
  }
  if (csp) {
    std::printf("%s\n", config::content_security_policy(*loaded).c_str());
    return 0;
  }
  set_settings(*loaded);
  if (!settings().extra_ca_file.empty()) set_http_extra_ca_file(settings().extra_ca_file);
  auto args = parse_json_strict(args_text);
  if (!args) {
    std::fprintf(stderr, "arguments: %s\n", args.error().c_str());
    return 2;
  }
  static AppState state;
  static HeadlessShell shell;
  AppHandle app{&shell, &state};
  init_app_log();
  store_app_handle(app);

  std::promise<std::pair<bool, std::string>> reply;
  auto fut = reply.get_future();
  bool known = false;
  shell.run_on_main_and_wait([&] {
    known = invoke_handler(app, command_table(), cmd, std::move(*args),
                           [&reply](bool ok, std::string json) { reply.set_value({ok, std::move(json)}); });
  });
  if (!known) {
    std::fprintf(stderr, "%s\n", unknown_command_text(cmd).c_str());
    return 1;
  }
  if (fut.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
    std::fprintf(stderr, "no answer within %ld ms\n", timeout_ms);
    return 1;
  }
  auto [ok, json] = fut.get();
  std::fprintf(ok ? stdout : stderr, "%s\n", json.c_str());
  std::fflush(nullptr);
  std::_Exit(ok ? 0 : 1);  // background tasks end with the process
}
