/*
 * Sends one form-encoded POST to the configured revoke URL and turns the outcome into a Status,
 * where a failed send and a refused answer give different error texts.
 */
#include "gmail/revoke.hpp"

#include "config/settings.hpp"
#include "util/http.hpp"
#include "util/url.hpp"

namespace tovrand::gmail {

Task<Status> revoke_refresh_token(std::string refresh_token) {
  HttpRequest req;
  req.method = "POST";
  req.url = settings().google_revoke_url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form_body({{"token", std::move(refresh_token)}});
  HttpClient client;
  auto resp = co_await client.send_async(std::move(req));
  if (!resp) co_return failf("Token revoke: {}", resp.error());
  // With 400 counted as done, revoking the same token twice succeeds.
  if (resp->ok() || resp->status == 400) co_return Status{};
  co_return failf("Token revoke {}: {}", resp->status_line(), resp->body);
}

}  // namespace tovrand::gmail
