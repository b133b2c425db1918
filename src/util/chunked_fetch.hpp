#pragma once
// The raw downloads of a listing (Gmail and Outlook alike): a fixed number of requests in
// flight on one shared client, chunk after chunk, each download ending in its body or in
// the reason there is none.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand {

inline constexpr std::size_t kRawFetchChunk = 20;

// A paged listing (a sweep, trash by sender) ends when the provider says so. What guards
// against a server that never does is a page token or link handed out twice; this bound,
// far above any real mailbox, only catches one handing out a new page on every answer:
// past this many messages, or past the pages that many take at the page size asked for.
inline constexpr std::size_t kMaxListedMessages = 10'000'000;
std::size_t listed_messages_bound();  // kMaxListedMessages, unless a test lowered it
std::size_t max_listing_pages(std::size_t page_size);
// Tests lower the bound to see it reached without ten million answers; nullopt restores it.
void set_listed_messages_bound_for_tests(std::optional<std::size_t> bound);
// "{what}: the listing did not end after {pages} pages ({ids} messages)".
std::string listing_unbounded_error(std::string_view what, std::size_t pages, std::size_t ids);

// The body of a 2xx answer, or "{transport error}" / "{status line}: {body}".
using FetchOutcome = Result<std::string>;

// Sends the requests `kRawFetchChunk` at a time; a chunk is awaited whole before the next
// starts. `each(i, outcome)` gets every download in request order, `after_chunk(k)` runs after
// chunk k (0-based). A task aborted meanwhile stops after the chunk in flight. Refusals are
// retried within one bound for the whole fetch (the retry bounds' `max_total`, from its start).
Task<void> fetch_in_chunks(std::vector<HttpRequest> requests,
                           const std::function<void(std::size_t, FetchOutcome&&)>& each,
                           const std::function<void(std::size_t)>& after_chunk);

// base + span * min(total, 20 (k + 1)) / max(total, 1): the progress after chunk k.
double chunk_progress(double base, double span, std::size_t total, std::size_t k);

// How the downloads of one listing went.
struct FetchTally {
  std::size_t fetched = 0;
  std::size_t failed = 0;
  std::optional<std::string> first_failure;
  // Failed for another reason than the message being gone meanwhile (404, 410): refused
  // past the retries, no answer, an answer over its cap. Such mail is not in the result
  // and the result must say so.
  std::size_t unreadable = 0;
  std::optional<std::string> first_unreadable_reason;
  void note(const FetchOutcome& outcome);
  // A listing of `listed` > 0 messages of which not one could be downloaded: the account's
  // error "Message fetch failed for all {N} messages: {first failure}", else none. (An
  // empty result would read as an empty inbox while every request was refused.)
  std::optional<std::string> all_failed(std::size_t listed) const;
};

}  // namespace tovrand
