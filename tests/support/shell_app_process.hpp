#pragma once
// Starts the real executable for window tests, with every folder it writes to (data,
// configuration with the autostart entry, cache with the tray images, home) pointed at a
// temporary folder, so no test touches the real home.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace tovrand::test {

// An X display of the test's own (Xvfb on a free display number), so that window tests
// running side by side never see each other's windows or fight over the global shortcut.
class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"

 private:
  pid_t pid_ = 0;
  std::string name_;
};

class AppProcess {
 public:
  AppProcess(const std::string& executable, const std::string& display);
  // `prepare` runs before the launch, with the folders known (to seed a data folder).
  AppProcess(const std::string& executable, const std::string& display,
             const std::function<void(const AppProcess&)>& prepare);
  // A second launch for the same user: the same data, configuration, cache and home folders.
  AppProcess(const std::string& executable, const std::string& display, const AppProcess& same_folders_as);
  ~AppProcess();  // ends the process
  bool running();
  // The exit code once the process has ended by itself within `timeout`; empty while it
  // runs (or when a signal ended it).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  const std::filesystem::path& root() const { return dir_->path(); }
  std::filesystem::path data_dir() const { return dir_->path() / "data" / "com.brontavale.tovrand"; }
  std::filesystem::path config_dir() const { return dir_->path() / "config"; }
  // The settings file the process reads ($TOVRAND_CONFIG): every remote endpoint a closed
  // port on loopback, so a test's program never reaches beyond the machine. A `prepare`
  // callback may rewrite members of it (a fake's address) before the launch.
  std::filesystem::path settings_file() const { return dir_->path() / "settings.json"; }
  // The standard error text the process wrote so far.
  std::string stderr_text() const;

 private:
  void write_loopback_settings() const;
  void start(const std::string& executable, const std::string& display);
  std::shared_ptr<TempDir> dir_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = 0;
  std::optional<int> exit_code_;
};

// Runs a shell command and returns its standard output.
std::string run_command(const std::string& cmd);
// The same with DISPLAY set to `display`.
std::string run_on_display(const std::string& display, const std::string& cmd);
// The X window id of the visible window titled exactly "Tovrand", or empty.
std::string visible_main_window(const std::string& display);
// Polls `pred` every 100 ms until it holds or the time-out passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
// The share (0 to 1) of a PNG's pixels within a few per cent of `colour` ("#rrggbb"), read
// with ImageMagick; -1 when the file cannot be read. Lets a screenshot of the whole display
// be asserted: the brand pink of a shown page, an update banner's blue.
double colour_share(const std::filesystem::path& png, const std::string& colour);
// Saves a screenshot of the whole display to `png`; true when `colour` covers more than
// `share` of it. Polled with wait_until, a test waits for a window to draw, not for a time.
bool screen_shows(const std::string& display, const std::filesystem::path& png, const std::string& colour,
                  double share);
// Where screenshots go ($TOVRAND_TEST_ARTIFACTS or <build>/test-artifacts).
std::filesystem::path artifacts_dir(const std::filesystem::path& build_dir);

}  // namespace tovrand::test
