#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "util/random.hpp"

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

namespace {
// A folder this process just made: it must be a real folder of ours (not a link someone
// swapped in) with no access for anybody else.
Status check_own_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return failf("cannot create {}: {}", dir.string(), std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return failf("cannot use {}: it is a symbolic link", dir.string());
  if (!S_ISDIR(st.st_mode)) return failf("cannot use {}: not a folder", dir.string());
  if (st.st_uid != ::geteuid()) return failf("cannot use {}: it belongs to another user", dir.string());
  if ((st.st_mode & 0777) != 0700) return failf("cannot use {}: it is open to other users", dir.string());
  return {};
}
}  // namespace

Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) {
      // A umask that takes the owner's own bits away still leaves the folder usable and private.
      struct stat st {};
      if (::lstat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) != 0700)
        (void)::chmod(cur.c_str(), 0700);
      if (auto st = check_own_private_dir(cur); !st) return st;
      continue;
    }
    if (errno == EEXIST) continue;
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

Status create_owned_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return failf("cannot create {}: {}", dir.string(), std::strerror(errno));
  return check_own_private_dir(dir);
}

std::string os_error_text(std::string_view error) {
  auto at = error.rfind(": ");
  return std::string(at == std::string_view::npos ? error : error.substr(at + 2));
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
    if (n == 0) {
      errno = EIO;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// A new file next to `path` under a name nobody can guess: O_EXCL with O_NOFOLLOW never
// opens what stands there already, so a link planted in the folder is never written through.
// The temporary name is `<name>` + kTempInfix + kTempLetters letters of kTempAlphabet; the
// start-up sweep removes exactly the names of this form.
constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::string_view kTempAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kTempLetters = 12;

bool is_temp_name(std::string_view name) {
  if (name.size() <= kTempInfix.size() + kTempLetters) return false;  // a target name comes first
  std::string_view tail = name.substr(name.size() - kTempLetters);
  if (name.substr(name.size() - kTempLetters - kTempInfix.size(), kTempInfix.size()) != kTempInfix) return false;
  return tail.find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

int create_temp_beside(const fs::path& path, fs::path& tmp) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = path;
    tmp += std::string(kTempInfix) + random_string(kTempAlphabet, kTempLetters);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The rename is only durable once the folder's entry is on disk too. File systems that
// cannot sync a folder (EINVAL) have nothing more to give.
void sync_folder(const fs::path& path) {
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}
}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path())
    if (auto st = create_private_dirs(path.parent_path()); !st) return st;
  fs::path tmp;
  int fd = create_temp_beside(path, tmp);
  if (fd < 0) return failf("cannot write {}: {}", tmp.string(), std::strerror(errno));
  // The mode asked for at creation is cut by the umask; the state is private either way.
  (void)::fchmod(fd, 0600);
  auto give_up = [&](std::string_view what, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failf("cannot {} {}: {}", what, tmp.string(), std::strerror(e));
  };
  if (!write_all(fd, bytes)) return give_up("write", errno);
  if (::fsync(fd) != 0) return give_up("flush", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return failf("cannot write {}: {}", tmp.string(), std::strerror(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return failf("cannot replace {}: {}", path.string(), std::strerror(e));
  }
  sync_folder(path);
  return {};
}

std::size_t remove_stray_temp_files(const fs::path& dir, const std::vector<std::string>& skip) {
  std::size_t removed = 0;
  std::error_code ec;
  // Links are not followed into (the default), and a link is never removed: it is not a
  // file this program made.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    auto st = it->symlink_status(e);
    if (e) continue;
    std::string name = it->path().filename().string();
    if (fs::is_directory(st)) {
      if (it.depth() == 0 && std::find(skip.begin(), skip.end(), name) != skip.end()) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st) || !is_temp_name(name)) continue;
    if (fs::remove(it->path(), e) && !e) ++removed;
  }
  return removed;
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
  if (path.has_parent_path())
    if (auto st = create_private_dirs(path.parent_path()); !st) return st;
  std::lock_guard lk(g_append_mu);
  // O_NOFOLLOW: a link planted at the file's own name is refused, never appended through.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return failf("cannot open {}: it is a symbolic link, not a file", path.string());
    return failf("cannot open {}: {}", path.string(), std::strerror(errno));
  }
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
