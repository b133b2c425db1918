#pragma once
// Revoking a Google refresh token at Google's OAuth 2.0 revocation endpoint.
#include <string>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand::gmail {

// POSTs token=<refresh token> with a new HTTP client. A 2xx answer or 400 (a token that is
// already invalid) is success; another status fails with "Token revoke {}: {}" (status with
// reason phrase, body); a request that cannot be sent fails with "Token revoke: {}".
Task<Status> revoke_refresh_token(std::string refresh_token);

}  // namespace tovrand::gmail
