// The update install: proves the updater feed, pins every download to the offered
// release's folder, then the updater facility downloads, verifies and swaps the executable
// and the shell relaunches it.
#include <atomic>
#include <boost/url.hpp>
#include <mutex>

#include "app/dispatch.hpp"
#include "app/tray_hooks.hpp"
#include "config/settings.hpp"
#include "updates/facility.hpp"
#include "updates/updates.hpp"
#include "util/app_log.hpp"
#include "util/jsonl.hpp"

namespace tovrand::updates {

namespace {

// True while an install runs: set by the exchange in install_verified_update, cleared by
// InstallRunning's destructor.
std::atomic<bool> g_install_running{false};

Status stage_fail(std::string_view stage, std::string text) {
  app_logf("[tovrand:update] stage={} status=error err={}", stage, text);
  return fail(std::move(text));
}

// The URL standard's serialisation of an absolute URL: lower-case scheme and host,
// unreserved characters decoded (so "%2e%2e" is a dot segment), dot segments resolved and
// the scheme's default port dropped.
Result<std::string> normalized_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(parsed.error().message());
  boost::urls::url u(*parsed);
  u.normalize();
  if ((u.scheme() == "https" && u.port() == "443") || (u.scheme() == "http" && u.port() == "80")) u.remove_port();
  if (u.has_authority() && u.encoded_path().empty()) u.set_path("/");
  return std::string(u.buffer());
}

// Not a coroutine: the closures live in the blocking task, never in a coroutine frame.
Task<Status> download_and_install(AppHandle app, Facility fac, FacilityUpdate chosen) {
  // Shared, so that copies of the progress closure add to one running total, which stays alive as
  // long as one of them does.
  auto downloaded = std::make_shared<std::uint64_t>(0);
  ChunkProgress progress = [app, downloaded](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    *downloaded += chunk;
    Json p = Json::object();
    p["downloaded"] = *downloaded;
    p["total"] = total ? Json(*total) : Json(nullptr);
    (void)emit_event(app, "update:progress", p);
  };
  return run_blocking([fac = std::move(fac), chosen = std::move(chosen), progress = std::move(progress)] {
    return facility_download_and_install(fac, chosen, progress);
  });
}

// Clears the flag on each way out of the owning scope: success, early co_return or exception.
struct InstallRunning {
  ~InstallRunning() { g_install_running = false; }
};

// The order carries the proof: take the offer, check the feed's signature, tie its version and
// addresses to the offer, compare ages, and only then let the facility choose and download.
Task<Status> install_steps(AppHandle app) {
  auto feed_url = latest_updater_feed_url();
  if (!feed_url) co_return fail("updates_not_configured");
  std::optional<std::string> version;
  std::optional<std::int64_t> manifest_time;
  // Lock order: the offer, then the verified time.
  app.st().available_update.with([&](auto& offer) {
    // Both values are copied under the nested locks so that they belong together, and the locks
    // are gone before the first co_await.
    if (offer) version = offer->version;
    app.st().verified_manifest_timestamp.with([&](auto& t) { manifest_time = t; });
  });
  if (!version) co_return fail("no_update_available");
  auto prefix = release_prefix_url();
  if (!prefix) co_return stage_fail("install_feed_verify", "no pinned release prefix available");
  // The closing slash matters: for version 1.2.3 the prefix ends in "v1.2.3/", which an address
  // under "v1.2.30/" does not start with.
  const std::string pinned = fmt::format("{}v{}/", *prefix, *version);

  HttpClient client;
  auto feed_bytes = co_await fetch_capped(client, *feed_url, kManifestMaxBytes);
  if (!feed_bytes) co_return stage_fail("install_feed_fetch", feed_bytes.error());
  auto sig = co_await fetch_capped(client, *feed_url + ".sig", kSignatureMaxBytes);
  if (!sig) co_return stage_fail("install_feed_verify", sig.error());
  if (!jsonl_valid_utf8(*sig))
    co_return stage_fail("install_feed_verify", "updater.json.sig is not valid utf8: invalid utf-8 sequence");
  auto pubkey = updater_public_key();
  if (!pubkey) co_return stage_fail("install_feed_verify", pubkey.error());
  // Runs over the raw bytes before they are parsed, and yields the signing time from the trusted
  // comment for the age check below.
  auto t_feed = verify_release_signature(*feed_bytes, *sig, *pubkey);
  if (!t_feed) co_return stage_fail("install_feed_verify", t_feed.error());
  auto feed = parse_updater_feed(*feed_bytes);
  if (!feed) co_return stage_fail("install_feed_verify", "updater.json parse failed: " + feed.error());
  std::vector<std::string> urls;
  // Addresses of all platforms are collected, so one foreign address refuses the feed even if this
  // machine would not use it.
  for (auto& [key, target] : feed->platforms) urls.push_back(target.url);
  if (auto ok = check_feed_tampering(feed->version, *version, urls, pinned); !ok)
    co_return stage_fail("install_feed_verify", ok.error());
  if (manifest_time) {
    // A negative time becomes 0; cast as it is, -1 would turn into the largest 64-bit number and
    // make feeds look stale.
    auto m = static_cast<std::uint64_t>(std::max<std::int64_t>(*manifest_time, 0));
    // The feed may be older than the manifest by up to the slack. With the feed signed at 900 and
    // the manifest at 1000, the test passes if the slack is at least 100. The sum is clamped so
    // that it cannot wrap to a small number.
    std::uint64_t reach = *t_feed > UINT64_MAX - kFeedStalenessSlackSecs ? UINT64_MAX : *t_feed + kFeedStalenessSlackSecs;
    if (reach < m)
      co_return stage_fail("install_feed_verify", fmt::format("updater.json stale: signed {}, manifest {} (beyond {}s slack)",
                                                              *t_feed, m, kFeedStalenessSlackSecs));
  }
  if (auto u = boost::urls::parse_uri(*feed_url); !u) co_return failf("bad updater endpoint: {}", u.error().message());
  auto facility = build_facility(*pubkey, *feed_url);
  if (!facility) co_return fail(facility.error());
  auto update = facility_check(*feed);
  if (!update) co_return stage_fail("install_check", update.error());
  // Two layers: the outer one says the check failed, an empty inner one that there is nothing to
  // install.
  if (!*update) co_return fail("no_update_available");
  const FacilityUpdate chosen = **update;
  // The facility's own choice is tested again, because its version and address are what the
  // download uses.
  if (auto ok = check_feed_tampering(chosen.version, *version, {chosen.download_url}, pinned); !ok)
    co_return stage_fail("install_verify", ok.error());
  app_logf("[tovrand:update] stage=install begin version={}", chosen.version);

  auto installed = co_await download_and_install(app, *facility, chosen);
  if (!installed) co_return stage_fail("install", installed.error());
  write_app_log("[tovrand:update] stage=install status=complete relaunching");
  app.sh().restart();
  co_return Status{};
}

}  // namespace

