#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tovrand {

namespace fs = std::filesystem;

namespace {
std::mutex g_override_mu;
std::optional<fs::path> g_override;
constexpr const char* kAppIdentifier = "com.brontavale.tovrand";
}  // namespace

void set_app_data_dir_override(std::optional<fs::path> dir) {
  std::lock_guard lk(g_override_mu);
  g_override = std::move(dir);
}

Result<fs::path> app_data_dir() {
  {
    std::lock_guard lk(g_override_mu);
    if (g_override) return *g_override;
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local" / "share" / kAppIdentifier;
  return fail("no app data dir");
}

Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0 || errno == EEXIST) continue;
    int e = errno;
    // A component we may not create can still exist (a parent we cannot write).
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return failf("cannot create {}: {}", cur.string(), std::strerror(e));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failf("cannot create {}: not a folder", dir.string());
  return {};
}

namespace {
// Writes all of `bytes` to the descriptor; errno is set when it fails.
bool write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  // A folder that cannot be made shows up as the open's own error just below.
  if (path.has_parent_path()) (void)create_private_dirs(path.parent_path());
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failf("cannot write {}: {}", tmp.string(), std::strerror(errno));
  // A temporary file left by an older run keeps its mode through O_CREAT; the state is private.
  (void)::fchmod(fd, 0600);
  if (!write_all(fd, bytes)) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return failf("cannot write {}: {}", tmp.string(), std::strerror(e));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return failf("cannot flush {}: {}", tmp.string(), std::strerror(e));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return failf("cannot replace {}: {}", path.string(), std::strerror(e));
  }
  return {};
}

Result<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("cannot read {}: {}", path.string(), std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return failf("cannot read {}", path.string());
  return std::move(ss).str();
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return failf("cannot read {}: {}", path.string(), ec.message());
    return std::optional<std::string>{};
  }
  auto r = read_whole_file(path);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::string>{std::move(*r)};
}

namespace {

// Line files are appended to from several threads of one process; the check of the last byte
// and the write after it must not interleave with another append.
std::mutex g_append_mu;

// Appends whole lines: when the file does not end with LF (a crash or a full disk tore its
// last line), a LF goes first, so the new lines never glue onto the torn one; when the write
// falls short, the file is cut back to where it stood, so no partial line stays behind.
Status append_lines(const fs::path& path, std::string_view bytes, bool durable) {
  if (path.has_parent_path()) (void)create_private_dirs(path.parent_path());
  std::lock_guard lk(g_append_mu);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return failf("cannot open {}: {}", path.string(), std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return failf("cannot append to {}: {}", path.string(), std::strerror(e));
  }
  std::string fresh;
  std::string_view out = bytes;
  if (st.st_size > 0) {
    char last = 0;
    ssize_t r;
    do {
      r = ::pread(fd, &last, 1, st.st_size - 1);
    } while (r < 0 && errno == EINTR);
    if (r == 1 && last != '\n') {
      fresh.reserve(bytes.size() + 1);
      fresh.push_back('\n');
      fresh.append(bytes);
      out = fresh;
    }
  }
  if (!write_all(fd, out) || (durable && ::fsync(fd) != 0)) {
    int e = errno == 0 ? EIO : errno;
    (void)!::ftruncate(fd, st.st_size);
    ::close(fd);
    return failf("cannot append to {}: {}", path.string(), std::strerror(e));
  }
  ::close(fd);
  return {};
}

}  // namespace

Status append_to_file(const fs::path& path, std::string_view bytes) { return append_lines(path, bytes, false); }

Status append_to_file_durably(const fs::path& path, std::string_view bytes) { return append_lines(path, bytes, true); }

Result<fs::path> move_aside_corrupt(const fs::path& path, std::int64_t now_ms) {
  fs::path aside = path;
  aside += ".corrupt-" + std::to_string(now_ms);
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return failf("cannot move {} aside: {}", path.string(), ec.message());
  return aside;
}

}  // namespace tovrand
