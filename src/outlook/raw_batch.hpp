#pragma once
// The raw downloads of a listing: chunks of 20 at once on one shared client, one chunk
// after another, results handed on in list order.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "outlook/outlook.hpp"
#include "util/chunked_fetch.hpp"

namespace tovrand::outlook::detail {

inline constexpr std::size_t kRawChunkSize = kRawFetchChunk;

// The fetch job of a listed message: its isRead and its receive time ride along.
FetchJob job_for(const std::string& token, const MessageRef& ref);

// Downloads every listed message; `each` gets the downloaded ones in list order (failed
// downloads, a status outside 2xx included, are left out and counted in the tally),
// `after_chunk` the 0-based index of each finished chunk.
Task<FetchTally> fetch_raw_in_chunks(std::string token, const std::vector<MessageRef>& refs,
                               const std::function<void(FetchedMessage&&)>& each,
                               const std::function<void(std::size_t)>& after_chunk);

// base + span * min(total, 20 (k + 1)) / max(total, 1).
double chunk_progress(double base, double span, std::size_t total, std::size_t chunk);

// The inbox after `cutoff_ms`: one page of 500, newest first.
Task<Result<std::vector<MessageRef>>> list_inbox_after(std::string token, std::uint64_t cutoff_ms);

// The same page, with how many messages the window holds: Graph's "@odata.count" when it
// answers one, else (with a further page) at least one more than the page.
struct InboxPage {
  std::vector<MessageRef> refs;
  std::uint64_t total = 0;
};
Task<Result<InboxPage>> list_inbox_window(std::string token, std::uint64_t cutoff_ms);

}  // namespace tovrand::outlook::detail
