#pragma once
// How every Outlook request goes out: the bearer header, the time-outs, the cancellation
// check after each exchange, and the paged listings whose @odata.nextLink is followed only
// back to the configured Graph host.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand::outlook::detail {

inline constexpr long kConnectTimeoutMs = 15'000;
inline constexpr long kRequestTimeoutMs = 60'000;
// Raw downloads carry whole messages with their attachments.
inline constexpr long kRawDownloadTimeoutMs = 180'000;

HttpRequest graph_request(std::string method, std::string url, std::string_view token);
// Sets the connect time-out and `total_ms` as the total, unless a test shortened them.
void apply_timeouts(HttpRequest& req, long total_ms);
// The same with a JSON body and its content type.
HttpRequest graph_json_request(std::string method, std::string url, std::string_view token, const Json& body);

// Sends on the client and, when the calling task was aborted meanwhile, ends it there.
Task<Result<HttpResponse>> send(HttpClient& client, HttpRequest req);

// One page of a listing whose answer is {value: [...], @odata.nextLink?}.
struct Page {
  std::vector<Json> values;
  std::optional<std::string> next_link;
};
// The error texts of one paged listing: "{send_prefix}: {transport}" and
// "{parse_prefix}: {reader}".
struct PageTexts {
  std::string send_prefix;
  std::string parse_prefix;
};
// GETs one page; the status is not examined (an error answer has no `value` and fails
// to parse).
Task<Result<Page>> get_page(HttpClient& client, std::string_view token, std::string url, const PageTexts& texts);
// A next link is followed only when its scheme, host and port are the Graph base's: the
// bearer token never goes anywhere else.
Status check_next_link(std::string_view link, const PageTexts& texts);
// Reads the listing at `url` and the pages behind its next links, in order, up to the
// listing bound of util/chunked_fetch.hpp (past it, "{send_prefix}: the listing did not end
// after …"); `each` gets every page's values and answers whether to read on (an error ends
// the walk with that text).
Task<Status> walk_pages(HttpClient& client, std::string_view token, std::string url, const PageTexts& texts,
                        const std::function<Result<bool>(const std::vector<Json>&)>& each);
// A listing that is acted on as it goes (the unread sweep, trash by sender) is read in rounds,
// each from `url`, so memory stays one round however large the mailbox: a round follows the
// next links until it holds `want` ids or reaches the last page. What was acted on has left
// the listing by the next round (following a link across the change would skip mail, as the
// listing shrinks). The errors are walk_pages's, the listing bound counting `pages_before`
// and `listed_before` of the earlier rounds.
struct ListingRound {
  std::vector<std::string> ids;
  std::size_t pages = 0;
  bool last = false;  // the round ended at a page without a next link
};
Task<Result<ListingRound>> list_round(HttpClient& client, std::string_view token, std::string url,
                                      const PageTexts& texts, std::size_t want, std::size_t pages_before,
                                      std::size_t listed_before);

// The encoded $filter that finds a message by its Message-ID: "internetMessageId eq
// '<id>'", the angle brackets added when the id does not carry them.
std::string internet_message_id_filter(std::string_view message_id);

}  // namespace tovrand::outlook::detail
