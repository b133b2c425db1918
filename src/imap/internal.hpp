#pragma once
// Helpers shared by the operations of the IMAP provider: the stage log line, the command
// guard and the monotonic timing of log details.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "imap/imap.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

namespace tovrand::imap {

// "[tovrand:imap] stage={} account_id={} email={} {}" with "-" for an absent id or e-mail.
inline void log_stage(std::string_view stage, std::optional<std::string_view> account_id,
                      std::optional<std::string_view> email, std::string_view detail) {
  log_imap_stage(stage, account_id.value_or("-"), email.value_or("-"), detail);
}

// The command guard: a fault thrown inside the IMAP client becomes "{label} panicked: {}".
template <class T, class F>
Result<T> guarded(std::string_view label, F&& f) {
  try {
    return f();
  } catch (...) {
    return failf("{} panicked: {}", label, mail::imap_panic_message(std::current_exception()));
  }
}

// Look-back limit of the inbox fetch and the scan, in days.
inline constexpr std::uint64_t kMaxLookbackDays = 90;

inline std::int64_t steady_now_ms() { return app_clock().steady_ms(); }
inline std::int64_t elapsed_ms(std::int64_t start) { return std::max<std::int64_t>(0, steady_now_ms() - start); }

}  // namespace tovrand::imap
