#pragma once
// Opening one message file for the page: a dropped .eml file, or the message selected in
// Apple Mail through the AppleScript runner. The commands `read_file` and
// `get_apple_mail_eml` are thin wrappers over these functions.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tovrand {

// The largest .eml file that is opened (50 MiB); exactly this size is accepted.
inline constexpr std::uintmax_t kMaxEmlFileBytes = 52'428'800;

// The refusal of a path that holds NUL or another control character.
inline constexpr std::string_view kControlCharacterPathText = "The file path contains a control character.";

// The file's text (UTF-8, invalid sequences replaced), or the reason it cannot be opened.
Result<std::string> read_eml_file(const std::filesystem::path& path);

inline constexpr std::string_view kOsascriptPath = "/usr/bin/osascript";
inline constexpr std::string_view kAppleMailExchangeFile = "tovrand_dropzone.eml";

// The AppleScript that writes Apple Mail's selected message to `exchange_path`.
std::string apple_mail_script(std::string_view exchange_path);

// Runs `runner` with the script and reads the message it wrote to `exchange`.
Result<std::string> apple_mail_eml(const std::filesystem::path& runner, const std::filesystem::path& exchange);

}  // namespace tovrand
