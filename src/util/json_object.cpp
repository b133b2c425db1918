/*
 * Strict parsing comes first, so malformed text keeps the parser's own error and only well-formed
 * non-objects get the kind message.
 */
#include "util/json_object.hpp"

namespace tovrand {

Result<Json> parse_json_object(std::string_view text, std::string_view expected) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return failf("invalid type: {}, expected {}", json_kind(*parsed), expected);
  return std::move(*parsed);
}

}  // namespace tovrand
