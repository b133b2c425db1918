/*
 * Starts the program under test and a private X server as child processes, and inspects the screen
 * through shell commands. A launch with fresh folders writes the loopback settings, runs the
 * prepare callback if there is one, and only then spawns the program; a launch that shares folders
 * goes straight to the spawn. The exit code is recorded only when running() is called, so
 * wait_exit polls it and the destructor checks its result. The screen helpers start ImageMagick
 * and xdotool, and wait_until repeats a check until it holds.
 */
#include "support/shell_app_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace tovrand::test {

// A failed pipe or spawn does not throw: it leaves name_ empty, which ok() reports as false.
PrivateDisplay::PrivateDisplay() {
  int fds[2];
  if (pipe(fds) != 0) return;
  // The child inherits the pipe's write end under the same number, so that number can be passed as
  // the -displayfd argument.
  auto fd = std::to_string(fds[1]);
  std::string exe = "Xvfb";
  // -noreset: by default the server resets when its last client leaves, and a client that
  // connects during that reset is refused. A test's short-lived clients (xdotool, import)
  // come and go beside the program that is just starting, which then "cannot open the
  // display", or its web process cannot.
  std::vector<std::string> args = {exe,      "-displayfd", fd,    "-screen", "0", "1280x900x24",
                                   "-nolisten", "tcp",     "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end must be closed before the read below; otherwise the read
  // would never see end of file if Xvfb died without writing.
  close(fds[1]);
  if (rc != 0) {
    pid_ = 0;
    close(fds[0]);
    return;
  }
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  // Reads byte by byte up to the newline: "99\n" makes the name ":99".
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

PrivateDisplay::~PrivateDisplay() {
  // After a failed start pid_ is 0, and kill(0, …) would signal the test's own process group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

AppProcess::AppProcess(const std::string& executable, const std::string& display)
    : dir_(std::make_shared<TempDir>()) {
  write_loopback_settings();
  start(executable, display);
}

AppProcess::AppProcess(const std::string& executable, const std::string& display,
                       const std::function<void(const AppProcess&)>& prepare)
    : dir_(std::make_shared<TempDir>()) {
  write_loopback_settings();
  prepare(*this);
  start(executable, display);
}

// The benchmarks' generator, which reads the endpoints off the Settings struct itself: a
// member added there is covered here too.
void AppProcess::write_loopback_settings() const {
  auto out = run_command("python3 '" TOVRAND_TEST_SOURCE_DIR "/bench/common/loopback_settings.py'");
  // run_command does not pass on the exit status, so a generator that failed is recognised by
  // output without a "{".
  if (out.find('{') == std::string::npos) throw std::runtime_error("loopback_settings.py printed no settings: " + out);
  FILE* f = std::fopen(settings_file().c_str(), "w");
  if (!f || std::fputs(out.c_str(), f) < 0 || std::fclose(f) != 0)
    throw std::runtime_error("cannot write " + settings_file().string());
}

// Both objects share ownership of the folder, so it lasts until the later one is destroyed. The
// settings file is not written again, which keeps changes made since the first launch.
AppProcess::AppProcess(const std::string& executable, const std::string& display, const AppProcess& same_folders_as)
    : dir_(same_folders_as.dir_) {
  start(executable, display);
}

void AppProcess::start(const std::string& executable, const std::string& display) {
  static int launches = 0;
  // The counter is shared by all launches in the test process, so a second launch in the same
  // folder gets its own file: stderr-1.txt, then stderr-2.txt.
  stderr_path_ = dir_->path() / fmt::format("stderr-{}.txt", ++launches);
  std::vector<std::string> env;
  // Inherited values are left out before the new ones are added, so none of these names appears
  // twice in the child's environment, where the old value might win.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("XDG_CACHE_HOME=") ||
        v.starts_with("HOME=") || v.starts_with("DISPLAY=") || v.starts_with("TOVRAND_CONFIG="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("DISPLAY=" + display);
  env.push_back("XDG_DATA_HOME=" + (dir_->path() / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir_->path() / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (dir_->path() / "cache").string());
  env.push_back("HOME=" + (dir_->path() / "home").string());
  env.push_back("TOVRAND_CONFIG=" + settings_file().string());
  std::filesystem::create_directories(dir_->path() / "home");
  std::vector<char*> envp;
  // The pointers are taken only once env is complete, since a later push_back could move the
  // strings.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = executable;
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto err = stderr_path_.string();
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn does not search PATH, so the executable must be given as a path. A pid_ of 0 marks
  // a failed start: running() then returns false and the destructor does nothing.
  if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = 0;
  posix_spawn_file_actions_destroy(&fa);
}

AppProcess::~AppProcess() {
  // With an exit code recorded the child is already reaped, and its pid may by now belong to
  // another process.
  if (pid_ <= 0 || exit_code_) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

bool AppProcess::running() {
  if (pid_ <= 0 || exit_code_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  // waitpid returns 0 while the child lives. An end by signal is stored as -1, which wait_exit
  // reports as empty.
  if (r == pid_ && WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  else if (r == pid_) exit_code_ = -1;
  return r == 0;
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  wait_until([&] { return !running(); }, timeout);
  if (exit_code_ && *exit_code_ >= 0) return exit_code_;
  return std::nullopt;
}

std::string AppProcess::stderr_text() const { return read_text(stderr_path_); }

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

double colour_share(const std::filesystem::path& png, const std::string& colour) {
  if (!std::filesystem::exists(png)) return -1;
  // Everything else to black first, then the colour to white: the mean grey is the share.
  auto out = run_command("convert '" + png.string() + "' -alpha off -fuzz 1.5% -fill black +opaque '" + colour +
                         "' -fill white -opaque '" + colour + "' -colorspace gray -format '%[fx:mean]' info: 2>/dev/null");
  try {
    // No output, or text that std::stod rejects, gives -1, which screen_shows treats as "not
    // shown" for a share of 0 or more.
    return out.empty() ? -1 : std::stod(out);
  } catch (...) {
    return -1;
  }
}

bool screen_shows(const std::string& display, const std::filesystem::path& png, const std::string& colour,
                  double share) {
  run_on_display(display, "import -window root '" + png.string() + "' 2>/dev/null");
  return colour_share(png, colour) > share;
}

std::string run_on_display(const std::string& display, const std::string& cmd) {
  return run_command("DISPLAY='" + display + "' " + cmd);
}

std::string visible_main_window(const std::string& display) {
  auto out = run_on_display(display, "xdotool search --onlyvisible --name '^Tovrand$' 2>/dev/null");
  auto nl = out.find('\n');
  // Several matches give the first id only; without a newline the whole output is returned, so no
  // match stays empty.
  return out.substr(0, nl);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The clock is checked after the predicate, so the predicate runs at least once even with a
    // zero time-out, and once more after the last sleep.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::filesystem::path artifacts_dir(const std::filesystem::path& build_dir) {
  const char* env = std::getenv("TOVRAND_TEST_ARTIFACTS");
  // A variable that is set but empty counts as unset.
  std::filesystem::path p = env && *env ? std::filesystem::path(env) : build_dir / "test-artifacts";
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace tovrand::test
