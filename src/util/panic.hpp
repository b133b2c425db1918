#pragma once
// The one form of a panic report on standard error: "[tovrand:panic] ", where it happened
// (source file:line:column when known, else what was running), a line feed, and the message.
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tovrand {

std::string panic_line(std::string_view where, std::string_view message,
                       std::optional<std::source_location> location = std::nullopt);
// Writes the panic line with the caller's position and ends the process (exit code 101),
// for faults that leave nothing sensible to go on with (a built-in image that does not decode).
[[noreturn]] void panic_at(std::string_view message, std::source_location location = std::source_location::current());

}  // namespace tovrand
