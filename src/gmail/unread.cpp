// The estimate of unread inbox messages that the account check answers.
#include "gmail/gmail.hpp"
#include "gmail/internal.hpp"

namespace tovrand::gmail {

namespace {

HttpRequest unread_estimate_request(std::string_view access_token) {
  detail::QueryParams params;
  params.emplace_back("labelIds", "INBOX");
  params.emplace_back("labelIds", "UNREAD");
  params.emplace_back("maxResults", "1");
  return detail::bearer_request("GET", detail::api_url("/messages", params), access_token);
}

}  // namespace

Task<Result<std::uint32_t>> unread_estimate(std::string access_token) {
  auto resp = co_await detail::send(unread_estimate_request(access_token));
  if (!resp) co_return failf("Messages list: {}", resp.error());
  // An error answer is an error, never an unread count of 0.
  if (!resp->ok()) co_return failf("Messages list {}: {}", resp->status_line(), resp->body);
  auto parsed = parse_resp(resp->body);
  if (!parsed) co_return failf("Parse messages: {}: {}", parsed.error(), resp->body);
  co_return parsed->result_size_estimate.value_or(0);
}

}  // namespace tovrand::gmail
