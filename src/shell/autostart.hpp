#pragma once
// Start at login on a freedesktop desktop: a ".desktop" entry in the user's autostart
// folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) that starts this
// executable with no arguments. Enabled means the entry exists and is not marked hidden
// or switched off; disabling removes our entry.
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace tovrand {

class XdgAutostart {
 public:
  // `exec_path`: the program to start; `dir`: the autostart folder (none = the user's).
  explicit XdgAutostart(std::filesystem::path exec_path, std::optional<std::filesystem::path> dir = std::nullopt);

  Result<bool> is_enabled() const;
  // Writes the entry anew (through a temporary file and a rename).
  Status enable() const;
  // Removes the entry; an absent entry is already disabled.
  Status disable() const;

  // <folder>/com.brontavale.tovrand.desktop
  Result<std::filesystem::path> entry_path() const;
  // The entry's text for `exec_path`.
  static std::string desktop_entry(const std::filesystem::path& exec_path);

 private:
  std::filesystem::path exec_;
  std::optional<std::filesystem::path> dir_;
};

// The user's autostart folder, or an error when neither XDG_CONFIG_HOME nor HOME is set.
Result<std::filesystem::path> user_autostart_dir();
// The running executable (/proc/self/exe).
Result<std::filesystem::path> current_executable();

}  // namespace tovrand
