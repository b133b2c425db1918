// The Gmail REST client: base, requests, time-outs, answer readers, the profile and the
// raw fetch of listed messages.
#include <algorithm>
#include <atomic>
#include <set>

#include "config/settings.hpp"
#include "gmail/gmail.hpp"
#include "gmail/internal.hpp"
#include "util/chunked_fetch.hpp"
#include "util/json_object.hpp"
#include "util/url.hpp"

namespace tovrand::gmail {

namespace {

// Builds the Gmail requests, sends them and reads the answers. The request builders start from
// bearer_request, which sets the token and the time-outs, and take their URLs from api_url on top
// of gmail_base. Answers are read through parse_object and small readers that report a bad answer
// in their return value. list_round and fetch_raw_batch join these parts into paged listings and
// bulk downloads. Two process-wide values let tests shorten the time-outs, and apply_timeouts
// reads them for each request it prepares.
constexpr long kConnectTimeoutMs = 15'000;
constexpr long kTotalTimeoutMs = 60'000;
// Token grants are small and the sign-in waits on them.
constexpr long kTokenTotalTimeoutMs = 30'000;
// A raw message can be tens of megabytes (base64 of a 25 MB message).
constexpr long kRawTotalTimeoutMs = 300'000;

// Zero or less means no override. The two are stored separately, so either can be overridden
// alone, and they are atomic because a test may set them while another thread builds requests.
std::atomic<long> g_connect_ms{0};
std::atomic<long> g_total_ms{0};

}  // namespace

void set_request_timeouts_for_tests(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  g_connect_ms = static_cast<long>(connect.count());
  g_total_ms = static_cast<long>(total.count());
}

std::string gmail_base() {
  std::string base = settings().gmail_api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/users/me";
}

namespace detail {

// Each limit is chosen on its own: an override wins, else the default. An override of the total
// also beats `long_transfer`, so with 50 ms set a raw download gets 50 ms and not 300 s.
void apply_timeouts(HttpRequest& req, bool long_transfer) {
  long connect = g_connect_ms.load();
  long total = g_total_ms.load();
  req.connect_timeout_ms = connect > 0 ? connect : kConnectTimeoutMs;
  req.total_timeout_ms = total > 0 ? total : (long_transfer ? kRawTotalTimeoutMs : kTotalTimeoutMs);
}

void apply_token_timeouts(HttpRequest& req) {
  apply_timeouts(req);
  // The shorter token limit replaces the general one only when no test override is set; otherwise
  // it would undo what apply_timeouts just chose.
  if (g_total_ms.load() <= 0) req.total_timeout_ms = kTokenTotalTimeoutMs;
}

// Names and values of the query are encoded here, but `path` is added as it stands, so callers
// encode ids before they put them in. A name may occur more than once and the order is kept:
// "format" then "metadataHeaders" gives "?format=...&metadataHeaders=...".
std::string api_url(std::string_view path, const QueryParams& query) {
  std::string url = gmail_base();
  url += path;
  char sep = '?';
  for (const auto& [k, v] : query) {
    url += sep;
    url += percent_encode(k);
    url += '=';
    url += percent_encode(v);
    sep = '&';
  }
  return url;
}

// Sets the ordinary time-outs, so a caller that needs others has to set them on the returned
// request.
HttpRequest bearer_request(std::string method, std::string url, std::string_view access_token) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", fmt::format("Bearer {}", access_token));
  apply_timeouts(req);
  return req;
}

HttpRequest raw_fetch_request(std::string_view message_id, std::string_view access_token) {
  QueryParams params;
  params.emplace_back("format", "raw");
  auto req = bearer_request("GET", api_url("/messages/" + percent_encode(message_id), params), access_token);
  // Has to follow bearer_request, which has just set the 60 s total; this raises it to 300 s.
  apply_timeouts(req, true);
  req.kind = HttpAnswerKind::RawMessage;
  return req;
}

// Does not mark the request as repeatable, since a POST may create something. Callers whose post
// only sets a state turn that on themselves.
HttpRequest json_request(std::string method, std::string url, std::string_view access_token, const Json& body) {
  auto req = bearer_request(std::move(method), std::move(url), access_token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dump_json(body);
  return req;
}

// Optional parameters are sent only when they apply: no "pageToken" on the first page and no
// "includeSpamTrash" unless it is true. For a later page the caller passes the same query again
// together with the token.
HttpRequest list_messages_request(std::string_view access_token, std::string query, std::string max_results,
                                  const std::optional<std::string>& page_token, bool include_spam_trash) {
  QueryParams params;
  params.emplace_back("q", std::move(query));
  if (include_spam_trash) params.emplace_back("includeSpamTrash", "true");
  params.emplace_back("maxResults", std::move(max_results));
  if (page_token) params.emplace_back("pageToken", *page_token);
  return bearer_request("GET", api_url("/messages", params), access_token);
}

HttpRequest metadata_request(std::string_view access_token, std::string_view message_id,
                             const std::vector<std::string>& header_names) {
  QueryParams params;
  params.emplace_back("format", "metadata");
  // The parameter is repeated once for each name instead of joining the names into one value.
  for (const auto& h : header_names) params.emplace_back("metadataHeaders", h);
  return bearer_request("GET", api_url("/messages/" + percent_encode(message_id), params), access_token);
}

// The number of ids is neither checked nor split here; the caller cuts its list, as
// trash_from_sender does with kTrashBatch. Empty label lists are left out of the body.
HttpRequest batch_modify_request(std::string_view access_token, std::vector<std::string> ids,
                                 std::vector<std::string> add, std::vector<std::string> remove) {
  Json body = Json::object();
  body["ids"] = std::move(ids);
  if (!add.empty()) body["addLabelIds"] = std::move(add);
  if (!remove.empty()) body["removeLabelIds"] = std::move(remove);
  auto req = json_request("POST", api_url("/messages/batchModify"), access_token, body);
  req.repeatable = true;  // labels added and removed: a second time changes nothing
  return req;
}

// Uses a new client for each call. An abort leaves as an exception and not as an error in the
// Result, and it is noticed only after the answer is in, so a change may already have taken effect
// at Gmail by then.
Task<Result<HttpResponse>> send(HttpRequest req) {
  HttpClient client;
  auto resp = co_await client.send_async(std::move(req));
  // A stopped watcher ends here rather than acting on the answer.
  co_await throw_if_aborted();
  co_return resp;
}

Result<Json> parse_object(std::string_view body) { return parse_json_object(body, "an object"); }

// A missing or null member reads as an empty list, because Gmail leaves "messages" out when
// nothing matches. Any other type is an error, and one element that is not an object refuses the
// whole list. Elements are copied, so the result does not depend on `obj`.
Result<std::vector<Json>> object_list(const Json& obj, std::string_view key) {
  std::vector<Json> out;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return failf("invalid type for `{}`: {}, expected a sequence", key, json_kind(*it));
  for (const auto& e : *it) {
    if (!e.is_object()) return failf("invalid type for `{}` element: {}, expected an object", key, json_kind(e));
    out.push_back(e);
  }
  return out;
}

// Keeps "not given" apart from "given but empty": a missing or null member yields an empty
// optional, while [] yields an optional holding an empty list.
Result<std::optional<std::vector<std::string>>> opt_string_list(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return std::optional<std::vector<std::string>>{};
  auto list = json_string_list(obj, key);
  if (!list) return std::unexpected(list.error());
  return std::optional<std::vector<std::string>>{std::move(*list)};
}

// Ids come back in listing order, and one entry without a readable id makes the whole page an
// error, so a page is not silently shortened. Without `next_page` the token is not even read.
Result<std::vector<std::string>> listed_ids(std::string_view body, std::optional<std::string>* next_page) {
  auto obj = parse_object(body);
  if (!obj) return std::unexpected(obj.error());
  auto entries = object_list(*obj, "messages");
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> ids;
  ids.reserve(entries->size());
  for (const auto& e : *entries) {
    auto id = json_string(e, "id");
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  // An empty value written here means this was the last page. On an error above, the caller's
  // variable is left untouched.
  if (next_page) {
    auto next = json_opt_string(*obj, "nextPageToken");
    if (!next) return std::unexpected(next.error());
    *next_page = std::move(*next);
  }
  return ids;
}

// Meant for a figure that is nice to have: an unreadable answer, a missing member or a negative or
// fractional number gives no value instead of an error. parse_resp is the strict counterpart.
std::optional<std::uint64_t> result_size_estimate(std::string_view body) {
  auto obj = parse_object(body);
  if (!obj) return std::nullopt;
  auto it = obj->find("resultSizeEstimate");
  if (it == obj->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::function<void(std::size_t)> progress_emitter(const AppHandle& app, std::string event, double base, double span,
                                                  std::size_t total) {
  // Everything is captured by copy because the returned function is used after this call has
  // ended. A failed emit is ignored, so a lost progress event does not stop the work being
  // reported.
  return [app, event = std::move(event), base, span, total](std::size_t k) {
    Json payload = Json::object();
    payload["fraction"] = chunk_progress(base, span, total, k);
    (void)emit_event(app, event, payload);
  };
}

// Collects pages until `want` ids are reached or the listing ends. Pages are added whole, so a
// round may hold more than `want`. The page token is not handed back: the next call begins at the
// first page, which only moves forward if the caller has meanwhile taken the listed messages out
// of the query's reach.
Task<Result<ListingRound>> list_round(HttpClient& client, const std::string& access_token, const std::string& query,
                                      std::size_t page_size, bool include_spam_trash, std::size_t want,
                                      std::size_t listed_before, std::size_t pages_before, const ListingTexts& texts) {
  ListingRound round;
  std::optional<std::string> page;
  std::set<std::string> seen_pages;
  for (;;) {
    // Totals over all rounds: with 1,000 ids from before and 500 in this round, 1,500 is held
    // against the bound. The check comes before the request, so no further page is fetched once
    // the bound is met.
    const std::size_t listed = listed_before + round.ids.size(), pages = pages_before + round.pages;
    if (listed >= listed_messages_bound()) co_return fail(listing_unbounded_error(texts.what, pages, listed));
    auto request = list_messages_request(access_token, query, std::to_string(page_size), page, include_spam_trash);
    auto resp = co_await client.send_async(std::move(request));
    if (!resp) co_return failf("{}: {}", texts.what, resp.error());
    // A refused listing is an error, not "nothing to change".
    if (!resp->ok()) co_return fail(listing_status_error(texts.what, *resp));
    std::optional<std::string> next;
    auto listed_page = listed_ids(resp->body, &next);
    if (!listed_page) {
      if (texts.parse_with_body) co_return failf("{}: {}: {}", texts.parse_what, listed_page.error(), resp->body);
      co_return failf("{}: {}", texts.parse_what, listed_page.error());
    }
    ++round.pages;
    round.ids.insert(round.ids.end(), listed_page->begin(), listed_page->end());
    // Tested before `want`, so a round that fills up exactly on the final page is still marked as
    // last and the caller is spared another listing.
    if (!next) {
      round.last = true;
      co_return round;
    }
    if (round.ids.size() >= want) co_return round;
    // A token handed out twice would page for ever.
    if (!seen_pages.insert(*next).second) co_return failf("{}: repeated page token", texts.what);
    page = std::move(next);
  }
}

// A 401 gives the bare marker without `what` or the body, because callers compare that text
// exactly.
std::string listing_status_error(std::string_view what, const HttpResponse& resp) {
  if (resp.status == 401) return std::string(kAuthExpired);
  return fmt::format("{} {}: {}", what, resp.status_line(), resp.body);
}

}  // namespace detail

using namespace detail;

// ---- profile ----------------------------------------------------------------------------

Result<UserProfile> parse_user_profile(std::string_view body) {
  // Both members are required; a profile without either one is an error naming the problem, not a
  // record with blanks.
  auto obj = parse_object(body);
  if (!obj) return std::unexpected(obj.error());
  auto email = json_string(*obj, "emailAddress");
  if (!email) return std::unexpected(email.error());
  auto history = json_string(*obj, "historyId");
  if (!history) return std::unexpected(history.error());
  return UserProfile{std::move(*email), std::move(*history)};
}

Task<Result<UserProfile>> get_profile(HttpClient& client, std::string access_token) {
  auto resp = co_await client.send_async(bearer_request("GET", api_url("/profile"), access_token));
  // The abort check stands before the answer is looked at, so a stopped task does not report a
  // profile error.
  co_await throw_if_aborted();
  if (!resp) co_return failf("Profile request: {}", resp.error());
  // Has to come before the general status test, which would wrap the 401 in a longer text that no
  // longer equals the marker.
  if (resp->status == 401) co_return fail(std::string(kAuthExpired));
  if (!resp->ok()) co_return failf("Profile {}: {}", resp->status_line(), resp->body);
  auto profile = parse_user_profile(resp->body);
  if (!profile) co_return failf("Parse profile: {}: {}", profile.error(), resp->body);
  co_return std::move(*profile);
}

// Awaits here instead of returning the inner task: that task holds a reference to `client`, which
// lives only as long as this frame.
Task<Result<UserProfile>> get_profile(std::string access_token) {
  HttpClient client;
  co_return co_await get_profile(client, std::move(access_token));
}

// ---- small answers ------------------------------------------------------------------------

Result<SendResp> parse_send_resp(std::string_view body) {
  auto obj = parse_object(body);
  if (!obj) return std::unexpected(obj.error());
  // A missing id is accepted and stays empty; only an id of the wrong type is an error.
  auto id = json_opt_string(*obj, "id");
  if (!id) return std::unexpected(id.error());
  return SendResp{std::move(*id)};
}

Result<Resp> parse_resp(std::string_view body) {
  auto obj = parse_object(body);
  if (!obj) return std::unexpected(obj.error());
  auto it = obj->find("resultSizeEstimate");
  // Missing or null is a valid answer without an estimate. A present value has to be a whole
  // number from 0 to 4,294,967,295, which makes the narrowing cast below exact.
  if (it == obj->end() || it->is_null()) return Resp{};
  auto n = json_unsigned_in(*it, UINT32_MAX);
  if (!n) return failf("invalid type for `resultSizeEstimate`: {}, expected u32", json_kind(*it));
  return Resp{static_cast<std::uint32_t>(*n)};
}

// ---- raw fetch ------------------------------------------------------------------------------

Task<std::vector<std::pair<std::string, std::string>>> fetch_raw_batch(
    std::vector<std::string> message_ids, std::string access_token, std::function<void(std::size_t)> after_chunk,
    FetchTally* tally) {
  std::vector<std::pair<std::string, std::string>> out;
  if (message_ids.empty()) co_return out;
  std::vector<HttpRequest> requests;
  requests.reserve(message_ids.size());
  // Requests are built in the order of the ids, so index i in the callback also finds the id in
  // `message_ids`, which therefore has to stay unchanged until the fetch is done.
  for (const auto& id : message_ids) requests.push_back(raw_fetch_request(id, access_token));
  const std::function<void(std::size_t, FetchOutcome&&)> each = [&](std::size_t i, FetchOutcome&& outcome) {
    // Counted before the next step moves the text out of the outcome, and for failures as well as
    // successes.
    if (tally) tally->note(outcome);
    // A refused download (an expired token, a message deleted meanwhile) only drops its message.
    if (outcome) out.emplace_back(message_ids[i], std::move(*outcome));
  };
  // Awaited to the end in this frame, because the callback refers to `out`, `message_ids` and
  // `tally` here.
  co_await fetch_in_chunks(std::move(requests), each, after_chunk);
  co_return out;
}

double chunk_progress(double base, double span, std::size_t total, std::size_t k) {
  // The namespace has to be spelled out: an unqualified call would find this function itself and
  // recurse without end.
  return tovrand::chunk_progress(base, span, total, k);
}

}  // namespace tovrand::gmail