Status check_feed_tampering(std::string_view feed_version, std::string_view offer_version,
                            const std::vector<std::string>& urls, std::string_view pinned_prefix) {
  auto strip_v = [](std::string_view s) {
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    return s;
  };
  auto fv = strip_v(feed_version), ov = strip_v(offer_version);
  // Compared as text after the leading v's are gone: "v1.2.0" equals "1.2.0", but "1.2" does not.
  if (fv != ov)
    return failf("updater.json tampering: version {} does not match signed manifest version {}", fv, ov);
  auto prefix = normalized_url(pinned_prefix);
  if (!prefix) return failf("updater.json tampering: pinned prefix {} failed to parse: {}", pinned_prefix, prefix.error());
  for (const auto& url : urls) {
    // Normalising both sides first makes ".../v2/../v1/x" compare as ".../v1/x", so dot segments
    // cannot pass for the pinned folder.
    auto n = normalized_url(url);
    if (!n) return failf("updater.json tampering: url {} failed to parse: {}", url, n.error());
    if (!n->starts_with(*prefix))
      return failf("updater.json tampering: url {} is not under the pinned prefix {}", url, pinned_prefix);
  }
  return {};
}

Task<Status> install_verified_update(AppHandle app) {
  // One install at a time: two runs would race to replace the same executable.
  if (g_install_running.exchange(true)) co_return fail("update_in_progress");
  // Made only after the exchange found the flag clear; a refused second call must not reset the
  // flag of the running one.
  InstallRunning guard;
  co_return co_await install_steps(app);
}

Task<void> tray_install_task(AppHandle app) {
  auto r = co_await install_verified_update(app);
  if (!r) app_logf("[tovrand:update] stage=tray_install status=error err={}", r.error());
}

namespace {

Task<CommandResult> install_update_command(CommandContext ctx) {
  auto r = co_await install_verified_update(ctx.app);
  if (!r) co_return std::unexpected(CommandError(r.error()));
  co_return Json(nullptr);
}

void register_install_commands(CommandTable& t) {
  t.add_async("install_update", {}, install_update_command);
  t.add_sync("open_update_download_page", {}, [](CommandContext& ctx) -> CommandResult {
    auto opened = ctx.app.sh().open_url(settings().download_page_url);
    if (!opened) return std::unexpected(CommandError(opened.error()));
    return Json(nullptr);
  });
}
const CommandRegistrar reg(register_install_commands);

struct TaskRegistration {
  TaskRegistration() {
    // Done from a static object's constructor, so these tasks are handed over without a call from
    // elsewhere.
    set_update_tasks(UpdateTasks{update_check_once_task, tray_install_task, update_check_loop});
  }
};
const TaskRegistration tasks;

}  // namespace

}  // namespace tovrand::updates
