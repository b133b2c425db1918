#include "accounts/unread_counts.hpp"

#include <limits>

#include "config/settings.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace tovrand {

namespace {

HttpRequest bearer_get(std::string url, const std::string& access_token) {
  HttpRequest req;
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + access_token}};
  return req;
}

// A JSON object, or the parser's message (a valid JSON text that is no object counts too).
Result<Json> parse_object(const std::string& body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return failf("invalid type: {}, expected a map", json_kind(*parsed));
  return parsed;
}

std::optional<std::uint32_t> as_count(const Json& v) {
  auto u = json_unsigned_in(v, std::numeric_limits<std::uint32_t>::max());
  if (!u) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

}  // namespace

Task<Result<std::uint32_t>> gmail_unread_estimate(std::string access_token) {
  HttpRequest req = bearer_get(settings().gmail_api_base + "/users/me/messages?labelIds=INBOX&labelIds=UNREAD&maxResults=1",
                               access_token);
  HttpClient client;
  auto resp = co_await client.send_async(std::move(req));
  if (!resp) co_return failf("Messages list: {}", resp.error());
  // An error answer is an error, never an unread count of 0.
  if (!resp->ok()) co_return failf("Messages list {}: {}", resp->status_line(), resp->body);
  auto obj = parse_object(resp->body);
  if (!obj) co_return failf("Parse messages: {}: {}", obj.error(), resp->body);
  auto it = obj->find("resultSizeEstimate");
  if (it == obj->end() || it->is_null()) co_return 0u;
  auto n = as_count(*it);
  if (!n) co_return failf("Parse messages: invalid type for `resultSizeEstimate`: {}: {}", json_kind(*it), resp->body);
  co_return *n;
}

Task<Result<std::uint32_t>> outlook_inbox_unread(std::string access_token) {
  HttpRequest req = bearer_get(settings().graph_api_base + "/me/mailFolders/Inbox?$select=unreadItemCount", access_token);
  HttpClient client;
  auto resp = co_await client.send_async(std::move(req));
  if (!resp) co_return failf("Folder request: {}", resp.error());
  if (!resp->ok()) co_return failf("Folder {}: {}", resp->status_line(), resp->body);
  auto obj = parse_object(resp->body);
  if (!obj) co_return failf("Parse folder: {}: {}", obj.error(), resp->body);
  auto it = obj->find("unreadItemCount");
  if (it == obj->end()) co_return failf("Parse folder: missing field `unreadItemCount`: {}", resp->body);
  auto n = as_count(*it);
  if (!n) co_return failf("Parse folder: invalid type for `unreadItemCount`: {}: {}", json_kind(*it), resp->body);
  co_return *n;
}

}  // namespace tovrand
