/*
 * Formats fault reports and, in panic_at, ends the process after writing one; a known source
 * position comes first, with `where` in brackets after it.
 */
#include "util/panic.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "util/app_log.hpp"

namespace tovrand {

std::string panic_line(std::string_view where, std::string_view message, std::optional<std::source_location> location) {
  std::string place;
  if (location) {
    place = fmt::format("{}:{}:{}", location->file_name(), location->line(), location->column());
    if (!where.empty()) place += fmt::format(" ({})", where);
  } else {
    place = where.empty() ? std::string("unknown location") : std::string(where);
  }
  return fmt::format("[tovrand:panic] {}\n{}", place, message);
}

void panic_at(std::string_view message, std::source_location location) {
  write_stderr_line(panic_line("", message, location));
  // _Exit skips destructors and atexit handlers, so the report has to be written first.
  std::_Exit(101);
}

}  // namespace tovrand
