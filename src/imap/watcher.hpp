#pragma once
// The iCloud watch loop: one task per account, IDLE or NOOP polling, catch-up, stale
// detection and back-off. The loop's waits on the server are socket deadlines; every
// other wait and every "now" goes through the app clock.
#include <chrono>
#include <string>

#include "imap/imap.hpp"

namespace tovrand::imap {

enum class ImapWatchMode { Idle, Poll };

struct WatchTimings {
  std::chrono::milliseconds idle_read_timeout{90'000};  // one wait for a server line in IDLE
  std::chrono::milliseconds idle_total{29 * 60'000};    // one IDLE, keep-alive lines or not
  std::chrono::milliseconds poll_interval{2'000};
  std::chrono::milliseconds stale_after{600'000};
  std::chrono::milliseconds backoff_start{5'000};
  std::chrono::milliseconds backoff_max{300'000};
};

// run_watcher with other timings (tests shorten the IDLE wait).
Task<void> run_watcher_with(AppHandle app, Account account, std::string app_password, WatchTimings timings);

}  // namespace tovrand::imap
