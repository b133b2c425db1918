#include "unsubscribe/browser_run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "unsubscribe/proxy.hpp"
#include "unsubscribe/vetting.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

extern char** environ;

namespace tovrand::unsub {

// The helper script's text, embedded at build time (a generated source).
extern const unsigned char kHelperScriptBytes[];
extern const std::size_t kHelperScriptSize;

namespace {

std::mutex g_mu;
std::string g_script;  // a test's stand-in for the built-in helper script
std::chrono::milliseconds g_limit{60'000};
#ifdef TOVRAND_TEST_HOOKS
FakeBrowserRun g_fake;
std::vector<std::pair<std::string, std::vector<std::string>>> g_test_hosts;
#endif

std::string_view builtin_script() { return {reinterpret_cast<const char*>(kHelperScriptBytes), kHelperScriptSize}; }

std::string helper_script() {
  {
    std::lock_guard lk(g_mu);
    if (!g_script.empty()) return g_script;
  }
  return std::string(builtin_script());
}

void blog(const std::string& s) { write_app_log("[tovrand:unsubscribe] stage=" + s); }

bool is_file(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

constexpr const char* kAllowedEnv[] = {"PATH",          "HOME",           "TMPDIR",        "LANG",
                                       "LC_ALL",        "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};

// Every process below `root` (not `root` itself), from the parent links in /proc.
std::vector<pid_t> descendants_of(pid_t root) {
  std::unordered_multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(in, stat);
      // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
      auto close = stat.rfind(')');
      if (close == std::string::npos || close + 4 > stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      long ppid = 0;
      if (rest >> state >> ppid) children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [a, b] = children.equal_range(p);
    for (auto it = a; it != b; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// Everything the run shares with its child: the exit status, the race, and the one lock
// that keeps the child's id from being reaped (and reused) while the tree is killed.
struct ChildRun {
  pid_t pid = -1;
  std::mutex mu;
  std::optional<int> end;  // 0 exit, 1 timeout, 2 cancel, 3 the run's task was aborted
  std::function<void(int)> resume;
  int status = 0;
  std::mutex reap_mu;
  bool reaped = false;  // after this the id may name another process
  std::atomic<bool> reaped_flag{false};
  bool wait_failed = false;
  std::string wait_error;
  std::shared_ptr<AsyncSemaphore> reaped_sem = std::make_shared<AsyncSemaphore>(0);
  void finish(int e) {
    std::function<void(int)> r;
    {
      std::lock_guard lk(mu);
      if (end) return;
      end = e;
      r = std::move(resume);
    }
    if (r) r(e);
  }
  // Ends node and everything it started. Chromium leaves node's process group (it runs in
  // a session of its own) and its helpers double-fork, so neither a group kill nor the
  // parent links of the moment reach them all. node is a child subreaper (set before its
  // exec), so every orphan of its tree stays below it while it lives: stop the whole tree
  // first (a stopped process cannot fork), walk again until no new process shows up, then
  // kill every one of them.
  void kill_tree() {
    std::lock_guard lk(reap_mu);
    if (reaped || pid <= 0) return;
    std::set<pid_t> stopped{pid};
    ::kill(pid, SIGSTOP);
    for (int round = 0; round < 64; ++round) {
      bool fresh = false;
      for (pid_t p : descendants_of(pid))
        if (stopped.insert(p).second) {
          ::kill(p, SIGSTOP);
          fresh = true;
        }
      if (!fresh) break;
    }
    for (pid_t p : stopped) ::kill(p, SIGKILL);
    ::kill(-pid, SIGKILL);
  }
};

asio::awaitable<int> await_end(std::shared_ptr<ChildRun> run) {
  auto initiate = [run](auto handler) {
    // An aborted task ends the wait, so the run unwinds and its guards end the child.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([run](asio::cancellation_type) { run->finish(3); });
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto deliver = [shared](int e) {
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, [shared, e]() mutable { std::move (*shared)(e); });
    };
    std::unique_lock lk(run->mu);
    if (run->end) {
      int e = *run->end;
      lk.unlock();
      deliver(e);
      return;
    }
    run->resume = deliver;
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(int)>(std::move(initiate), asio::use_awaitable);
}

Task<void> run_timer(std::shared_ptr<ChildRun> run, std::chrono::milliseconds limit) {
  auto sleeping = app_clock().sleep(limit);
  co_await std::move(sleeping);
  run->finish(1);
}

// Ends the child's whole tree when the run is dropped.
struct KillOnDrop {
  std::shared_ptr<ChildRun> run;
  bool armed = true;
  ~KillOnDrop() {
    if (armed && run) run->kill_tree();
  }
};

// The folder of one run (the browser's profile and its temporary files), private and
// removed in every outcome. The run holds a lock on the folder while it lives: a folder
// found unlocked at the next start was left by a program that was killed.
struct ProfileDir {
  std::string path;
  int lock_fd = -1;
  ~ProfileDir() {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

constexpr std::string_view kRunFolderPrefix = "tovrand-unsub-";

std::filesystem::path run_folder_base() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : base;
}

std::string read_all_fd(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The last non-empty line of the helper's errors, at most 500 characters.
std::string last_line(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, end - start);
    if (line.find_first_not_of(" \t\r\n") != std::string::npos) return line.size() > 500 ? line.substr(0, 500) : line;
    if (start == 0) break;
    end = start - 1;
  }
  return {};
}

}  // namespace

// The helper's trace, line by line. The page decides some of its text (a refused button's
// label), so each line and the whole are capped, and each byte is looked at once: a line
// past its cap is cut and the rest of it skipped; past the whole cap, one line says so and
// the remainder is read and dropped so that the child never blocks on a full pipe, all but
// its last line, which says how the helper ended.
std::string read_trace_fd(int fd) {
  std::string all, line, last_dropped;
  bool line_cut = false, full = false;
  auto end_line = [&] {
    if (line_cut) line += " [cut]";
    if (full) {
      last_dropped.swap(line);
    } else {
      if (all.size() + line.size() + 1 > kMaxTraceText) {
        full = true;
        blog("browser_trace_truncated");
        last_dropped.swap(line);
      } else {
        blog("browser_trace line=" + line);
        all += line;
        all += '\n';
      }
    }
    line.clear();
    line_cut = false;
  };
  char buf[8192];
  for (;;) {
    auto got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const char* p = buf;
    std::size_t n = static_cast<std::size_t>(got);
    while (n > 0) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      std::size_t take = nl ? static_cast<std::size_t>(nl - p) : n;
      if (!line_cut) {
        std::size_t room = kMaxTraceLine - line.size();
        line.append(p, std::min(take, room));
        if (take > room) line_cut = true;
      }
      if (!nl) break;
      end_line();
      p = nl + 1;
      n -= take + 1;
    }
  }
  if (!line.empty() || line_cut) end_line();
  if (!last_dropped.empty()) {
    blog("browser_trace line=" + last_dropped);
    all += last_dropped;
    all += '\n';
  }
  ::close(fd);
  return all;
}

void set_helper_script_for_tests(std::string text) {
  std::lock_guard lk(g_mu);
  g_script = std::move(text);
}
void set_helper_timeout_for_tests(std::chrono::milliseconds limit) {
  std::lock_guard lk(g_mu);
  g_limit = limit;
}
#ifdef TOVRAND_TEST_HOOKS
void set_test_browser_run(FakeBrowserRun run) {
  std::lock_guard lk(g_mu);
  g_fake = std::move(run);
}
void set_helper_test_hosts(std::vector<std::pair<std::string, std::vector<std::string>>> hosts) {
  std::lock_guard lk(g_mu);
  g_test_hosts = std::move(hosts);
}
#endif

MappedReason map_proxy_refusal_reason(std::string reason, std::string navigation_url,
                                      const std::vector<std::string>& blocked) {
  if (!navigation_url.empty()) return {std::move(reason), std::move(navigation_url)};
  if (reason.find("refused by the validating proxy") != std::string::npos && !blocked.empty())
    return {fmt::format("Unsubscribe page redirected to a non-public address ({}); stopped.", blocked.back()),
            blocked.back()};
  return {std::move(reason), std::move(navigation_url)};
}

std::string map_unverified_result_reason(std::string reason, const std::string& navigation_url,
                                         std::size_t blocked_count) {
  if (navigation_url.empty() && blocked_count == 0 && reason.find("non-public address") != std::string::npos)
    return "Unable to unsubscribe: the browser could not verify the result.";
  return reason;
}

Result<std::string> find_node_runtime() {
  if (auto n = env("TOVRAND_NODE"); n && is_file(*n)) return *n;
  if (is_file("/usr/bin/node")) return std::string("/usr/bin/node");
  if (auto path = env("PATH")) {
    std::size_t start = 0;
    while (start <= path->size()) {
      auto colon = path->find(':', start);
      std::string dir = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!dir.empty() && is_file(dir + "/node")) return dir + "/node";
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return fail("Could not find a Node.js runtime. Install Node.js or set TOVRAND_NODE.");
}

std::string_view helper_script_text_for_tests() { return builtin_script(); }

Result<std::string> resolve_unsubscribe_puppeteer_dir() {
#ifdef TOVRAND_DEV_PUPPETEER_DIR
  // A development build: the folder named by TOVRAND_PUPPETEER_DIR, else the package that
  // install-deps put into helper/. A packaged build ships no headless-browser package.
  std::error_code ec;
  if (auto dir = env("TOVRAND_PUPPETEER_DIR"); dir && std::filesystem::is_directory(*dir, ec)) return *dir;
  if (is_file(std::string(TOVRAND_DEV_PUPPETEER_DIR) + "/package.json")) return std::string(TOVRAND_DEV_PUPPETEER_DIR);
#endif
  return fail(std::string(kHelperNotBundled));
}

std::vector<std::string> filter_helper_environment(const std::vector<std::pair<std::string, std::string>>& envs) {
  std::vector<std::string> out;
  for (const auto& [k, v] : envs)
    for (const char* allowed : kAllowedEnv)
      if (k == allowed) out.push_back(k + "=" + v);
  return out;
}

Task<Status> run_unsubscribe_browser(AppHandle, std::string url, std::optional<std::string> fill_address,
                                     std::string from, std::string subject, CancelHandle token) {
  auto vetting = vet_unsubscribe_url(url);
  auto vetted = co_await std::move(vetting);
  if (!vetted) {
    blog(fmt::format("browser_blocked reason={}", vetted.error()));
    co_return std::unexpected(vetted.error());
  }
  if (vetted->addresses.empty()) co_return fail("Unsubscribe host resolved to no addresses");
#ifdef TOVRAND_TEST_HOOKS
  FakeBrowserRun fake;
  {
    std::lock_guard lk(g_mu);
    fake = g_fake;
  }
  if (fake) {
    if (token.cancelled->load()) co_return fail("Cancelled");
    auto running = fake(url, fill_address, token);
    co_return co_await std::move(running);
  }
#endif
  const auto& first = vetted->addresses.front();
  std::string rule = first.is_v6() ? fmt::format("MAP {} [{}]", vetted->host, first.to_string())
                                   : fmt::format("MAP {} {}", vetted->host, first.to_string());
  auto started = start_unsubscribe_proxy();
  if (!started) {
    blog(fmt::format("proxy_start_error err={}", started.error()));
    co_return failf("Start unsubscribe validating proxy: {}", started.error());
  }
  auto proxy = std::move(*started);
  const std::int64_t t0 = app_clock().steady_ms();
  auto elapsed = [t0] { return app_clock().steady_ms() - t0; };
  blog(fmt::format("browser_spawn url={}", redact_url_for_log(url)));
  auto node = find_node_runtime();
  if (!node) {
    blog(fmt::format("node_resolve_error err={}", node.error()));
    co_return failf("Run unsubscribe browser helper: {}", node.error());
  }
  auto pdir = resolve_unsubscribe_puppeteer_dir();
  if (!pdir) {
    blog(fmt::format("browser_unavailable err={}", pdir.error()));
    co_return std::unexpected(pdir.error());
  }
  if (token.cancelled->load()) {
    blog("browser_cancelled_before_spawn");
    co_return fail("Cancelled");
  }
  std::vector<std::pair<std::string, std::string>> snapshot;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) snapshot.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  // The browser's profile folder, made here so that it goes in every outcome, a kill
  // included; the helper writes its preferences there before the browser starts.
  ProfileDir profile;
  {
    std::error_code ec;
    std::string tmpl = (run_folder_base() / (std::string(kRunFolderPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) {
      std::string e = std::strerror(errno);
      blog(fmt::format("browser_spawn_error err={}", e));
      co_return failf("Run unsubscribe browser helper: {}", e);
    }
    profile.path = tmpl;
    profile.lock_fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (profile.lock_fd < 0 || ::flock(profile.lock_fd, LOCK_EX | LOCK_NB) != 0) {
      std::string e = std::strerror(errno);
      blog(fmt::format("browser_spawn_error err={}", e));
      co_return failf("Run unsubscribe browser helper: {}", e);
    }
    std::filesystem::create_directory(profile.path + "/profile", ec);
    std::filesystem::create_directory(profile.path + "/tmp", ec);
  }
  Json payload = Json::object();
  payload["selectedUrl"] = url;
  payload["fillAddress"] = fill_address ? Json(*fill_address) : Json(nullptr);
  payload["from"] = from;
  payload["subject"] = subject;
  payload["hostResolverRule"] = rule;
  payload["puppeteerDir"] = *pdir;
  payload["proxyPort"] = proxy->port();
  payload["proxyUsername"] = proxy->username();
  payload["proxyPassword"] = proxy->password();
  payload["browserExecutable"] = env("TOVRAND_CHROMIUM").value_or("/usr/lib/chromium/chromium");
  payload["noSandbox"] = ::geteuid() == 0;  // Chromium refuses its sandbox as root
  payload["profileDir"] = profile.path + "/profile";

#ifdef TOVRAND_TEST_HOOKS
  {
    std::lock_guard lk(g_mu);
    if (!g_test_hosts.empty()) {
      Json hosts = Json::object();
      for (const auto& [name, addrs] : g_test_hosts) hosts[name] = addrs;
      payload["testHosts"] = hosts;
    }
  }
#endif
  std::string payload_text = payload.dump();

  std::string script = helper_script();
  std::chrono::milliseconds limit;
  {
    std::lock_guard lk(g_mu);
    limit = g_limit;
  }
  std::vector<std::string> args = {*node, "--input-type=module", "-e", script, "--", "--run-helper"};
  std::vector<std::string> envs = filter_helper_environment(snapshot);
  // The browser's own temporary files go into the run's folder too, so that a killed run
  // leaves none behind.
  std::erase_if(envs, [](const std::string& e) { return e.starts_with("TMPDIR="); });
  envs.push_back("TMPDIR=" + profile.path + "/tmp");
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    std::string e = std::strerror(errno);
    blog(fmt::format("browser_spawn_error err={}", e));
    co_return failf("Run unsubscribe browser helper: {}", e);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    std::string e = std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    blog(fmt::format("browser_spawn_error err={}", e));
    co_return failf("Run unsubscribe browser helper: {}", e);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto run = std::make_shared<ChildRun>();
  // fork and exec by hand: the child must become a subreaper before node starts, which no
  // spawn attribute offers. Only async-signal-safe calls run between the two.
  pid_t child = ::fork();
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 || ::chdir("/") != 0 ||
        ::setpgid(0, 0) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(node->c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  int rc = child < 0 ? errno : 0;
  ::close(report[1]);
  if (child > 0) {
    int e = 0;
    ssize_t n;
    do n = ::read(report[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof e)) {
      rc = e;
      ::waitpid(child, nullptr, 0);
    }
  }
  ::close(report[0]);
  run->pid = child;
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    std::string e = std::strerror(rc);
    blog(fmt::format("browser_spawn_error err={}", e));
    co_return failf("Run unsubscribe browser helper: {}", e);
  }
  KillOnDrop killer{run};
  // The exit watcher is the only one that reaps the child. It and the two pipe readers block
  // for the whole run, so they get threads of their own: on the shared blocking pool a few
  // runs at once would starve the name lookups that the run's own proxy needs.
  {
    auto watched = run;
    std::thread([watched] {
      // Learn of the exit without reaping, then reap under the lock that a tree kill holds,
      // so the kill never reaches a process that took over the id.
      siginfo_t info{};
      int r;
      do r = ::waitid(P_PID, static_cast<id_t>(watched->pid), &info, WEXITED | WNOWAIT);
      while (r < 0 && errno == EINTR);
      int st = 0;
      {
        std::lock_guard lk(watched->reap_mu);
        pid_t got;
        do got = ::waitpid(watched->pid, &st, 0);
        while (got < 0 && errno == EINTR);
        if (got < 0) {
          watched->wait_failed = true;
          watched->wait_error = std::strerror(errno);
        }
        watched->reaped = true;
      }
      watched->status = st;
      watched->reaped_flag = true;
      watched->reaped_sem->release();
      watched->finish(0);
    }).detach();
  }
  auto writing = run_blocking([fd = in[1], payload_text]() -> Status {
    std::size_t off = 0;
    ::signal(SIGPIPE, SIG_IGN);
    while (off < payload_text.size()) {
      auto n = ::write(fd, payload_text.data() + off, payload_text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string e = n < 0 ? std::strerror(errno) : "write accepted nothing";
        ::close(fd);
        return fail(e);
      }
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
  });
  auto written = co_await std::move(writing);
  if (!written) {
    blog(fmt::format("browser_stdin_error err={}", written.error()));
    ::close(out[0]);
    ::close(err[0]);
    co_return failf("Write unsubscribe browser payload: {}", written.error());
  }
  // Readers on the blocking pool; they end when the pipes close.
  auto stdout_text = std::make_shared<std::string>();
  auto stderr_text = std::make_shared<std::string>();
  auto readers_done = std::make_shared<AsyncSemaphore>(0);
  std::thread([fd = out[0], stdout_text, readers_done] {
    *stdout_text = read_all_fd(fd);
    readers_done->release();
  }).detach();
  std::thread([fd = err[0], stderr_text, readers_done] {
    *stderr_text = read_trace_fd(fd);
    readers_done->release();
  }).detach();
  std::uint64_t sub = token.cancel_signal->subscribe([run] { run->finish(2); });
  auto timer = spawn_task([run, limit]() { return run_timer(run, limit); }, "unsubscribe helper timer");
  auto ending = await_end(run);
  int end = co_await std::move(ending);
  token.cancel_signal->unsubscribe(sub);
  timer.abort();
  if (end == 3) throw boost::system::system_error(asio::error::operation_aborted);  // the guards end it
  if (end != 0) {
    token.cancelled->store(true);
    run->kill_tree();
    auto reaping = run->reaped_sem->acquire();
    co_await std::move(reaping);
    killer.armed = false;
    proxy->stop();
    if (end == 2) {
      blog(fmt::format("browser_cancelled elapsed_ms={}", elapsed()));
      co_return fail("Cancelled");
    }
    blog(fmt::format("browser_timeout elapsed_ms={}", elapsed()));
    co_return fail("Unsubscribe attempt timed out after 60 seconds");
  }
  killer.armed = false;
  auto blocked = proxy->blocked_targets_snapshot();
  proxy->stop();
  if (run->wait_failed) {
    blog(fmt::format("browser_wait_error err={}", run->wait_error));
    co_return failf("Wait for unsubscribe helper: {}", run->wait_error);
  }
  for (int i = 0; i < 2; ++i) {
    auto reading = readers_done->acquire();
    co_await std::move(reading);
  }
  bool exited = WIFEXITED(run->status);
  int code = exited ? WEXITSTATUS(run->status) : -1;
  blog(fmt::format("browser_exit success={} code={} elapsed_ms={} stdout_len={} stderr_len={}",
                   exited && code == 0 ? "true" : "false", exited ? fmt::format("Some({})", code) : "None", elapsed(),
                   stdout_text->size(), stderr_text->size()));
  if (!exited || code != 0) {
    std::string line = last_line(*stderr_text);
    if (line.empty()) co_return fail("Unknown unsubscribe browser error");
    co_return failf("Unsubscribe browser helper failed: {}", line);
  }
  auto parsed = parse_json_strict(*stdout_text);  // linear, unlike the ordered map's own parse
  if (!parsed) {
    blog(fmt::format("browser_parse_error err={} stdout={}", parsed.error(), *stdout_text));
    co_return failf("Parse browser helper output: {}: {}", parsed.error(), *stdout_text);
  }
  Json result = std::move(*parsed);
  if (!blocked.empty()) {
    std::string joined;
    for (const auto& h : blocked) joined += (joined.empty() ? "" : ",") + h;
    blog(fmt::format("proxy_blocked_targets_summary hosts={}", joined));
  }
  std::string nav;
  if (result.is_object())
    if (auto it = result.find("blockedNavigationUrl"); it != result.end() && it->is_string())
      nav = it->get<std::string>();
  if (!nav.empty()) blog(fmt::format("helper_blocked_navigation url={}", redact_url_for_log(nav)));
  std::optional<std::string> reason;
  if (result.is_object())
    if (auto it = result.find("reason"); it != result.end() && it->is_string()) reason = it->get<std::string>();
  bool success = false;
  if (result.is_object())
    if (auto it = result.find("success"); it != result.end() && it->is_boolean()) success = it->get<bool>();
  if (success) {
    blog(fmt::format("browser_result success=true reason={}", reason.value_or("")));
    co_return Status{};
  }
  auto mapped = map_proxy_refusal_reason(reason.value_or("Unable to unsubscribe"), nav, blocked);
  std::string final_reason = map_unverified_result_reason(mapped.reason, mapped.navigation_url, blocked.size());
  blog(fmt::format("browser_result success=false reason={} proxy_denied={} blocked_navigation_url={}", final_reason,
                   blocked.empty() ? "" : blocked.back(), redact_url_for_log(mapped.navigation_url)));
  co_return fail(final_reason);
}

std::size_t remove_stale_browser_run_folders(const std::filesystem::path& base) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(base, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path path = it->path();
    if (!path.filename().string().starts_with(kRunFolderPrefix)) continue;
    struct stat st {};
    // Only what this user made; a link is never followed, only removed.
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (S_ISLNK(st.st_mode)) {
      if (::unlink(path.c_str()) == 0) ++removed;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    // The folder that was looked at, and no live run (of another copy of the program, with
    // another data folder) holds it.
    if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rm;
      std::filesystem::remove_all(path, rm);  // links inside are removed, never followed
      if (!rm) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

std::size_t remove_stale_browser_run_folders() {
  std::size_t n = remove_stale_browser_run_folders(run_folder_base());
  if (n > 0) write_app_log(fmt::format("[tovrand:unsubscribe] stage=stale_run_folders_removed count={}", n));
  return n;
}

}  // namespace tovrand::unsub
