#pragma once
// A fast strict reader for the common line of a JSON Lines store: one object whose values
// are all scalars. Stores read thousands of such lines per command on the main thread, where
// building a DOM per line costs more than the command may take. Lines it cannot take (nested
// values, the array form) are left to the general strict reader.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tovrand {

struct FlatMember {
  std::string key;
  Json value;  // a scalar: string, integer (signed or unsigned), floating point, boolean or null
};

enum class FlatParse {
  Ok,       // `out` holds the members in order
  NotFlat,  // valid so far but not a flat object: read it with parse_json_strict
  Invalid,  // not JSON, trailing text, a repeated member, bytes that are not UTF-8 or a
            // number beyond the range of a double: refuse the line, as the strict reader does
};

// Accepts white space around the object. Numbers are typed as the general reader types them
// (non-negative integers unsigned, negative ones signed, fractions and exponents floating).
FlatParse parse_flat_object(std::string_view text, std::vector<FlatMember>& out);

// For a line that starts exactly with {"<key>":"…" (the form the stores write), the decoded
// string value of that first member; nullopt for any other start.
std::optional<std::string> leading_string_member(std::string_view line, std::string_view key);

// Appends `s` (valid UTF-8) as a JSON string literal, escaped as `dump_json` escapes it.
void append_json_string(std::string& out, std::string_view s);

// The same reader without building values: each member is handed on as it is read, strings
// as views into the line where they hold no escape (decoded otherwise), numbers as their
// checked JSON text. Returning false from `on_member` refuses the line (Invalid).
struct FlatScalar {
  enum Kind { String, Number, True, False, Null } kind = Null;
  std::string_view text;  // the decoded string, or the number's text
};
FlatParse scan_flat_object(std::string_view text,
                           const std::function<bool(std::string_view key, const FlatScalar& value)>& on_member);

// One line as a JSON value: the flat reader where it can, `parse_json_strict` otherwise.
// Refuses what `parse_json_strict` refuses (repeated members, trailing text, a NUL byte,
// invalid UTF-8, 1e400) and reads every object it accepts to the same value.
Result<Json> parse_json_line(std::string_view text);

}  // namespace tovrand
