/*
 * Builds and sends Graph requests and follows listings that span several pages. A request starts
 * in graph_request, goes out through send, and for listings get_page turns the answer into a page.
 * walk_pages hands each page to a callback, while list_round gathers ids up to a wanted count;
 * both check a next link before following it, because the bearer token goes out with the next
 * request. The only state kept between calls is a pair of timeout overrides.
 */
#include "outlook/graph_request.hpp"

#include <atomic>
#include <set>

#include "config/settings.hpp"
#include "outlook/graph_json.hpp"
#include "outlook/outlook.hpp"
#include "util/chunked_fetch.hpp"
#include "util/url.hpp"

namespace tovrand::outlook::detail {

namespace {
// Zero means no override. These are shared by the whole process and atomic, since requests may
// read them on other threads than the one that sets them.
std::atomic<long> g_connect_ms{0};
std::atomic<long> g_total_ms{0};
}  // namespace

// A positive override wins over both the default connect timeout and the total the caller passed.
void apply_timeouts(HttpRequest& req, long total_ms) {
  long connect = g_connect_ms.load();
  long total = g_total_ms.load();
  req.connect_timeout_ms = connect > 0 ? connect : kConnectTimeoutMs;
  req.total_timeout_ms = total > 0 ? total : total_ms;
}

HttpRequest graph_request(std::string method, std::string url, std::string_view token) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  // Without it Graph gives a message a new id whenever it moves: a message archived by one
  // view and found again by another (a dropped file's lookup) would not be known as the
  // same message.
  req.headers.emplace_back("Prefer", "IdType=\"ImmutableId\"");
  apply_timeouts(req, kRequestTimeoutMs);
  return req;
}

