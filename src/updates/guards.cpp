// The rollback and freshness guards and the build-time floor.
#include <mutex>

#include "updates/internal.hpp"
#include "updates/updates.hpp"
#include "util/app_log.hpp"

#ifndef TOVRAND_BUILD_UNIX_TIME
#define TOVRAND_BUILD_UNIX_TIME ""
#endif

namespace tovrand::updates {

using detail::trim;

namespace {

// Held for reading and for replacing the override, since a test may set it while another thread
// asks.
std::mutex g_build_mu;
// Outer empty: the compiled-in text counts. Outer set, inner empty: the build acts as if it had no
// text at all.
std::optional<std::optional<std::string>> g_build_text_override;
std::once_flag g_build_warn_once;

}  // namespace

Status check_manifest_rollback(std::string_view advertised, const std::optional<std::string>& floor_version,
                               std::string_view current) {
  std::string_view rest = advertised;
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // Has to run first: is_newer_version answers false for text it cannot parse, so an unreadable
  // version would pass both comparisons below.
  if (!is_valid_version(rest)) return failf("manifest rollback rejected: advertised {} is not valid semver", advertised);
  // An equal version passes: a floor of 1.4.0 refuses 1.3.9 and lets 1.4.0 through.
  if (floor_version && is_newer_version(*floor_version, advertised))
    return failf("manifest rollback rejected: advertised {}, floor {}", advertised, *floor_version);
  if (is_newer_version(current, advertised))
    return failf("manifest rollback rejected: advertised {}, floor {}", advertised, current);
  return {};
}

Status check_manifest_freshness(std::uint64_t signed_time, std::optional<std::uint64_t> floor_time,
                                std::optional<std::uint64_t> build_time) {
  if (floor_time && signed_time < *floor_time)
    return failf("manifest freshness rejected: signed {}, floor {}", signed_time, *floor_time);
  if (build_time && signed_time < *build_time)
    return failf("manifest freshness rejected: signed {}, build {}", signed_time, *build_time);
  return {};
}

std::optional<std::uint64_t> log_freshness_future_warning(std::string_view label, std::optional<std::uint64_t> time,
                                                          std::uint64_t now) {
  if (!time) return std::nullopt;
  // Clamped at the top of the range, since a wrapped sum would be a tiny limit and make sensible
  // times look future.
  std::uint64_t limit = now > UINT64_MAX - kFutureTimestampSlackSecs ? UINT64_MAX : now + kFutureTimestampSlackSecs;
  // A time within the slack is handed back unchanged; a later one becomes nullopt, so it counts as
  // no time given.
  if (*time <= limit) return time;
  app_logf("[tovrand:update] stage=freshness status=warn err={} timestamp in the future, ignored", label);
  return std::nullopt;
}

void set_build_unix_time_text_for_tests(std::optional<std::optional<std::string>> text) {
  std::lock_guard lk(g_build_mu);
  g_build_text_override = std::move(text);
}

std::optional<std::uint64_t> build_unix_time() {
  std::optional<std::string> text;
  {
    std::lock_guard lk(g_build_mu);
    if (g_build_text_override) text = *g_build_text_override;
    else text = std::string(TOVRAND_BUILD_UNIX_TIME);
  }
  if (text) {
    if (auto v = parse_u64_decimal(trim(*text))) return *v;
  }
  // The warning is logged once per process, however often the floor is asked for.
  std::call_once(g_build_warn_once, [] {
    write_app_log(
        "[tovrand:update] stage=freshness status=warn err=no build-time floor (TOVRAND_BUILD_UNIX_TIME missing or "
        "invalid)");
  });
  return std::nullopt;
}

}  // namespace tovrand::updates
