#pragma once
// Readers for the JSON answers of Graph and the identity platform: duplicate members
// refused, unknown members ignored, an absent or null optional member read as absent, a
// missing required member or a wrong type named in the error text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tovrand::outlook::detail {

// The body as one JSON object.
Result<Json> read_json_object(std::string_view body);
// A list of objects; when not `required`, an absent or null member reads as empty.
Result<std::vector<Json>> read_object_list(const Json& obj, std::string_view key, bool required);
// A required object member.
Result<Json> read_object(const Json& obj, std::string_view key);
Result<std::uint64_t> read_u64(const Json& obj, std::string_view key);
Result<std::uint32_t> read_u32(const Json& obj, std::string_view key);
// A list of texts; an absent or null member reads as empty.
Result<std::vector<std::string>> read_opt_string_list(const Json& obj, std::string_view key);

}  // namespace tovrand::outlook::detail
