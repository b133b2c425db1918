#pragma once
// Base64 (RFC 4648): the standard alphabet and the URL-safe one, with or without "="
// padding. Decoding is strict: padding, when required, must be exactly what the length
// calls for, and the unused bits of the last symbol must be zero (the canonical form), so
// one text never decodes to the same bytes as another.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tovrand::base64 {

enum class Alphabet { Standard, UrlSafe };
enum class Padding { Required, None };  // None: any "=" is refused

// Errors: "Invalid symbol {byte}, offset {i}.", "Invalid padding", "Invalid input length.",
// "Invalid last symbol {byte}, offset {i}.".
Result<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding);
// The same without the error text, for callers that only need to know it failed.
std::optional<std::string> try_decode(std::string_view text, Alphabet alphabet, Padding padding);

// Appends the decoded bytes to `out`; false (with `out` holding a partial result past its
// old size) when the text does not decode.
bool append_decoded(std::string& out, std::string_view text, Alphabet alphabet, Padding padding);

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding);

// Whether every byte is of the standard alphabet or "=": how the lines of a base64 body are
// told from the text around them, over whole attachments, so a vector block at a time.
bool standard_symbols_only(std::string_view text);
// How many bytes at the start of the text are of the standard alphabet or "=".
std::size_t standard_symbols_span(std::string_view text);
// How many bytes at the start of the text are lines of one length, each that many such bytes
// (at least a vector block's worth) and then the line break the first one ends with. 0 when
// the first line is shorter or has no line break; lines after one of another shape are not
// counted.
std::size_t standard_even_lines(std::string_view text);

}  // namespace tovrand::base64
