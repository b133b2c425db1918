#pragma once
// JSON values keep member order: files and payloads are written in the order built.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tovrand {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects the strict reader accepts.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses text, refusing duplicate members, invalid UTF-8, a NUL byte anywhere, numbers
// beyond the range of a double and nesting deeper than kMaxJsonDepth with a clear message.
// Linear in the size of the text.
Result<Json> parse_json_strict(std::string_view text);

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown.
std::string dump_json(const Json& value);
// Pretty JSON text with the given indent (no trailing line feed).
std::string dump_json_pretty(const Json& value, int indent = 2);

// Typed member readers for strict record readers: each names the member on failure.
Result<std::string> json_string(const Json& obj, std::string_view key);
Result<std::optional<std::string>> json_opt_string(const Json& obj, std::string_view key);
Result<bool> json_bool(const Json& obj, std::string_view key);
Result<std::optional<bool>> json_opt_bool(const Json& obj, std::string_view key);
Result<std::int64_t> json_i64(const Json& obj, std::string_view key);
Result<std::optional<std::int64_t>> json_opt_i64(const Json& obj, std::string_view key);
Result<std::vector<std::string>> json_string_list(const Json& obj, std::string_view key);

// A JSON integer without fraction or exponent that fits the range; used by argument and record readers.
std::optional<std::int64_t> json_integer_in(const Json& v, std::int64_t lo, std::int64_t hi);
std::optional<std::uint64_t> json_unsigned_in(const Json& v, std::uint64_t hi);
// The JSON kind of a value as a word ("string", "integer", "null" ...), for error texts.
std::string_view json_kind(const Json& v);

}  // namespace tovrand