HttpRequest graph_json_request(std::string method, std::string url, std::string_view token, const Json& body) {
  HttpRequest req = graph_request(std::move(method), std::move(url), token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dump_json(body);
  return req;
}

Task<Result<HttpResponse>> send(HttpClient& client, HttpRequest req) {
  auto r = co_await client.send_async(std::move(req));
  // An abort noticed here leaves by exception and the answer is dropped, although Graph may
  // already have carried the request out. Callers therefore cannot take an abort to mean that
  // nothing changed.
  co_await throw_if_aborted();
  co_return r;
}

Task<Result<Page>> get_page(HttpClient& client, std::string_view token, std::string url, const PageTexts& texts) {
  auto resp = co_await send(client, graph_request("GET", std::move(url), token));
  if (!resp) co_return failf("{}: {}", texts.send_prefix, resp.error());
  // The status is not tested: an error answer from Graph has no `value` list and so ends as a
  // parse error.
  auto obj = read_json_object(resp->body);
  if (!obj) co_return failf("{}: {}", texts.parse_prefix, obj.error());
  auto values = read_object_list(*obj, "value", true);
  if (!values) co_return failf("{}: {}", texts.parse_prefix, values.error());
  // An absent link is the normal mark of the last page.
  auto link = json_opt_string(*obj, "@odata.nextLink");
  if (!link) co_return failf("{}: {}", texts.parse_prefix, link.error());
  co_return Page{std::move(*values), std::move(*link)};
}

// The link comes out of an answer, and following it sends the token to whatever host it names, so
// its origin must equal that of the configured Graph base. The error gives only scheme, host and
// port, not the rest of the link.
Status check_next_link(std::string_view link, const PageTexts& texts) {
  if (same_origin(link, settings().graph_api_base)) return {};
  auto origin = parse_url_origin(link);
  std::string where =
      origin ? fmt::format("{}://{}:{}", origin->scheme, origin->host, origin->port) : "an unreadable address";
  return failf("{}: refusing to follow @odata.nextLink to {}: it is not the Graph host", texts.send_prefix, where);
}

namespace {
// The page size a listing asked for ($top), else Graph's default of 10.
std::size_t asked_page_size(std::string_view url) {
  auto at = url.find("$top=");
  if (at == std::string_view::npos) return 10;
  std::size_t n = 0;
  // The loop stops once n reaches a million, so a long run of digits cannot overflow it.
  // "$top=500&" gives 500, and "$top=0" falls back to 10.
  for (auto i = at + 5; i < url.size() && url[i] >= '0' && url[i] <= '9' && n < 1'000'000; ++i) n = n * 10 + (url[i] - '0');
  return n > 0 ? n : 10;
}
}  // namespace

// The callback steers the walk: true asks for the next page, false ends it as a success, and an
// error ends it with that error. An empty page does not end the walk as long as it carries a link.
Task<Status> walk_pages(HttpClient& client, std::string_view token, std::string url, const PageTexts& texts,
                        const std::function<Result<bool>(const std::vector<Json>&)>& each) {
  std::set<std::string> seen;
  // Has to be worked out before the loop, which moves url away with its first request.
  const std::size_t max_pages = max_listing_pages(asked_page_size(url));
  std::size_t pages = 0, values = 0;
  for (;;) {
    // Tested before each fetch, so a listing that keeps handing out fresh links still ends, with
    // an error.
    if (pages >= max_pages || values > listed_messages_bound())
      co_return fail(listing_unbounded_error(texts.send_prefix, pages, values));
    auto page = co_await get_page(client, token, std::move(url), texts);
    if (!page) co_return fail(page.error());
    ++pages;
    values += page->values.size();
    auto go_on = each(page->values);
    if (!go_on) co_return fail(go_on.error());
    if (!*go_on || !page->next_link) co_return Status{};
    if (auto ok = check_next_link(*page->next_link, texts); !ok) co_return ok;
    // A link handed out twice would page for ever.
    if (!seen.insert(*page->next_link).second) co_return failf("{}: repeated page token", texts.send_prefix);
    url = std::move(*page->next_link);
  }
}

// pages_before and listed_before carry the totals of earlier rounds, so the limits cover the
// caller's whole pass; counted per round, they would start anew each time and never stop a pass of
// many short rounds.
Task<Result<ListingRound>> list_round(HttpClient& client, std::string_view token, std::string url,
                                      const PageTexts& texts, std::size_t want, std::size_t pages_before,
                                      std::size_t listed_before) {
  ListingRound round;
  std::set<std::string> seen;
  const std::size_t max_pages = max_listing_pages(asked_page_size(url));
  for (;;) {
    const std::size_t pages = pages_before + round.pages, listed = listed_before + round.ids.size();
    if (pages >= max_pages || listed > listed_messages_bound())
      co_return fail(listing_unbounded_error(texts.send_prefix, pages, listed));
    auto page = co_await get_page(client, token, std::move(url), texts);
    if (!page) co_return fail(page.error());
    ++round.pages;
    for (const auto& v : page->values) {
      auto id = json_string(v, "id");
      if (!id) co_return failf("{}: {}", texts.parse_prefix, id.error());
      round.ids.push_back(std::move(*id));
    }
    if (!page->next_link) {
      // Set only when the listing ran out of links. A round that ends because it has enough ids
      // leaves it unset, and trash_from_sender then lists again.
      round.last = true;
      co_return round;
    }
    if (auto ok = check_next_link(*page->next_link, texts); !ok) co_return fail(ok.error());
    // Checked after a whole page is taken in, so a round can exceed `want`: with 500 wanted and
    // pages of 300 it returns 600.
    if (round.ids.size() >= want) co_return round;
    // A link handed out twice would page for ever.
    if (!seen.insert(*page->next_link).second) co_return failf("{}: repeated page token", texts.send_prefix);
    url = std::move(*page->next_link);
  }
}

std::string internet_message_id_filter(std::string_view message_id) {
  // The filter compares for equality and the header value includes its angle brackets, so a bare
  // abc@mail is looked up as <abc@mail>. The literal is quoted first and the finished expression
  // encoded after that.
  std::string bracketed = message_id.starts_with('<') && message_id.ends_with('>') ? std::string(message_id)
                                                                                   : fmt::format("<{}>", message_id);
  return encode_filter(fmt::format("internetMessageId eq {}", filter_literal(bracketed)));
}

}  // namespace tovrand::outlook::detail

namespace tovrand::outlook {
// Applies to requests built afterwards; a zero or negative value brings the ordinary timeout back.
void set_request_timeouts_for_tests(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  detail::g_connect_ms = static_cast<long>(connect.count());
  detail::g_total_ms = static_cast<long>(total.count());
}
}  // namespace tovrand::outlook
