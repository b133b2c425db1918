#pragma once
// The two tray images built into the executable: the plain one and the one with the
// update badge.
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace tovrand {

std::string_view tray_plain_png();
std::string_view tray_update_png();

// Reads the PNG header (signature, header chunk with its checksum, 8-bit with alpha) and
// gives the image with its size; an error names what is wrong.
Result<TrayImage> decode_tray_image(std::string_view png, std::string name);

// Where the icon file may go for hosts that look an icon up by name, in order: a folder of
// the user's cache, else one of the user's runtime folder ($XDG_RUNTIME_DIR; empty when
// unset), else one named for the user in the system temporary folder. Folders outside the
// cache are taken only when they are real folders of this user with mode 0700: anybody
// may create a name in the temporary folder first.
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
