// The read side of Graph mail: the inbox listing, raw MIME downloads and message records.
#include <algorithm>

#include "config/settings.hpp"
#include "outlook/graph_json.hpp"
#include "outlook/graph_request.hpp"
#include "outlook/outlook.hpp"
#include "outlook/raw_batch.hpp"
#include "util/url.hpp"

namespace tovrand::outlook {

namespace {

// Only the id is required. An absent isRead counts as unread, and an absent date stays unset for
// job_for to pass on.
Result<MessageRef> read_message_ref(const Json& v) {
  auto id = json_string(v, "id");
  if (!id) return fail(id.error());
  auto is_read = json_opt_bool(v, "isRead");
  if (!is_read) return fail(is_read.error());
  auto received = json_opt_string(v, "receivedDateTime");
  if (!received) return fail(received.error());
  return MessageRef{std::move(*id), is_read->value_or(false), std::move(*received)};
}

// All or nothing: one entry that cannot be read fails the whole page, so a caller never mistakes a
// partial list for the full one.
Result<std::vector<MessageRef>> read_message_list(std::string_view body) {
  auto obj = detail::read_json_object(body);
  if (!obj) return fail(obj.error());
  auto values = detail::read_object_list(*obj, "value", true);
  if (!values) return fail(values.error());
  // Read for completeness of the shape; one page is all this listing takes.
  if (auto link = json_opt_string(*obj, "@odata.nextLink"); !link) return fail(link.error());
  std::vector<MessageRef> refs;
  refs.reserve(values->size());
  for (const auto& v : *values) {
    auto ref = read_message_ref(v);
    if (!ref) return fail(ref.error());
    refs.push_back(std::move(*ref));
  }
  return refs;
}

HttpRequest raw_request(const FetchJob& job) {
  // The id is percent-encoded because Graph ids may hold "/", "+" and "=", and a bare slash would
  // split the path.
  HttpRequest req =
      detail::graph_request("GET", fmt::format("{}/messages/{}/$value", graph_base(), percent_encode(job.id)), job.token);
  req.headers.emplace_back("Accept", "application/octet-stream");
  // Set after graph_request has built the request, so the longer download limit of 180 s is the
  // one that applies.
  detail::apply_timeouts(req, detail::kRawDownloadTimeoutMs);
  req.kind = HttpAnswerKind::RawMessage;
  return req;
}

}  // namespace

std::string graph_base() { return settings().graph_api_base + "/me"; }

// Doubling keeps a quote in the text from ending the literal early: O'Brien becomes 'O''Brien'.
// The result is not yet URL-encoded; encode_filter does that for the whole expression.
std::string filter_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

std::string encode_filter(std::string_view expression) { return percent_encode(expression); }

namespace {

// Takes the filter as plain text and encodes it here, so callers must not encode it first or it
// would be escaped twice.
std::string inbox_list_url(std::uint32_t top, const std::optional<std::string>& filter, bool count) {
  std::string url = fmt::format(
      "{}/mailFolders/Inbox/messages?$select=id,isRead,receivedDateTime&$top={}&$orderby=receivedDateTime%20desc",
      graph_base(), top);
  if (filter) url += "&$filter=" + encode_filter(*filter);
  if (count) url += "&$count=true";
  return url;
}

// One listing page: its body, or the listing's failure text.
Task<Result<std::string>> list_page(std::string token, std::string url) {
  HttpClient client;
  auto resp = co_await detail::send(client, detail::graph_request("GET", std::move(url), token));
  if (!resp) co_return failf("Message list: {}", resp.error());
  // Tested before the general status check, so an expired token comes back as the bare marker that
  // callers compare exactly, without status or body.
  if (resp->status == 401) co_return fail(std::string(kAuthExpired));
  if (!resp->ok()) co_return failf("Message list {}: {}", resp->status_line(), resp->body);
  co_return std::move(resp->body);
}

}  // namespace

Task<Result<std::vector<MessageRef>>> list_inbox(std::string token, std::uint32_t top,
                                                 std::optional<std::string> filter) {
  auto body = co_await list_page(std::move(token), inbox_list_url(top, filter, false));
  if (!body) co_return fail(body.error());
  auto refs = read_message_list(*body);
  if (!refs) co_return failf("Parse message list: {}: {}", refs.error(), *body);
  co_return std::move(*refs);
}

Task<std::optional<FetchedMessage>> fetch_raw_message(HttpClient& client, FetchJob job) {
  auto resp = co_await detail::send(client, raw_request(job));
  if (!resp) co_return std::nullopt;
  co_return FetchedMessage{std::move(resp->body), std::move(job)};
}

std::optional<mail::InboxMessage> build_message(std::string_view raw, std::string_view graph_id, bool is_read,
                                                std::optional<std::uint64_t> internal_date_ms,
                                                std::string_view account_id) {
  return mail::build_outlook_message(raw, graph_id, is_read, internal_date_ms, account_id);
}

namespace detail {

// A missing or unparseable date leaves the job without one; the message is still downloaded.
FetchJob job_for(const std::string& token, const MessageRef& ref) {
  std::optional<std::uint64_t> date;
  if (ref.received_date_time) date = parse_graph_datetime(*ref.received_date_time);
  return FetchJob{token, ref.id, ref.is_read, date};
}

// Jobs and requests are built in the same order, so the index passed to `take` finds the job of
// that answer. The job is moved out with the message, so each index may be delivered successfully
// only once.
Task<FetchTally> fetch_raw_in_chunks(std::string token, const std::vector<MessageRef>& refs,
                                     const std::function<void(FetchedMessage&&)>& each,
                                     const std::function<void(std::size_t)>& after_chunk) {
  std::vector<FetchJob> jobs;
  std::vector<HttpRequest> requests;
  jobs.reserve(refs.size());
  requests.reserve(refs.size());
  for (const auto& ref : refs) {
    jobs.push_back(job_for(token, ref));
    requests.push_back(raw_request(jobs.back()));
  }
  FetchTally tally;
  const std::function<void(std::size_t, FetchOutcome&&)> take = [&](std::size_t i, FetchOutcome&& outcome) {
    // Noted before the body is moved out below, and for failures too, so the tally covers every
    // outcome delivered.
    tally.note(outcome);
    // A download that failed only drops its message.
    if (outcome) each(FetchedMessage{std::move(*outcome), std::move(jobs[i])});
  };
  co_await fetch_in_chunks(std::move(requests), take, after_chunk);
  co_return tally;
}

double chunk_progress(double base, double span, std::size_t total, std::size_t chunk) {
  // The qualified name is needed: unqualified, the call would find this function itself and
  // recurse.
  return tovrand::chunk_progress(base, span, total, chunk);
}

Task<Result<std::vector<MessageRef>>> list_inbox_after(std::string token, std::uint64_t cutoff_ms) {
  co_return co_await list_inbox(std::move(token), 500,
                                fmt::format("receivedDateTime gt {}", format_graph_datetime(cutoff_ms)));
}

// Like list_inbox_after, but also asks for the window's count, so the caller can tell when one
// page did not hold everything.
Task<Result<InboxPage>> list_inbox_window(std::string token, std::uint64_t cutoff_ms) {
  std::optional<std::string> filter = fmt::format("receivedDateTime gt {}", format_graph_datetime(cutoff_ms));
  auto body = co_await list_page(std::move(token), inbox_list_url(500, filter, true));
  if (!body) co_return fail(body.error());
  auto refs = read_message_list(*body);
  if (!refs) co_return failf("Parse message list: {}: {}", refs.error(), *body);
  InboxPage page{std::move(*refs), 0};
  // The total starts at the page's own size and is only ever raised. With 500 refs, a count of
  // 1,234 gives 1,234, a count of 480 leaves 500, and a next link without a count gives 501,
  // meaning at least one more.
  page.total = page.refs.size();
  auto obj = read_json_object(*body);
  if (obj) {
    auto count = obj->find("@odata.count");
    // A count that is absent or not an unsigned number is passed over instead of failing a listing
    // whose messages were read.
    if (count != obj->end() && count->is_number_unsigned()) page.total = std::max(page.total, count->get<std::uint64_t>());
    auto next = json_opt_string(*obj, "@odata.nextLink");
    if (next && *next) page.total = std::max<std::uint64_t>(page.total, page.refs.size() + 1);
  }
  co_return page;
}

}  // namespace detail

}  // namespace tovrand::outlook
