#pragma once
#include <string>
#include <string_view>

namespace tovrand {

// `n` uniform draws from `alphabet` using the system CSPRNG (rejection sampling, no bias).
std::string random_string(std::string_view alphabet, std::size_t n);
// A version-4 UUID in lower-case hex with hyphens.
std::string uuid_v4();
// `n` random bytes as lower-case hex (2n characters).
std::string random_hex(std::size_t n_bytes);

}  // namespace tovrand
