#pragma once
// The raw downloads of a listing (Gmail and Outlook alike): a fixed number of requests in
// flight on one shared client, chunk after chunk, each download ending in its body or in
// the reason there is none.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/http.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand {

inline constexpr std::size_t kRawFetchChunk = 20;

// The body of a 2xx answer, or "{transport error}" / "{status line}: {body}".
using FetchOutcome = Result<std::string>;

// Sends the requests `kRawFetchChunk` at a time; a chunk is awaited whole before the next
// starts. `each(i, outcome)` gets every download in request order, `after_chunk(k)` runs after
// chunk k (0-based). A task aborted meanwhile stops after the chunk in flight.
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
  void note(const FetchOutcome& outcome);
  // A listing of `listed` > 0 messages of which not one could be downloaded: the account's
  // error "Message fetch failed for all {N} messages: {first failure}", else none. (An
  // empty result would read as an empty inbox while every request was refused.)
  std::optional<std::string> all_failed(std::size_t listed) const;
};

}  // namespace tovrand
