#pragma once
// The strict reader of JSON answers and files that must hold one object: the text parsed
// with duplicate members refused, and anything but an object refused with a message that
// names what was found and what the caller expected.
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tovrand {

// `expected` completes "invalid type: {kind}, expected {expected}" (e.g. "an object",
// "a map", "a token answer object"); a parse failure is the reader's own message.
Result<Json> parse_json_object(std::string_view text, std::string_view expected = "an object");

}  // namespace tovrand
