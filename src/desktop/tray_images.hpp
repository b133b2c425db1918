#pragma once
// The two tray images built into the executable: the plain one and the one with the
// update badge.
#include <string_view>

#include "shell/shell.hpp"

namespace tovrand {

std::string_view tray_plain_png();
std::string_view tray_update_png();

// Reads the PNG header (signature, header chunk with its checksum, 8-bit with alpha) and
// gives the image with its size; an error names what is wrong.
Result<TrayImage> decode_tray_image(std::string_view png, std::string name);

}  // namespace tovrand
