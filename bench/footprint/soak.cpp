// The app process over a day of use, in rounds: Inbox Cleaner fetches (the page's
// `fetch_inbox_messages`, its largest reply through the bridge: 500 messages, about 150 KB
// with the shared corpus) and account enable rounds (disable, enable, and the 12-hour
// catch-up every enable runs), against an iCloud account on a loopback Dovecot. After
// every round it reads this process's PSS and RSS from /proc/self/smaps_rollup and glibc's
// own view of its heap (mallinfo2), and at the end it prints, per kind of round: the
// footprint before the first round, after the first K rounds and after the last, and the
// growth per round over the second half next to the limit (judged on the anonymous PSS;
// see kLimitMibPerRound).
//
//   bench_soak [--mode window|headless] [--fetches N] [--enables N] [--idles N]
//              [--messages M] [--recent R] [--first K] [--settle-ms MS] [--smaps DIR]
//              [--default-arenas] [--trim]
//   bench_soak --app build/tovrand [--enables N] ...
//
// window (default): this process is the application as the program assembles it (the GTK
// shell, the main window and its page, setup with the tray, the watchers), and every round
// is a call the page makes through the real bridge, run by a script in the page. Needs a
// display and a session bus (bench/footprint/soak.sh provides both).
// headless: the same commands through the command table and the headless shell, no page:
// what the native side keeps on its own.
// --app: the program itself as its own process; its rounds are resumes from sleep (each
// restarts the watchers, with the same full catch-up as an enable), as no page script can
// be run in it from outside. Needs a Secret Service on the session bus (soak.sh starts one).
// --idles N adds N rounds that only run the driver's script in the page (window mode): the
// driver's own share, to set against the others. --smaps DIR saves /proc/self/smaps and
// malloc_info at the start and after each kind of round. For diagnosis: --default-arenas
// leaves glibc's arena count as it is without the program's limit (the figures before it),
// --trim calls malloc_trim after every round (what the free memory glibc holds amounts to).
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "accounts/account.hpp"
#include "accounts/watchers.hpp"
#include "app/dispatch.hpp"
#include "common/corpus.hpp"
#include "config/app_context.hpp"
#include "config/settings.hpp"
#include "desktop/menus.hpp"
#include "desktop/setup.hpp"
#include "desktop/windows_shell_commands.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/memory_credential_store.hpp"
#include "support/accounts_test_support.hpp"
#include "support/dovecot.hpp"
#include "support/headless_app.hpp"
#include "support/shell_app_process.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/memory.hpp"

using namespace tovrand;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace tovrand {
std::unique_ptr<CredentialStore> make_system_credential_store();
}

