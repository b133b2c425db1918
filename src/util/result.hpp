#pragma once
// Errors are values: one English message, prefixed by each layer on the way up.
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tovrand {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

template <class... Args>
std::unexpected<std::string> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(f, std::forward<Args>(args)...));
}

// Adds "what: " in front of an error travelling up.
template <class T>
Result<T> prefixed(Result<T> r, std::string_view what) {
  if (!r) return fail(fmt::format("{}: {}", what, r.error()));
  return r;
}

}  // namespace tovrand
