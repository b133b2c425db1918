// Bulk Gmail operations of the mailbox commands: the inbox listing, the Sent lookup and
// the unread sweep.
#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_set>

#include "gmail/gmail.hpp"
#include "gmail/internal.hpp"
#include "util/app_log.hpp"
#include "util/chunked_fetch.hpp"

namespace tovrand::gmail {

using namespace detail;

namespace {

// Runs three mailbox tasks as Gmail API calls: listing recent inbox mail, finding the recipients
// of a sent message, and marking unread mail as read. Each coroutine starts from a search query
// that yields message ids, then acts on those ids by downloading the messages, reading one
// message's headers or removing a label in batches. In the first two, a search answer is checked
// for transport failure, then status, then readability, and the first failure ends the call with
// an error. The sweep repeats list and modify rounds instead, carrying its running totals from one
// round to the next.
constexpr std::uint32_t kMaxDays = 90;
constexpr std::size_t kSweepBatch = 100;

// Strips every leading and trailing angle bracket.
std::string_view bare_message_id(std::string_view id) {
  while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
  return id;
}

// Matches without regard to case, so "TO" and "cC" pass while "Bcc" already fails on its length.
// The casts to unsigned char are needed because std::tolower is undefined for negative char
// values.
bool is_to_or_cc(std::string_view name) {
  if (name.size() != 2) return false;
  char a = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  char b = static_cast<char>(std::tolower(static_cast<unsigned char>(name[1])));
  return (a == 't' && b == 'o') || (a == 'c' && b == 'c');
}

// A plain function keeps this braced list out of the coroutine that uses it, where GCC 12
// miscompiles lists of literals.
std::vector<std::string> sent_metadata_headers() { return {"To", "Cc"}; }

// Gmail keeps the unread state as a label, so marking as read means removing UNREAD; the empty
// list adds no label.
HttpRequest mark_read_batch(std::string_view token, std::vector<std::string> ids) {
  return batch_modify_request(token, std::move(ids), {}, {"UNREAD"});
}

}  // namespace

namespace detail {

std::string_view strip_angle_brackets(std::string_view id) { return bare_message_id(id); }

// Reads strictly: one header without a readable name or value fails the whole call, so no partial
// list is returned. Repeated names stay separate entries in the order of the answer.
Result<std::vector<std::pair<std::string, std::string>>> metadata_headers(std::string_view body) {
  auto obj = parse_object(body);
  if (!obj) return std::unexpected(obj.error());
  std::vector<std::pair<std::string, std::string>> out;
  auto payload = obj->find("payload");
  // An absent or null payload counts as a message without headers; a payload of another kind is an
  // error.
  if (payload == obj->end() || payload->is_null()) return out;
  if (!payload->is_object()) return failf("invalid type for `payload`: {}, expected an object", json_kind(*payload));
  auto headers = object_list(*payload, "headers");
  if (!headers) return std::unexpected(headers.error());
  for (const auto& h : *headers) {
    auto name = json_string(h, "name");
    if (!name) return std::unexpected(name.error());
    auto value = json_string(h, "value");
    if (!value) return std::unexpected(value.error());
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

}  // namespace detail

// Lists the ids, then downloads the messages in chunks. The window pointer may be null; when
// given, it is written only after the listing has been parsed, so an earlier error leaves it
// untouched.
Task<Result<std::vector<mail::InboxMessage>>> fetch_inbox(AppHandle app, std::string access_token,
                                                          std::string account_id, std::uint32_t days,
                                                          double progress_base, double progress_span,
                                                          mail::InboxWindow* window) {
  // The day count is capped, so 365 asks for newer_than:90d while 30 passes through unchanged.
  std::string query = fmt::format("in:inbox newer_than:{}d", std::min(days, kMaxDays));
  auto resp = co_await send(list_messages_request(access_token, query, "500"));
  if (!resp) co_return failf("Messages list: {}", resp.error());
  if (!resp->ok()) {
    eprintln("[tovrand:gmail] fetch_inbox account_id={} list_status={} body={}", account_id, resp->status_line(),
             resp->body);
    co_return failf("Messages list {}: {}", resp->status_line(), resp->body);
  }
  std::optional<std::string> next;
  auto ids = listed_ids(resp->body, &next);
  if (!ids) co_return failf("Parse messages list: {}: {}", ids.error(), resp->body);
  // One page is read. With a further page the window held more than that page; the
  // listing's estimate says how many (never fewer than one more than was listed).
  if (window) {
    // With 500 ids, a further page and an estimate of 300, the total becomes 501; without a
    // further page it is 500 whatever the estimate says.
    std::uint64_t listed = ids->size();
    std::uint64_t total = listed;
    if (next) total = std::max<std::uint64_t>(result_size_estimate(resp->body).value_or(0), listed + 1);
    *window = mail::InboxWindow{listed, total};
  }
  if (ids->empty()) co_return std::vector<mail::InboxMessage>{};

  // Taken before the ids are moved into the fetch below, since the count is still needed for the
  // progress steps and the all-failed check.
  std::size_t total = ids->size();
  // Held in a named local rather than made inside the co_await expression, where GCC 12 would
  // destroy the temporary closure twice.
  auto after_chunk = progress_emitter(app, "inbox:fetch:progress", progress_base, progress_span, total);
  FetchTally tally;
  auto fetched = co_await fetch_raw_batch(std::move(*ids), access_token, std::move(after_chunk), &tally);
  // The call fails only when the tally reports that all downloads failed; otherwise the messages
  // that did arrive are returned and the unreadable ones are reported through the window.
  if (auto all_failed = tally.all_failed(total)) co_return fail(*all_failed);
  if (window) {
    window->unreadable = tally.unreadable;
    window->unreadable_reason = tally.first_unreadable_reason.value_or("");
  }
  // The listing's answers carry no internalDate worth keeping: these records have none.
  co_return build_fetched(account_id, fetched, false);
}

// The result has three outcomes: an error, an empty optional when Sent holds no such message, and
// a list that may itself be empty when the message has no To or Cc addresses.
Task<Result<std::optional<std::vector<std::string>>>> find_sent_recipients(std::string access_token,
                                                                            std::string message_id) {
  using Found = std::optional<std::vector<std::string>>;
  // Validation only decides whether to go on; the search below uses the caller's id with its outer
  // angle brackets removed, so "<a@b>" is searched as a@b.
  if (auto valid = mail::normalize_message_id(message_id); !valid) co_return std::unexpected(valid.error());
  std::string bare(bare_message_id(message_id));
  log_gmail_stage("message_exists_in_sent.start", "-", fmt::format("rfc822_id={}", bare));

  std::string query = fmt::format("in:sent rfc822msgid:\"{}\"", bare);
  auto search = co_await send(list_messages_request(access_token, query, "1"));
  if (!search) co_return failf("Gmail sent search request: {}", search.error());
  if (!search->ok()) {
    log_gmail_stage("message_exists_in_sent.search_error", "-",
                    fmt::format("rfc822_id={} status={}", bare, search->status_line()));
    co_return failf("Gmail sent search {}: {}", search->status_line(), search->body);
  }
  auto ids = listed_ids(search->body);
  if (!ids) co_return failf("Gmail sent search parse: {}: {}", ids.error(), search->body);
  if (ids->empty()) {
    log_gmail_stage("message_exists_in_sent.done", "-", fmt::format("rfc822_id={} found=false", bare));
    co_return Found{};
  }

  // The search asks for at most one result, so the first id is the one whose headers are read.
  auto meta = co_await send(metadata_request(access_token, ids->front(), sent_metadata_headers()));
  if (!meta) co_return failf("Gmail sent metadata request: {}", meta.error());
  if (!meta->ok()) {
    log_gmail_stage("message_exists_in_sent.metadata_error", "-",
                    fmt::format("rfc822_id={} status={}", bare, meta->status_line()));
    co_return failf("Gmail sent metadata fetch {}: {}", meta->status_line(), meta->body);
  }
  auto headers = metadata_headers(meta->body);
  if (!headers) co_return failf("Gmail sent metadata parse: {}: {}", headers.error(), meta->body);

  std::vector<std::string> recipients;
  for (const auto& [name, value] : *headers) {
    if (!is_to_or_cc(name)) continue;
    for (auto& a : mail::parse_address_list(value)) recipients.push_back(std::move(a));
  }
  // Runs after To and Cc have been merged, so an address present in both is returned once, at its
  // first position.
  recipients = mail::dedupe_preserving_order(std::move(recipients));
  log_gmail_stage("message_exists_in_sent.done", "-",
                  fmt::format("rfc822_id={} found=true recipients={}", bare, recipients.size()));
  co_return Found{std::move(recipients)};
}

// In rounds of one page (list_round): memory stays one page however much is unread. A page
// that holds a message marked in the round before is a listing that would never end.
Task<Result<std::uint32_t>> sweep_unread(std::string access_token) {
  // One client serves the listing and modify requests of all rounds.
  HttpClient client;
  const std::string query = "(in:inbox OR in:spam OR in:trash) is:unread";
  const ListingTexts texts{"Unread inbox list", "Parse unread inbox list", true};
  std::size_t marked = 0, pages = 0;
  std::unordered_set<std::string> previous;
  for (;;) {
    // The totals so far go in because the listing bound counts earlier rounds too; without them
    // each round would start its count afresh.
    auto round = co_await list_round(client, access_token, query, kSweepBatch, true, kSweepBatch, marked, pages, texts);
    if (!round) co_return fail(round.error());
    pages += round->pages;
    // Checked before this round modifies anything. Only the preceding round is remembered, which
    // is what keeps the memory bounded.
    for (const auto& id : round->ids)
      if (previous.contains(id))
        co_return failf("{}: the listing did not end: {} is listed again after it was marked read", texts.what, id);
    // Splits the round into requests of at most 100 ids: 250 ids would go out as 100, 100 and 50.
    // An empty round sends nothing.
    for (std::size_t start = 0; start < round->ids.size(); start += kSweepBatch) {
      std::size_t end = std::min(round->ids.size(), start + kSweepBatch);
      std::vector<std::string> chunk(round->ids.begin() + static_cast<std::ptrdiff_t>(start),
                                     round->ids.begin() + static_cast<std::ptrdiff_t>(end));
      // Awaited before the next listing, because the query matches unread mail and a later round
      // expects these messages to be gone from it.
      auto batch = co_await client.send_async(mark_read_batch(access_token, std::move(chunk)));
      if (!batch) co_return failf("Batch mark unread inbox read: {}", batch.error());
      // Stopping here does not undo earlier batches: their messages stay read, though the caller
      // gets an error and no count.
      if (!batch->ok()) co_return failf("Batch mark unread inbox read failed: {}", batch->body);
    }
    marked += round->ids.size();
    // The count is capped at UINT32_MAX, since a plain cast would wrap around to a small number.
    if (round->last) co_return static_cast<std::uint32_t>(std::min<std::size_t>(marked, UINT32_MAX));
    previous = std::unordered_set<std::string>(round->ids.begin(), round->ids.end());
  }
}

}  // namespace tovrand::gmail
