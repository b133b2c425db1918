#pragma once
// What the Gmail files share: request building, time-outs and the strict answer readers.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "mail/mail.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/url.hpp"
#include "util/result.hpp"

namespace tovrand::gmail::detail {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// "{base}{path}?k=v&..." with every value percent-encoded, in the order given.
std::string api_url(std::string_view path, const QueryParams& query = {});

// A request with the bearer header and the provider's time-outs.
HttpRequest bearer_request(std::string method, std::string url, std::string_view access_token);
// The same for raw message downloads, which may be large and get a longer total time-out.
HttpRequest raw_fetch_request(std::string_view message_id, std::string_view access_token);
// GET {base}/messages with q, [includeSpamTrash "true",] maxResults and [pageToken], in that
// order. (Built outside the coroutines: GCC 12 miscompiles braced lists of literals there.)
HttpRequest list_messages_request(std::string_view access_token, std::string query, std::string max_results,
                                  const std::optional<std::string>& page_token = std::nullopt,
                                  bool include_spam_trash = false);
// GET {base}/messages/{id}?format=metadata with one metadataHeaders parameter per name.
HttpRequest metadata_request(std::string_view access_token, std::string_view message_id,
                             const std::vector<std::string>& header_names);
// POST {base}/messages/batchModify with the ids and label changes (absent lists left out).
HttpRequest batch_modify_request(std::string_view access_token, std::vector<std::string> ids,
                                 std::vector<std::string> add, std::vector<std::string> remove);
// A JSON body (Content-Type application/json) on a bearer request.
HttpRequest json_request(std::string method, std::string url, std::string_view access_token, const Json& body);
// Applies the current connect and total time-outs.
void apply_timeouts(HttpRequest& req, bool long_transfer = false);
// The same for token grants, whose total is 30 s.
void apply_token_timeouts(HttpRequest& req);

// Sends on a new client from a coroutine; a task aborted meanwhile ends when the answer
// arrives, before its caller sees it.
Task<Result<HttpResponse>> send(HttpRequest req);

// The body parsed strictly as a JSON object; the error is the reader's text.
Result<Json> parse_object(std::string_view body);
// A member holding a list of objects: absent or null reads as empty.
Result<std::vector<Json>> object_list(const Json& obj, std::string_view key);
// A member holding a list of strings: absent or null reads as none.
Result<std::optional<std::vector<std::string>>> opt_string_list(const Json& obj, std::string_view key);

// The ids of a listing answer {messages: [{id}...]}; `next_page` receives nextPageToken.
Result<std::vector<std::string>> listed_ids(std::string_view body, std::optional<std::string>* next_page = nullptr);
// The listing's resultSizeEstimate, when it carries a whole number.
std::optional<std::uint64_t> result_size_estimate(std::string_view body);

// A fetched message's answer. `label_ids` is read only where asked for.
struct RawMessage {
  std::string raw;
  std::optional<std::string> thread_id;
  std::optional<std::string> internal_date;
  std::optional<std::vector<std::string>> label_ids;
};
Result<RawMessage> parse_raw_message(std::string_view body, bool with_labels);
// Records of fetched (id, body) pairs in order; answers that are not messages, raw members
// that do not decode and messages without From are left out.
std::vector<mail::InboxMessage> build_fetched(const std::string& account_id,
                                              const std::vector<std::pair<std::string, std::string>>& fetched,
                                              bool use_internal_date);

// A Message-ID without any of its leading and trailing angle brackets.
std::string_view strip_angle_brackets(std::string_view id);
// The payload headers (name, value) of a format=metadata answer; none read as empty.
Result<std::vector<std::pair<std::string, std::string>>> metadata_headers(std::string_view body);

// Emits `event` {fraction} after chunk k of a listing of `total` ids. (Closures with captures
// are made here, outside the coroutines: GCC 12 destroys a capturing closure that is a
// temporary of a co_await expression twice.)
std::function<void(std::size_t)> progress_emitter(const AppHandle& app, std::string event, double base, double span,
                                                  std::size_t total);

// A listing that is acted on as it goes (the unread sweep, trash by sender) is read in rounds,
// each from the start, so memory stays one round however large the mailbox: one round follows
// the page tokens until it holds `want` ids or reaches the last page. What was acted on has
// left the listing by the next round (following the token across the change would skip mail
// as the listing shrinks). Errors: "{what}: {transport}", the listing error below,
// "{parse_what}: {reader}[: {body}]" (the body with `parse_with_body`), "{what}: repeated
// page token", and "{what}: the listing did not end after …" past the listing bound of
// util/chunked_fetch.hpp (counting `listed_before` and `pages_before` of earlier rounds).
struct ListingTexts {
  std::string what;
  std::string parse_what;
  bool parse_with_body = false;
};
struct ListingRound {
  std::vector<std::string> ids;
  std::size_t pages = 0;
  bool last = false;  // the round ended at a page without a next page token
};
Task<Result<ListingRound>> list_round(HttpClient& client, const std::string& access_token, const std::string& query,
                                      std::size_t page_size, bool include_spam_trash, std::size_t want,
                                      std::size_t listed_before, std::size_t pages_before, const ListingTexts& texts);


// The listing error of a non-2xx answer: "AUTH_EXPIRED" for 401, else "{what} {status}: {body}".
std::string listing_status_error(std::string_view what, const HttpResponse& resp);

}  // namespace tovrand::gmail::detail
