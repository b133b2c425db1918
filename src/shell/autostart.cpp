/*
 * Turns start at login on or off by writing or removing one desktop entry, and tells whether it is
 * on by reading that entry back. These operations first resolve the path, from the folder given at
 * construction or else from the environment. They keep no state between calls, so the file on disk
 * alone decides the answer.
 */
#include "shell/autostart.hpp"

#include <cstdlib>

#include "util/files.hpp"

namespace tovrand {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryName = "com.brontavale.tovrand.desktop";

// Quotes one argument of an Exec line: inside double quotes the characters " ` $ \ are
// escaped with a backslash; then, as the value is a desktop-entry string, every backslash
// is doubled again and a literal "%" becomes "%%".
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    // This pass and the next add up: "$" leaves here as "\$" and ends as "\\$", while one
    // backslash becomes two here and four at the end.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else if (c == '\n' || c == '\r') out += ' ';
    else out += c;
  }
  return out;
}

// The value of `key` in the [Desktop Entry] group, trimmed; none when absent.
std::optional<std::string> entry_value(const std::string& text, std::string_view key) {
  // Lines before the group's header or in another group are skipped, so a key of the same name
  // there is not mistaken for the entry's; the first match wins.
  bool in_group = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      in_group = line == "[Desktop Entry]";
    } else if (in_group && line.starts_with(key)) {
      auto rest = std::string_view(line).substr(key.size());
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      // An equals sign must follow the key, so looking up "Hidden" passes over a line such as
      // "HiddenExtra=true".
      if (!rest.empty() && rest.front() == '=') {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
        return std::string(rest);
      }
    }
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> user_autostart_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is ignored, as the XDG base directory specification asks, and HOME is tried
  // instead.
  if (xdg && *xdg == '/') return fs::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config" / "autostart";
  return fail("no autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
}

Result<fs::path> current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return failf("cannot find the running program: {}", ec.message());
  return p;
}

XdgAutostart::XdgAutostart(fs::path exec_path, std::optional<fs::path> dir)
    : exec_(std::move(exec_path)), dir_(std::move(dir)) {}

Result<fs::path> XdgAutostart::entry_path() const {
  if (dir_) return *dir_ / kEntryName;
  auto d = user_autostart_dir();
  if (!d) return fail(d.error());
  return *d / kEntryName;
}

std::string XdgAutostart::desktop_entry(const fs::path& exec_path) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Tovrand\n"
      "Comment=Tovrand desktop e-mail assistant\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec_argument(exec_path.string()));
}

Result<bool> XdgAutostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  auto text = read_file_if_exists(*path);
  if (!text) return fail(text.error());
  if (!*text) return false;
  // An absent key gives none, which equals neither text, so an entry without both keys counts as
  // enabled.
  if (entry_value(**text, "Hidden") == "true") return false;
  if (entry_value(**text, "X-GNOME-Autostart-enabled") == "false") return false;
  return true;
}

Status XdgAutostart::enable() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  // Replaces the whole text, so a "Hidden=true" set earlier is gone and the entry counts as
  // enabled again.
  return write_file_atomic(*path, desktop_entry(exec_));
}

Status XdgAutostart::disable() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  // Removing a missing file returns false without setting `ec`, so disabling twice succeeds.
  fs::remove(*path, ec);
  if (ec) return failf("cannot remove {}: {}", path->string(), ec.message());
  return {};
}

}  // namespace tovrand
