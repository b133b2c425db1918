// The update check: proves the release manifest, moves the floor and keeps the offer that
// the tray, the page and the install read.
#include <mutex>

#include "app/dispatch.hpp"
#include "app/tray_hooks.hpp"
#include "config/app_context.hpp"
#include "config/settings.hpp"
#include "accounts/hooks.hpp"
#include "updates/updates.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"
#include "util/jsonl.hpp"

namespace tovrand::updates {

namespace {
// Guards g_version_override; running_version returns a copy, so no caller holds a reference into
// it.
std::mutex g_version_mu;
std::optional<std::string> g_version_override;

constexpr std::chrono::milliseconds kFirstCheckDelay{15'000};
// 21,600,000 ms is six hours.
constexpr std::chrono::milliseconds kCheckPeriod{21'600'000};
}  // namespace

std::string running_version() {
  std::lock_guard lk(g_version_mu);
  return g_version_override ? *g_version_override : std::string(config::kVersion);
}

void set_running_version_for_tests(std::optional<std::string> v) {
  std::lock_guard lk(g_version_mu);
  g_version_override = std::move(v);
}

// Without TOVRAND_TEST_HOOKS this is a default-constructed Settings, so a user's changed settings
// cannot move the place that releases are fetched from.
const Settings& update_trust_settings() {
#ifdef TOVRAND_TEST_HOOKS
  return settings();
#else
  static const Settings built_in{};
  return built_in;
#endif
}

// nullopt means that no release base is set. Trailing slashes are removed first, so a base ending
// in "//" does not put empty segments into the path.
std::optional<std::string> release_manifest_url() {
  std::string base = update_trust_settings().release_base;
  if (base.empty()) return std::nullopt;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/releases/latest/manifest.json";
}

// Built from the manifest URL, so the feed and the manifest share one base and one folder. s is a
// view into *m, which must stay alive through the loop.
std::optional<std::string> latest_updater_feed_url() {
  auto m = release_manifest_url();
  if (!m) return std::nullopt;
  std::string out;
  std::string_view s = *m;
  constexpr std::string_view kFrom = "manifest.json";
  while (true) {
    auto at = s.find(kFrom);
    if (at == std::string_view::npos) break;
    out.append(s.substr(0, at));
    out += "updater.json";
    s.remove_prefix(at + kFrom.size());
  }
  out.append(s);
  return out;
}

std::optional<std::string> release_prefix_url() {
  auto m = release_manifest_url();
  if (!m) return std::nullopt;
  auto at = m->find("/releases/");
  if (at == std::string::npos) return std::nullopt;
  // 10 is the length of "/releases/", so the prefix keeps its final slash.
  return m->substr(0, at + 10);
}

Json available_update_json(const AvailableUpdate& u) {
  Json j = Json::object();
  j["version"] = u.version;
  j["can_install"] = u.can_install;
  return j;
}

// Runs a fixed row of gates: fetch, signature, parse, rollback, freshness. Nothing in the manifest
// is read before its signature holds, and no state is changed before the last gate. Any failure is
// logged and returns early, which leaves the stored floor and the current offer as they were.
Task<void> check_for_update(AppHandle app) {
  const std::string current = running_version();
  auto manifest_url = release_manifest_url();
  if (!manifest_url) {
    write_app_log("[tovrand:update] stage=fetch status=error err=updates_not_configured");
    co_return;
  }
  HttpClient client;
  auto manifest = co_await fetch_capped(client, *manifest_url, kManifestMaxBytes);
  if (!manifest) {
    app_logf("[tovrand:update] stage=fetch status=error err={}", manifest.error());
    co_return;
  }
  auto sig = co_await fetch_capped(client, *manifest_url + ".sig", kSignatureMaxBytes);
  if (!sig) {
    app_logf("[tovrand:update] stage=verify status=error err={}", sig.error());
    co_return;
  }
  if (!jsonl_valid_utf8(*sig)) {
    write_app_log("[tovrand:update] stage=verify status=error err=invalid utf-8 sequence");
    co_return;
  }
  auto pubkey = updater_public_key();
  if (!pubkey) {
    app_logf("[tovrand:update] stage=verify status=error err={}", pubkey.error());
    co_return;
  }
  auto signed_time = verify_release_signature(*manifest, *sig, *pubkey);
  if (!signed_time) {
    app_logf("[tovrand:update] stage=verify status=error err={}", signed_time.error());
    co_return;
  }
  auto advertised = parse_release_manifest_version(*manifest);
  if (!advertised) {
    app_logf("[tovrand:update] stage=parse status=error err={}", advertised.error());
    co_return;
  }
  // The stripped form is used for the rollback check, the floor and the offer alike, so they
  // compare the same spelling.
  const std::string latest = strip_version(*advertised);
  const UpdateFloor floor = read_update_floor();
  if (auto ok = check_manifest_rollback(latest, floor.verified_version, current); !ok) {
    app_logf("[tovrand:update] stage=rollback status=error err={}", ok.error());
    co_return;
  }
  std::int64_t wall_ms = app_clock().wall_ms();
  // Milliseconds become whole seconds, and a clock at or before 1970 counts as 0 instead of
  // wrapping to a huge unsigned value.
  std::uint64_t now = wall_ms > 0 ? static_cast<std::uint64_t>(wall_ms / 1000) : 0;
  auto floor_time = log_freshness_future_warning("floor", floor.verified_timestamp, now);
  auto build_time = log_freshness_future_warning("build", build_unix_time(), now);
  if (auto ok = check_manifest_freshness(*signed_time, floor_time, build_time); !ok) {
    app_logf("[tovrand:update] stage=freshness status=error err={}", ok.error());
    co_return;
  }
  // The stored time is held to now plus the slack, so one manifest signed far in the future cannot
  // raise the floor to a time that later manifests would not reach. The comparison saturates the
  // sum where it would overflow.
  std::uint64_t limit = now > UINT64_MAX - kFutureTimestampSlackSecs ? UINT64_MAX : now + kFutureTimestampSlackSecs;
  UpdateFloor stored{latest, std::min(*signed_time, limit)};
  // An unchanged floor is not written again, which spares a file write on each periodic check.
  if (!(floor == stored)) write_update_floor(stored);
  // Keeps the signed time itself, not the one held down for the floor. The cap at INT64_MAX stops
  // the cast from turning negative.
  app.st().verified_manifest_timestamp.with(
      [&](auto& v) { v = static_cast<std::int64_t>(std::min<std::uint64_t>(*signed_time, INT64_MAX)); });
  // Reached only when all the gates have passed, so a failed check does not count as a check made.
  record_update_check_time(app_clock().steady_ms());

  if (is_newer_version(latest, current)) {
    AvailableUpdate offer{latest, install_folder_writable()};
    // Compares and replaces in one call. The offer is stored even for the same version, which
    // refreshes can_install, but the event and the tray refresh follow only when the version
    // changed.
    bool same = app.st().available_update.with([&](auto& cur) {
      bool was = cur && cur->version == latest;
      cur = offer;
      return was;
    });
    if (same) co_return;
    app_logf("[tovrand:update] stage=available current={} latest={} can_install={}", current, latest, offer.can_install);
    (void)emit_event(app, "update:available", available_update_json(offer));
    refresh_tray_if_set(app);
  } else {
    // The running version has caught up, so an older offer is withdrawn; the tray is refreshed
    // only if there was one.
    bool had = app.st().available_update.with([](auto& cur) {
      bool was = cur.has_value();
      cur.reset();
      return was;
    });
    if (had) refresh_tray_if_set(app);
  }
}

Task<void> update_check_loop(AppHandle app) {
  co_await app_clock().sleep(kFirstCheckDelay);
  while (true) {
    co_await check_for_update(app);
    // The period starts when a check ends, so a slow check delays the next one and this loop never
    // overlaps its own checks.
    co_await app_clock().sleep(kCheckPeriod);
  }
}

Task<void> update_check_once_task(AppHandle app) { co_await check_for_update(app); }

namespace {

void register_update_commands(CommandTable& t) {
  t.add_sync("get_available_update", {}, [](CommandContext& ctx) -> CommandResult {
    auto offer = ctx.app.st().available_update.snapshot();
    // No offer is answered with JSON null, not with an error.
    if (!offer) return Json(nullptr);
    return available_update_json(*offer);
  });
}
const CommandRegistrar reg(register_update_commands);

}  // namespace

}  // namespace tovrand::updates