namespace {

struct Options {
  std::string mode = "window";
  int fetches = 60, enables = 60, idles = 0;
  int messages = 1200;  // in the Cleaner's window (two days old)
  int recent = 200;     // within the catch-up's 12 hours
  int first = 10;
  int settle_ms = 500;
  bool trim = false;  // diagnosis: hand glibc's free memory back after every round
  bool default_arenas = false;  // diagnosis: glibc's own arena count, as before the limit
  std::string smaps_dir;
  std::string app;  // --app PATH: the program itself
};

// ---- measuring ----------------------------------------------------------------------

struct Sample {
  long pss_kib = 0, pss_anon_kib = 0, rss_kib = 0, anon_kib = 0;
  long glibc_in_use_kib = 0, glibc_free_kib = 0, glibc_mmapped_kib = 0;
  long threads = 0;
};

long field_kib(const std::string& text, const std::string& key) {
  auto at = text.find("\n" + key + ":");
  if (at == std::string::npos) at = text.rfind(key + ":", 0) == 0 ? 0 : std::string::npos;
  if (at == std::string::npos) return 0;
  at = text.find(':', at) + 1;
  return std::strtol(text.c_str() + at, nullptr, 10);
}

std::string read_text(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Sample sample(const std::string& proc = "/proc/self") {
  Sample s;
  std::string rollup = read_text((proc + "/smaps_rollup").c_str());
  s.pss_kib = field_kib(rollup, "Pss");
  s.pss_anon_kib = field_kib(rollup, "Pss_Anon");
  s.rss_kib = field_kib(rollup, "Rss");
  s.anon_kib = field_kib(rollup, "Anonymous");
  if (proc == "/proc/self") {  // another process's allocator cannot be asked
    struct mallinfo2 mi = mallinfo2();
    s.glibc_in_use_kib = static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
    s.glibc_free_kib = static_cast<long>(mi.fordblks / 1024);
    s.glibc_mmapped_kib = static_cast<long>(mi.hblkhd / 1024);
  }
  s.threads = field_kib(read_text((proc + "/status").c_str()), "Threads");
  return s;
}

void save_smaps(const Options& o, const std::string& name) {
  if (o.smaps_dir.empty()) return;
  fs::create_directories(o.smaps_dir);
  std::ofstream(fs::path(o.smaps_dir) / name) << read_text("/proc/self/smaps");
  FILE* f = std::fopen((fs::path(o.smaps_dir) / (name + ".malloc_info.xml")).c_str(), "w");
  if (f) {
    malloc_info(0, f);
    std::fclose(f);
  }
}

struct Phase {
  std::string name;
  Sample before;
  std::vector<Sample> rounds;
};

void print_row(const std::string& phase, int i, const Sample& s) {
  std::printf("%-8s %4d  pss %7.1f  anon pss %6.1f  rss %7.1f  glibc in use %6.1f free %6.1f mmapped %6.1f  threads %ld\n",
              phase.c_str(), i, s.pss_kib / 1024.0, s.pss_anon_kib / 1024.0, s.rss_kib / 1024.0,
              s.glibc_in_use_kib / 1024.0, s.glibc_free_kib / 1024.0, s.glibc_mmapped_kib / 1024.0, s.threads);
  std::fflush(stdout);
}

// The phases of one run, a phase per kind of round: the footprint before its first round and
// after every round, read once the round has settled (`settle` waits as its mode must).
struct Recorder {
  const Options& o;
  std::function<void()> settle;
  std::vector<Phase> phases;

  Phase& begin(const std::string& name) {
    phases.push_back(Phase{name, sample(), {}});
    print_row(name, 0, phases.back().before);
    return phases.back();
  }
  void measure(Phase& p, int i) {
    settle();
    if (o.trim) malloc_trim(0);
    p.rounds.push_back(sample());
    print_row(p.name, i, p.rounds.back());
  }
};

// Least-squares slope of `value` over rounds [from, to), in MiB per round.
double slope(const std::vector<Sample>& v, std::size_t from, const std::function<long(const Sample&)>& value) {
  std::size_t n = v.size() - from;
  if (n < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = from; i < v.size(); ++i) {
    double x = static_cast<double>(i), y = value(v[i]) / 1024.0;
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  double d = static_cast<double>(n) * sxx - sx * sx;
  return d == 0 ? 0 : (static_cast<double>(n) * sxy - sx * sy) / d;
}

// Growth over the second half is the judged figure: a process that levels off may still
// grow in its first rounds (caches filled once, allocator pools reaching their size). It is
// judged on the anonymous part of the PSS, the memory that is the process's own: the
// file-backed part moves by tens of MiB with what other processes on the machine map of the
// same libraries, whatever this process does.
constexpr double kLimitMibPerRound = 0.02;

bool summarise(const std::vector<Phase>& phases, int first) {
  bool ok = true;
  std::printf("\n%-10s %-7s %10s %16s %16s %14s %14s %12s\n", "rounds", "MiB", "at start", "after first", "after all",
              "/round, 2nd half", "", "");
  for (const auto& p : phases) {
    if (p.rounds.empty()) continue;
    std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(first), p.rounds.size()) - 1;
    std::size_t n = p.rounds.size(), half = n / 2;
    auto line = [&](const char* what, const std::function<long(const Sample&)>& value, bool judged) {
      double per = slope(p.rounds, half, value);
      bool pass = per <= kLimitMibPerRound;
      if (judged) ok = ok && pass;
      std::printf("%-6s %3zu %-12s %7.1f %6zu: %7.1f %6zu: %7.1f %+13.3f %s\n", p.name.c_str(), n, what,
                  value(p.before) / 1024.0, k + 1, value(p.rounds[k]) / 1024.0, n, value(p.rounds.back()) / 1024.0, per,
                  judged ? (pass ? "(limit 0.02: ok)" : "(limit 0.02: OVER)") : "");
    };
    line("anon PSS", [](const Sample& s) { return s.pss_anon_kib; }, true);
    line("PSS", [](const Sample& s) { return s.pss_kib; }, false);
    if (p.before.glibc_in_use_kib == 0) continue;  // another process: its allocator is not ours to ask
    line("glibc free", [](const Sample& s) { return s.glibc_free_kib; }, false);
    line("glibc used", [](const Sample& s) { return s.glibc_in_use_kib; }, false);
  }
  return ok;
}

// ---- the mail server ------------------------------------------------------------------

std::vector<std::string> corpus() { return bench::corpus_messages(bench::corpus_dir_or_exit()); }

void fill_mailbox(const test::Dovecot& dovecot, const Options& o) {
  auto mail = corpus();
  std::int64_t now_s = app_clock().wall_ms() / 1000;
  auto take = [&](int n, int offset) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(mail[static_cast<std::size_t>(i + offset) % mail.size()]);
    return v;
  };
  dovecot.deliver(take(o.messages, 0), "INBOX", now_s - 2 * 86'400);
  dovecot.deliver(take(o.recent, o.messages), "INBOX", now_s - 3'600);
}

Account soak_account() {
  Account a = test::make_account("acc-soak", "icloud", test::Dovecot::user);
  a.password = test::Dovecot::password;
  a.mode = "learning";  // the pipeline judges the mail, but nothing is moved
  return a;
}

bool connected(const AppState& state, const std::string& id) {
  return state.account_statuses.with([&](const auto& m) {
    auto it = m.find(id);
    return it != m.end() && it->second.first == "connected";
  });
}

const std::string kFetchArgs = R"({"days":7,"accountIds":null})";

// ---- window mode --------------------------------------------------------------------

bool pump_until(const std::function<bool()>& done, milliseconds timeout) {
  auto end = SteadyClock::now() + timeout;
  while (!done()) {
    if (SteadyClock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}
void pump_for(milliseconds t) { pump_until([] { return false; }, t); }

// Runs an async function body in the page; its value as a string.
std::string run_js(WebKitWebView* view, const std::string& body, milliseconds timeout = milliseconds(120'000)) {
  struct Out {
    bool done = false;
    std::string value;
  };
  auto out = new std::shared_ptr<Out>(std::make_shared<Out>());
  auto mine = *out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer ud) {
        std::unique_ptr<std::shared_ptr<Out>> o(static_cast<std::shared_ptr<Out>*>(ud));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (err) {
          (*o)->value = std::string("error: ") + err->message;
          g_error_free(err);
        } else {
          char* s = jsc_value_to_string(v);
          (*o)->value = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        (*o)->done = true;
      },
      out);
  if (!pump_until([&] { return mine->done; }, timeout)) return "error: no answer in time";
  return mine->value;
}

// A page call as the page's own `invoke` makes it: the reply is parsed in the page, and only
// a short summary comes back to the driver.
std::string page_invoke(WebKitWebView* view, const std::string& cmd, const std::string& args_json) {
  return run_js(view,
                "const text = await window.webkit.messageHandlers.tovrand.postMessage(JSON.stringify("
                "{key: window.__TOVRAND_IPC__.key, cmd: " + Json(cmd).dump() + ", args: " + args_json + "}));"
                "const r = JSON.parse(text);"
                "return r.ok ? (Array.isArray(r.value) ? 'n=' + r.value.length + ' (' + text.length + ' characters)' : 'ok') : 'error: ' + JSON.stringify(r.error);");
}

int run_window(const Options& o) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "window mode needs a display (run bench/footprint/soak.sh)\n");
    return 2;
  }
  test::TempDir data;
  set_app_data_dir_override(data.path());
  set_settings(test::loopback_only_settings());
  test::Dovecot dovecot;
  dovecot.use_in_settings();
  fill_mailbox(dovecot, o);
  set_http_extra_ca_file(settings().extra_ca_file);

  // The program's own assembly (src/main.cpp), over an in-memory credential store.
  static AppState state;
  static MemoryCredentialStore store;
  static GtkShell* shell = new GtkShell(config::generated_context(settings()), &store);
  if (auto s = shell->init(); !s) {
    std::fprintf(stderr, "shell: %s\n", s.error().c_str());
    return 1;
  }
  AppHandle app{shell, &state};
  shell->attach(app);
  if (auto menu = build_app_menu())
    (void)shell->set_app_menu(*menu, [app](const std::string& id) { handle_app_menu_event(app, id); });
  install_shell_command_handler(app, shell->context().authority);
  std::vector<std::string> calls;
  set_page_call_observer([&calls](std::string_view, std::string_view cmd) { calls.push_back(std::string(cmd)); });
  const auto& win = shell->context().main_window;
  WindowSpec spec{win.label, win.title, "/" + win.url, win.width, win.height, win.min_width, win.min_height};
  if (auto s = shell->create_window(app, spec); !s) {
    std::fprintf(stderr, "window: %s\n", s.error().c_str());
    return 1;
  }
  if (auto s = setup(app); !s) std::fprintf(stderr, "setup: %s (going on)\n", s.error().c_str());
  WebKitWebView* view = shell->web_view(win.label);

  auto ready_count = [&] { return std::count(calls.begin(), calls.end(), "frontend_ready"); };
  if (!pump_until([&] { return ready_count() >= 1; }, milliseconds(60'000))) {
    std::fprintf(stderr, "the page never reported ready\n");
    return 1;
  }
  // A set-up user: onboarding done, the account saved; the page starts again as at a launch.
  run_js(view, "localStorage.setItem('tovrand:onboardingComplete', 'true'); return 'ok';");
  Account account = soak_account();
  save_accounts(app, {account});
  webkit_web_view_reload(view);
  if (!pump_until([&] { return ready_count() >= 2 && connected(state, account.id); }, milliseconds(120'000))) {
    std::fprintf(stderr, "the account's watcher never connected\n");
    return 1;
  }
  pump_for(milliseconds(3'000));

  Recorder rec{o, [&] { pump_for(milliseconds(o.settle_ms)); }, {}};
  save_smaps(o, "start");

  if (o.idles > 0) {
    Phase& p = rec.begin("idle");
    for (int i = 1; i <= o.idles; ++i) {
      run_js(view, "return 'ok';");
      rec.measure(p, i);
    }
  }
  if (o.fetches > 0) {
    Phase& p = rec.begin("fetch");
    for (int i = 1; i <= o.fetches; ++i) {
      auto r = page_invoke(view, "fetch_inbox_messages", kFetchArgs);
      if (!r.starts_with("n=")) {
        std::fprintf(stderr, "fetch %d: %s\n", i, r.c_str());
        return 1;
      }
      if (i == 1) std::printf("# each fetch answers %s messages\n", r.c_str() + 2);
      rec.measure(p, i);
    }
    save_smaps(o, "after-fetches");
  }
  if (o.enables > 0) {
    Phase& p = rec.begin("enable");
    const std::string id = Json(account.id).dump();
    for (int i = 1; i <= o.enables; ++i) {
      auto off = page_invoke(view, "update_account_preferences", "{id: " + id + ", enabled: false}");
      auto on = page_invoke(view, "update_account_preferences", "{id: " + id + ", enabled: true}");
      if (off != "ok" || on != "ok" || !pump_until([&] { return connected(state, account.id); }, milliseconds(60'000))) {
        std::fprintf(stderr, "enable %d: %s / %s, connected %d\n", i, off.c_str(), on.c_str(), connected(state, account.id));
        return 1;
      }
      rec.measure(p, i);
    }
    save_smaps(o, "after-enables");
  }
  set_page_call_observer(nullptr);
  bool ok = summarise(rec.phases, o.first);
  std::fflush(stdout);
  // Dovecot and the folders go with their destructors; the shell and the watchers end with
  // the process.
  return ok ? 0 : 3;
}

// ---- headless mode ------------------------------------------------------------------

int run_headless(const Options& o) {
  auto* app = new test::HeadlessApp();  // left to the process's end, as watchers may run
  set_settings(test::loopback_only_settings());
  test::Dovecot dovecot;
  dovecot.use_in_settings();
  fill_mailbox(dovecot, o);
  set_http_extra_ca_file(settings().extra_ca_file);
  Account account = soak_account();
  save_accounts(app->handle(), {account});
  app->call("frontend_ready");
  if (!tovrand::test::wait_until([&] { return connected(app->state, account.id); }, milliseconds(120'000))) {
    std::fprintf(stderr, "the account's watcher never connected\n");
    return 1;
  }
  std::this_thread::sleep_for(milliseconds(1'000));
  app->shell.clear_events();

  Recorder rec{o,
               [&] {
                 std::this_thread::sleep_for(milliseconds(o.settle_ms));
                 app->shell.clear_events();  // the headless shell keeps every event for tests
               },
               {}};
  save_smaps(o, "start");
  if (o.fetches > 0) {
    Phase& p = rec.begin("fetch");
    for (int i = 1; i <= o.fetches; ++i) {
      auto r = app->call("fetch_inbox_messages", Json::parse(kFetchArgs), milliseconds(120'000));
      if (!r.ok || !r.value.is_array()) {
        std::fprintf(stderr, "fetch %d: %s\n", i, r.value.dump().c_str());
        return 1;
      }
      if (i == 1) std::printf("# each fetch answers %zu messages\n", r.value.size());
      rec.measure(p, i);
    }
    save_smaps(o, "after-fetches");
  }
  if (o.enables > 0) {
    Phase& p = rec.begin("enable");
    for (int i = 1; i <= o.enables; ++i) {
      auto off = app->call("update_account_preferences", Json{{"id", account.id}, {"enabled", false}});
      auto on = app->call("update_account_preferences", Json{{"id", account.id}, {"enabled", true}});
      if (!off.ok || !on.ok || !tovrand::test::wait_until([&] { return connected(app->state, account.id); }, milliseconds(60'000))) {
        std::fprintf(stderr, "enable %d failed\n", i);
        return 1;
      }
      rec.measure(p, i);
    }
    save_smaps(o, "after-enables");
  }
  bool ok = summarise(rec.phases, o.first);
  std::fflush(stdout);
  return ok ? 0 : 3;
}


// ---- app mode -------------------------------------------------------------------------

// A bus of our own that the program takes for the system bus, on which this driver plays
// logind: PrepareForSleep(false) is the machine's resume, and the program restarts every
// watcher, each with its full catch-up, as an enable does.
struct PlayedLogind {
  pid_t pid = 0;
  GDBusConnection* bus = nullptr;
  bool start() {
    FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!p) return false;
    char addr[512] = {0}, pid_text[32] = {0};
    bool ok = std::fgets(addr, sizeof addr, p) && std::fgets(pid_text, sizeof pid_text, p);
    pclose(p);
    if (!ok) return false;
    addr[std::strcspn(addr, "\n")] = 0;
    pid = static_cast<pid_t>(std::atoi(pid_text));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", addr, 1);
    GError* err = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        addr, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!bus) return false;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }
  void resume() {
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", FALSE), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  ~PlayedLogind() {
    if (bus) g_object_unref(bus);
    if (pid > 0) kill(pid, SIGTERM);
  }
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The program itself (build/tovrand) in a folder of its own: the account and its password
// go to its data folder and the session's Secret Service, as the program would keep them;
// the rounds are resumes from sleep, each a full reconnect and catch-up of the account.
int run_app(const Options& o, const std::string& exe) {
  PlayedLogind logind;
  if (!logind.start()) {
    std::fprintf(stderr, "cannot start the bus that plays logind\n");
    return 1;
  }
  test::Dovecot dovecot;
  fill_mailbox(dovecot, o);
  test::PrivateDisplay display;
  if (!display.ok()) {
    std::fprintf(stderr, "no Xvfb display\n");
    return 1;
  }
  auto store = make_system_credential_store();
  auto prepare = [&](const test::AppProcess& p) {
    fs::create_directories(p.data_dir());
    // Every remote endpoint a closed loopback port, the mail server the loopback Dovecot.
    const std::string cmd = fmt::format("python3 '{}/bench/common/loopback_settings.py' imapPort={} 'extraCaFile={}'",
                                        TOVRAND_SOURCE_DIR, dovecot.port(), Json(dovecot.ca_file().string()).dump());
    std::string config = test::run_command(cmd);
    if (config.empty()) {
      std::fprintf(stderr, "no settings from %s\n", cmd.c_str());
      std::exit(1);
    }
    std::ofstream(p.data_dir() / "config.json") << config;
    set_app_data_dir_override(p.data_dir());
    HeadlessShell writer(store.get());
    AppState state;
    save_accounts(AppHandle{&writer, &state}, {soak_account()});
    set_app_data_dir_override(std::nullopt);
  };
  test::AppProcess app(exe, display.name(), prepare);
  const std::string proc = "/proc/" + std::to_string(app.pid());
  auto catchups = [&] { return count_of(app.stderr_text(), "[tovrand:catchup]"); };
  if (!test::wait_until([&] { return !app.running() || catchups() >= 1; }, milliseconds(120'000)) || !app.running()) {
    std::fprintf(stderr, "the program's watcher never caught up:\n%s\n", app.stderr_text().c_str());
    return 1;
  }
  std::this_thread::sleep_for(milliseconds(3'000));
  std::vector<Phase> phases{Phase{"resume", sample(proc), {}}};
  Phase& p = phases.back();
  print_row(p.name, 0, p.before);
  for (int i = 1; i <= o.enables; ++i) {
    std::size_t before = catchups();
    logind.resume();
    if (!test::wait_until([&] { return !app.running() || catchups() > before; }, milliseconds(60'000)) || !app.running()) {
      std::fprintf(stderr, "resume %d: no catch-up\n%s\n", i, app.stderr_text().c_str());
      return 1;
    }
    std::this_thread::sleep_for(milliseconds(o.settle_ms));
    p.rounds.push_back(sample(proc));
    print_row(p.name, i, p.rounds.back());
  }
  bool ok = summarise(phases, o.first);
  std::fflush(stdout);
  return ok ? 0 : 3;
}
}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--mode") o.mode = next();
    else if (a == "--fetches") o.fetches = std::atoi(next().c_str());
    else if (a == "--enables") o.enables = std::atoi(next().c_str());
    else if (a == "--idles") o.idles = std::atoi(next().c_str());
    else if (a == "--messages") o.messages = std::atoi(next().c_str());
    else if (a == "--recent") o.recent = std::atoi(next().c_str());
    else if (a == "--first") o.first = std::max(1, std::atoi(next().c_str()));
    else if (a == "--settle-ms") o.settle_ms = std::atoi(next().c_str());
    else if (a == "--smaps") o.smaps_dir = next();
    else if (a == "--trim") o.trim = true;
    else if (a == "--default-arenas") o.default_arenas = true;
    else if (a == "--app") o.app = next();
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // As the program starts (src/main.cpp), unless asked for glibc's default.
  if (!o.default_arenas) limit_malloc_arenas();
  if (o.app.empty()) std::printf("# arenas %s\n", o.default_arenas ? "glibc's default" : "limited");
  if (o.app.empty()) std::printf("# mode %s: %d fetches of %d + %d messages, %d enable rounds (catch-up of %d), settle %d ms\n",
              o.mode.c_str(), o.fetches, o.messages, o.recent, o.enables, o.recent, o.settle_ms);
  if (!o.app.empty()) {
    std::printf("# the program %s: %d resumes, each a catch-up of %d of %d + %d messages\n", o.app.c_str(), o.enables,
                o.recent, o.messages, o.recent);
    return run_app(o, o.app);
  }
  if (o.mode == "headless") return run_headless(o);
  if (o.mode == "window") return run_window(o);
  std::fprintf(stderr, "unknown mode %s\n", o.mode.c_str());
  return 2;
}
