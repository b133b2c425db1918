/*
 * Picks this platform's installer from a feed, downloads it, checks its signature and renames it
 * over the running executable. facility_check turns a feed entry into a FacilityUpdate, which
 * facility_download_and_install streams to a temporary folder while hashing it; replace_executable
 * runs only after the hash has matched the signature. install_target names the file to replace for
 * both the install and install_folder_writable, so the offer and the install look at the same
 * folder. The override behind that path is shared state under a mutex.
 */
#include "updates/facility.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "config/settings.hpp"

namespace tovrand::updates {

namespace {
std::mutex g_target_mu;
std::optional<std::filesystem::path> g_target_override;
}  // namespace

Result<Facility> build_facility(const std::string& pubkey, const std::string& endpoint) {
  auto u = boost::urls::parse_uri(endpoint);
  if (!u) return failf("invalid updater endpoint {}: {}", endpoint, u.error().message());
  // The scheme is compared as written, so only the lower-case spelling passes.
  if (u->scheme() != "https") return failf("updater endpoint is not https: {}", endpoint);
  return Facility{pubkey, endpoint};
}

// Reads the feed the install has already verified (no second fetch) and picks this
// platform's entry when the feed's release is newer than the running one.
Result<std::optional<FacilityUpdate>> facility_check(const UpdaterFeed& feed) {
  // An empty optional means that there is nothing newer and is not an error. The platform and
  // signature tests come after it, so a gap in the feed matters only when there is an update to
  // install.
  if (!is_newer_version(feed.version, running_version())) return std::optional<FacilityUpdate>{};
  auto it = feed.platforms.find(std::string(kPlatformKey));
  if (it == feed.platforms.end())
    return failf("the platform `{}` was not found on the response `platforms` object", kPlatformKey);
  if (!it->second.signature || it->second.signature->empty())
    return failf("the platform `{}` has no installer signature", kPlatformKey);
  return std::optional<FacilityUpdate>{FacilityUpdate{strip_version(feed.version), it->second.url,
                                                       *it->second.signature}};
}

namespace {

// An empty path means that the link could not be read; both callers test for it.
std::filesystem::path install_target() {
  {
    std::lock_guard lk(g_target_mu);
    if (g_target_override) return *g_target_override;
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

// Removes the download folder on every way out of the install, failures included. The error_code
// form keeps the destructor from throwing.
struct TempDir {
  std::filesystem::path path;
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Writes the verified file beside the target with mode 0755 and renames it over the target.
Status replace_executable(const std::filesystem::path& file, const std::filesystem::path& target) {
  if (target.empty()) return fail("cannot find the running executable");
  // The new file sits in the target's own folder because rename works only within one filesystem
  // and the temporary folder may be on another. For a target "app" the name starts with
  // ".app.update-", and mkstemp writes the final characters into tmpl.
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
      // Saved before the cleanup, whose close and unlink calls may change errno.
      int err = errno;
      cleanup();
      ::unlink(tmpl.c_str());
      return failf("cannot write the new executable: {}", std::strerror(err));
    }
  }
  // mkstemp creates the file without execute permission, so the mode is set here. The sync comes
  // before the rename so that, after a crash, the target's name does not point at contents that
  // never reached the disk.
  if (::fchmod(out, 0755) != 0 || ::fsync(out) != 0) {
    int err = errno;
    cleanup();
    ::unlink(tmpl.c_str());
    return failf("cannot finish the new executable: {}", std::strerror(err));
  }
  cleanup();
  // The switch is atomic: the name refers to the old file or the new one, never to a partial one.
  // The running process keeps the old file open, whereas writing into a running executable is
  // refused by Linux.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return failf("cannot replace {}: {}", target.string(), std::strerror(err));
  }
  return {};
}

}  // namespace

// Asks about the folder, not the executable, because creating the new file and renaming it need
// write and search permission there.
bool install_folder_writable() {
  auto target = install_target();
  if (target.empty()) return false;
  // Effective ids, as the install's own writes will be checked; a read-only mount and an
  // immutable folder refuse even root.
  return ::faccessat(AT_FDCWD, target.parent_path().c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Downloads into a private temporary folder, hashing as bytes arrive; nothing is made
// executable or moved before the signature holds.
Status facility_download_and_install(const Facility& f, const FacilityUpdate& update, const ChunkProgress& progress) {
  const auto& s = settings();
  const auto cap = static_cast<std::uint64_t>(s.update_download_max_bytes);
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovrand-update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return failf("cannot create a download folder: {}", std::strerror(errno));
  // Takes over the folder as soon as it exists, so the returns below need no cleanup of their own.
  TempDir dir{tmpl};
  auto file = dir.path / "download";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failf("cannot create the download file: {}", std::strerror(errno));

  crypto_generichash_state hs;
  // An unkeyed 64-byte BLAKE2b hash; the length here must match the one given to
  // crypto_generichash_final.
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
  // Refuses a status outside 200 to 299 before the body, so an error page is not taken for the
  // installer.
  sink.on_head = [&](const HttpHead& head) -> Status {
    if (head.status < 200 || head.status > 299) return failf("Download request failed with status: {}", head.status);
    total = head.content_length;
    return {};
  };
  sink.on_chunk = [&](std::string_view chunk) -> Status {
    // A short write counts as a failure. The hash takes the chunk only after the write, so it
    // covers the same bytes as the file. progress receives the size of this chunk, not a running
    // sum, and must hold a callable.
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
      return failf("cannot write the download: {}", std::strerror(errno));
    crypto_generichash_update(&hs, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    progress(chunk.size(), total);
    return {};
  };
  HttpClient client;
  auto r = client.send_streaming(req, sink);
  // Synced and closed before any result is looked at, so the returns below do not leak fd. A
  // download error is reported ahead of a failed sync.
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!r) return fail(r.error());
  if (!r->ok()) return failf("Download request failed with status: {}", r->status);
  if (!synced) return fail("cannot write the download");
  std::uint8_t hash[64];
  crypto_generichash_final(&hs, hash, sizeof hash);
  // The point of no return: any earlier failure, or a mismatch here, leaves the executable
  // untouched.
  auto verified = verify_prehashed(hash, update.signature, f.pubkey);
  if (!verified) return fail(verified.error());
  return replace_executable(file, install_target());
}

void set_install_target_for_tests(std::optional<std::filesystem::path> path) {
  std::lock_guard lk(g_target_mu);
  g_target_override = std::move(path);
}

}  // namespace tovrand::updates
