#pragma once
// The RFC 8058 one-click request: a POST of "List-Unsubscribe=One-Click", redirects
// followed by hand (each target vetted again, at most six requests), every connection
// pinned to the addresses the vetting returned.
#include <string>

#include "unsubscribe/vetting.hpp"
#include "util/http.hpp"

namespace tovrand::unsub {

// The request of one hop, pinned to the vetted addresses, redirects off, 8 s.
Result<HttpRequest> build_one_click_request(const VettedUnsubscribeUrl& target);
Task<Status> send_one_click_unsubscribe(std::string url);

}  // namespace tovrand::unsub
