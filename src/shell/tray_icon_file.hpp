#pragma once
// Where the tray icon's file goes for tray hosts that look an icon up by name.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tovrand {

// The places, in order: a folder of the user's cache, else one of the user's runtime folder
// ($XDG_RUNTIME_DIR; empty when unset), else one named for the user in the system temporary
// folder. Folders outside the cache are taken only when they are real folders of this user
// with mode 0700: anybody may create a name in the temporary folder first.
struct TrayIconPlaces {
  std::filesystem::path cache_dir;
  std::filesystem::path runtime_dir;
  std::filesystem::path tmp_dir;
  unsigned uid = 0;
};

// Writes `png` as `file_name` into the first place that takes it and gives that folder;
// the error of the first place when none does.
Result<std::filesystem::path> write_tray_icon_file(const TrayIconPlaces& places, const std::string& file_name,
                                                   std::string_view png);

}  // namespace tovrand
