// The capped fetch of the release documents: one GET, 20 s in all, a byte cap.
#include "updates/updates.hpp"

namespace tovrand::updates {

Task<Result<std::string>> fetch_capped(HttpClient& client, std::string url, std::uint64_t cap) {
  HttpRequest req;
  req.url = std::move(url);
  // The constant is in seconds and the request takes milliseconds, so 20 becomes 20,000.
  // Connecting gets the same limit as the whole request.
  req.connect_timeout_ms = kUpdateFetchTimeoutSecs * 1000;
  req.total_timeout_ms = kUpdateFetchTimeoutSecs * 1000;
  req.max_response_bytes = cap;
  req.too_large_text = [](std::uint64_t bytes, std::uint64_t c, bool announced) {
    return announced ? fmt::format("content-length {} exceeds cap of {} bytes", bytes, c)
                     : fmt::format("body of {} bytes exceeds cap of {} bytes", bytes, c);
  };
  // Copied because req is moved away on the next line and the status error still needs the URL.
  std::string shown = req.url;
  auto r = co_await client.send_async(std::move(req));
  if (!r) co_return fail(r.error());
  // Client and server error statuses become a failure, so their pages do not reach the callers as
  // a document.
  if (r->status >= 400 && r->status <= 599)
    co_return failf("HTTP status {} for url ({})", r->status_line(), shown);
  co_return std::move(r->body);
}

}  // namespace tovrand::updates
