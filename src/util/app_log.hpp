#pragma once
// The app log: "logs/tovrand.log" in the app data folder, one masked line per call,
// rotated to "tovrand.log.1" when it grows past 5 MiB. Standard error is the other sink.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tovrand {

inline constexpr std::uint64_t kAppLogRotateBytes = 5'242'880;

// Fixes the log path under the app data folder (first call wins). Lines before it are dropped.
void init_app_log();
// Same, with an explicit data folder (tests).
void init_app_log_at(const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> app_log_path();

// Appends "<unix ms> <masked text>\n". Never fails towards its caller.
void write_app_log(std::string_view text);

template <class... Args>
void app_logf(fmt::format_string<Args...> f, Args&&... args) {
  write_app_log(fmt::format(f, std::forward<Args>(args)...));
}

// Every e-mail address whose local part is non-empty and whose domain has a dot becomes
// "{first char}***@{domain}".
std::string mask_email_addresses(std::string_view text);

// One line on standard error, unmasked, without timestamp.
void write_stderr_line(std::string_view text);
template <class... Args>
void eprintln(fmt::format_string<Args...> f, Args&&... args) {
  write_stderr_line(fmt::format(f, std::forward<Args>(args)...));
}

// Stage-line writers used by the providers and sending.
void log_send_stage(std::string_view stage, std::string_view account, std::string_view detail);
void log_imap_stage(std::string_view stage, std::string_view account_id, std::string_view email,
                    std::string_view detail);
void log_gmail_stage(std::string_view stage, std::string_view email, std::string_view detail);
void log_outlook_stage(std::string_view stage, std::string_view email, std::string_view detail);

// Tests only: forget the log path so a test can start from "not initialised".
void reset_app_log_for_tests();

}  // namespace tovrand
