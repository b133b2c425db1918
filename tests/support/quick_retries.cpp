/*
 * Replaces the HTTP retry bounds with short ones; members not set here keep their HttpRetryBounds
 * defaults.
 */
#include "support/quick_retries.hpp"

#include "util/http.hpp"

namespace tovrand::test {

void use_quick_retry_bounds() {
  HttpRetryBounds b;
  b.max_tries = 4;
  b.first_backoff = std::chrono::milliseconds(5);
  b.max_wait = std::chrono::milliseconds(5'000);
  b.max_total = std::chrono::milliseconds(10'000);
  set_http_retry_bounds(b);
}

}  // namespace tovrand::test
