#include "accounts/text.hpp"

#include "util/text.hpp"

namespace tovrand {

std::string_view trim_unicode_whitespace(std::string_view t) { return text::trim(t); }

}  // namespace tovrand
