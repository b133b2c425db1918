/*
 * Sends requests in slices of kRawFetchChunk over one client and passes each body or error text to
 * a callback under its request's index. FetchTally counts such outcomes and tells deleted messages
 * from unreadable ones by the status code that opens the error text, so both must agree on that
 * form. The page limit is derived from a process-wide atomic bound at each call.
 */
#include "util/chunked_fetch.hpp"

#include <algorithm>
#include <atomic>

namespace tovrand {

Task<void> fetch_in_chunks(std::vector<HttpRequest> requests,
                           const std::function<void(std::size_t, FetchOutcome&&)>& each,
                           const std::function<void(std::size_t)>& after_chunk) {
  // One client for the whole listing, so every chunk reuses its connections.
  HttpClient client;
  // The retry bound holds for the fetch as a whole: under a lasting refusal the downloads
  // end within it, each with the refusal it last had, instead of each taking the bound anew.
  auto until = std::chrono::steady_clock::now() + http_retry_bounds().max_total;
  // A request that brings an earlier deadline of its own keeps it; a later one is cut to the
  // shared deadline.
  for (auto& r : requests)
    if (!r.retry_until || *r.retry_until > until) r.retry_until = until;
  for (std::size_t start = 0, k = 0; start < requests.size(); start += kRawFetchChunk, ++k) {
    std::size_t end = std::min(requests.size(), start + kRawFetchChunk);
    // Moving the elements out leaves the size of `requests` as it was, so the loop bounds still
    // hold.
    std::vector<HttpRequest> chunk(std::make_move_iterator(requests.begin() + static_cast<std::ptrdiff_t>(start)),
                                   std::make_move_iterator(requests.begin() + static_cast<std::ptrdiff_t>(end)));
    auto answers = co_await client.send_many_async(std::move(chunk), kRawFetchChunk);
    // Checked before the callbacks, so an aborted task reports nothing of the chunk just answered.
    co_await throw_if_aborted();
    for (std::size_t i = 0; i < answers.size(); ++i) {
      auto& answer = answers[i];
      if (!answer) {
        each(start + i, FetchOutcome(fail(answer.error())));
      } else if (!answer->ok()) {
        each(start + i, FetchOutcome(failf("{}: {}", answer->status_line(), answer->body)));
      } else {
        each(start + i, FetchOutcome(std::move(answer->body)));
      }
    }
    if (after_chunk) after_chunk(k);
  }
}

namespace {
std::atomic<std::size_t> g_listed_bound{kMaxListedMessages};
}

std::size_t listed_messages_bound() { return g_listed_bound.load(); }

void set_listed_messages_bound_for_tests(std::optional<std::size_t> bound) {
  g_listed_bound.store(bound.value_or(kMaxListedMessages));
}

std::size_t max_listing_pages(std::size_t page_size) {
  const std::size_t bound = listed_messages_bound();
  // Rounds up, with a page size of 0 taken as 1: 10,000,000 messages at 500 a page give 20,000
  // pages.
  return (bound + std::max<std::size_t>(page_size, 1) - 1) / std::max<std::size_t>(page_size, 1);
}

std::string listing_unbounded_error(std::string_view what, std::size_t pages, std::size_t ids) {
  return fmt::format("{}: the listing did not end after {} pages ({} messages)", what, pages, ids);
}

double chunk_progress(double base, double span, std::size_t total, std::size_t k) {
  // The last chunk may be short: with total 45 and k = 2, min(45, 60) gives 45, so the result is
  // base + span.
  std::size_t done = std::min(total, kRawFetchChunk * (k + 1));
  return base + span * static_cast<double>(done) / static_cast<double>(std::max<std::size_t>(total, 1));
}

void FetchTally::note(const FetchOutcome& outcome) {
  if (outcome) {
    ++fetched;
    return;
  }
  ++failed;
  if (!first_failure) first_failure = outcome.error();
  // "{status line}: {body}" of a message deleted since it was listed.
  const auto& text = outcome.error();
  // Already counted in `failed`, so a listing of nothing but deleted messages still makes
  // all_failed report, while `unreadable` stays 0.
  if (text.starts_with("404 ") || text.starts_with("410 ")) return;
  ++unreadable;
  if (!first_unreadable_reason) first_unreadable_reason = text;
}

std::optional<std::string> FetchTally::all_failed(std::size_t listed) const {
  if (listed == 0 || fetched > 0) return std::nullopt;
  return fmt::format("Message fetch failed for all {} messages: {}", listed, first_failure.value_or("no answer"));
}

}  // namespace tovrand
