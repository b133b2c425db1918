// The update install: proves the updater feed, pins every download to the offered
// release's folder, then the updater facility downloads, verifies and swaps the executable
// and the shell relaunches it.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/url.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/dispatch.hpp"
#include "app/tray_hooks.hpp"
#include "config/settings.hpp"
#include "updates/updates.hpp"
#include "util/app_log.hpp"
#include "util/jsonl.hpp"

namespace tovrand::updates {

namespace {

std::atomic<bool> g_install_running{false};
std::mutex g_target_mu;
std::optional<std::filesystem::path> g_target_override;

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

// ---- The updater facility (Linux): the new executable replaces the running one -------

struct FacilityUpdate {
  std::string version;
  std::string download_url;
  std::string signature;
};

struct Facility {
  std::string pubkey;
  std::string endpoint;
};

Result<Facility> build_facility(const std::string& pubkey, const std::string& endpoint) {
  auto u = boost::urls::parse_uri(endpoint);
  if (!u) return failf("invalid updater endpoint {}: {}", endpoint, u.error().message());
  if (u->scheme() != "https") return failf("updater endpoint is not https: {}", endpoint);
  return Facility{pubkey, endpoint};
}

// Reads the feed the install has already verified (no second fetch) and picks this
// platform's entry when the feed's release is newer than the running one.
Result<std::optional<FacilityUpdate>> facility_check(const UpdaterFeed& feed) {
  if (!is_newer_version(feed.version, running_version())) return std::optional<FacilityUpdate>{};
  auto it = feed.platforms.find(std::string(kPlatformKey));
  if (it == feed.platforms.end())
    return failf("the platform `{}` was not found on the response `platforms` object", kPlatformKey);
  if (!it->second.signature || it->second.signature->empty())
    return failf("the platform `{}` has no installer signature", kPlatformKey);
  return std::optional<FacilityUpdate>{FacilityUpdate{strip_version(feed.version), it->second.url,
                                                       *it->second.signature}};
}

std::filesystem::path install_target() {
  {
    std::lock_guard lk(g_target_mu);
    if (g_target_override) return *g_target_override;
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

struct TempDir {
  std::filesystem::path path;
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

using ChunkProgress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// Writes the verified file beside the target with mode 0755 and renames it over the target.
Status replace_executable(const std::filesystem::path& file, const std::filesystem::path& target) {
  if (target.empty()) return fail("cannot find the running executable");
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int out = ::mkstemp(tmpl.data());
  if (out < 0) return failf("cannot create a file beside {}: {}", target.string(), std::strerror(errno));
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  auto cleanup = [&] {
    if (in >= 0) ::close(in);
    ::close(out);
  };
  if (in < 0) {
    cleanup();
    ::unlink(tmpl.c_str());
    return failf("cannot read the download: {}", std::strerror(errno));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || ::write(out, buf, static_cast<std::size_t>(n)) != n) {
      int err = errno;
      cleanup();
      ::unlink(tmpl.c_str());
      return failf("cannot write the new executable: {}", std::strerror(err));
    }
  }
  if (::fchmod(out, 0755) != 0 || ::fsync(out) != 0) {
    int err = errno;
    cleanup();
    ::unlink(tmpl.c_str());
    return failf("cannot finish the new executable: {}", std::strerror(err));
  }
  cleanup();
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return failf("cannot replace {}: {}", target.string(), std::strerror(err));
  }
  return {};
}

// Downloads into a private temporary folder, hashing as bytes arrive; nothing is made
// executable or moved before the signature holds.
Status facility_download_and_install(const Facility& f, const FacilityUpdate& update, const ChunkProgress& progress) {
  const auto& s = settings();
  const auto cap = static_cast<std::uint64_t>(s.update_download_max_bytes);
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovrand-update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return failf("cannot create a download folder: {}", std::strerror(errno));
  TempDir dir{tmpl};
  auto file = dir.path / "download";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failf("cannot create the download file: {}", std::strerror(errno));

  crypto_generichash_state hs;
  crypto_generichash_init(&hs, nullptr, 0, 64);
  std::optional<std::uint64_t> total;
  HttpRequest req;
  req.url = update.download_url;
  req.headers = {{"Accept", "application/octet-stream"}};
  req.total_timeout_ms = 0;
  req.stall_timeout_ms = static_cast<long>(s.update_download_stall_ms);
  req.max_response_bytes = cap;
  req.too_large_text = [](std::uint64_t bytes, std::uint64_t c, bool announced) {
    return announced ? fmt::format("download of {} bytes announced, over the cap of {} bytes", bytes, c)
                     : fmt::format("download passed {} bytes, over the cap of {} bytes", bytes, c);
  };
  HttpStreamSink sink;
  sink.on_head = [&](const HttpHead& head) -> Status {
    if (head.status < 200 || head.status > 299) return failf("Download request failed with status: {}", head.status);
    total = head.content_length;
    return {};
  };
  sink.on_chunk = [&](std::string_view chunk) -> Status {
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
      return failf("cannot write the download: {}", std::strerror(errno));
    crypto_generichash_update(&hs, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    progress(chunk.size(), total);
    return {};
  };
  HttpClient client;
  auto r = client.send_streaming(req, sink);
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!r) return fail(r.error());
  if (!r->ok()) return failf("Download request failed with status: {}", r->status);
  if (!synced) return fail("cannot write the download");
  std::uint8_t hash[64];
  crypto_generichash_final(&hs, hash, sizeof hash);
  auto verified = verify_prehashed(hash, update.signature, f.pubkey);
  if (!verified) return fail(verified.error());
  return replace_executable(file, install_target());
}

// Not a coroutine: the closures live in the blocking task, never in a coroutine frame.
Task<Status> download_and_install(AppHandle app, Facility fac, FacilityUpdate chosen) {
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

struct InstallRunning {
  ~InstallRunning() { g_install_running = false; }
};

Task<Status> install_steps(AppHandle app) {
  auto feed_url = latest_updater_feed_url();
  if (!feed_url) co_return fail("updates_not_configured");
  std::optional<std::string> version;
  std::optional<std::int64_t> manifest_time;
  // Lock order: the offer, then the verified time.
  app.st().available_update.with([&](auto& offer) {
    if (offer) version = offer->version;
    app.st().verified_manifest_timestamp.with([&](auto& t) { manifest_time = t; });
  });
  if (!version) co_return fail("no_update_available");
  auto prefix = release_prefix_url();
  if (!prefix) co_return stage_fail("install_feed_verify", "no pinned release prefix available");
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
  auto t_feed = verify_release_signature(*feed_bytes, *sig, *pubkey);
  if (!t_feed) co_return stage_fail("install_feed_verify", t_feed.error());
  auto feed = parse_updater_feed(*feed_bytes);
  if (!feed) co_return stage_fail("install_feed_verify", "updater.json parse failed: " + feed.error());
  std::vector<std::string> urls;
  for (auto& [key, target] : feed->platforms) urls.push_back(target.url);
  if (auto ok = check_feed_tampering(feed->version, *version, urls, pinned); !ok)
    co_return stage_fail("install_feed_verify", ok.error());
  if (manifest_time) {
    auto m = static_cast<std::uint64_t>(std::max<std::int64_t>(*manifest_time, 0));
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
  if (!*update) co_return fail("no_update_available");
  const FacilityUpdate chosen = **update;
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

void set_install_target_for_tests(std::optional<std::filesystem::path> path) {
  std::lock_guard lk(g_target_mu);
  g_target_override = std::move(path);
}

Status check_feed_tampering(std::string_view feed_version, std::string_view offer_version,
                            const std::vector<std::string>& urls, std::string_view pinned_prefix) {
  auto strip_v = [](std::string_view s) {
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    return s;
  };
  auto fv = strip_v(feed_version), ov = strip_v(offer_version);
  if (fv != ov)
    return failf("updater.json tampering: version {} does not match signed manifest version {}", fv, ov);
  auto prefix = normalized_url(pinned_prefix);
  if (!prefix) return failf("updater.json tampering: pinned prefix {} failed to parse: {}", pinned_prefix, prefix.error());
  for (const auto& url : urls) {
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
    set_update_tasks(UpdateTasks{update_check_once_task, tray_install_task, update_check_loop});
  }
};
const TaskRegistration tasks;

}  // namespace

}  // namespace tovrand::updates
