/*
 * Makes writes fail while an object lives. One type sets the immutable attribute on a path or,
 * failing that, takes write permission from a folder; the other lowers the process's file size
 * limit with SIGXFSZ ignored. The destructors undo this.
 */
#include "support/unwritable.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tovrand::test {

namespace fs = std::filesystem;

namespace {
bool set_immutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}
}  // namespace

Unwritable::Unwritable(fs::path path) : path_(std::move(path)) {
  if (set_immutable(path_, true)) {
    immutable_ = active_ = true;
    return;
  }
  if (::geteuid() == 0) return;  // root writes through a folder's mode
  std::error_code ec;
  // A file's own mode is left alone: without write permission on its folder, no entry can be
  // created, renamed or removed there.
  chmodded_ = fs::is_directory(fs::symlink_status(path_, ec)) ? path_ : path_.parent_path();
  old_perms_ = fs::status(chmodded_, ec).permissions();
  fs::permissions(chmodded_, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace, ec);
  active_ = !ec;
}

void Unwritable::release() {
  if (immutable_) set_immutable(path_, false);
  if (!chmodded_.empty()) {
    std::error_code ec;
    fs::permissions(chmodded_, old_perms_, fs::perm_options::replace, ec);
  }
  // Clearing the state makes a second call, such as the destructor's, do nothing.
  immutable_ = active_ = false;
  chmodded_.clear();
}

Unwritable::~Unwritable() { release(); }

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action_);
  ::getrlimit(RLIMIT_FSIZE, &old_);
  // Only the soft limit changes, so the old value can be restored without privileges.
  rlimit low = old_;
  low.rlim_cur = static_cast<rlim_t>(bytes);
  ::setrlimit(RLIMIT_FSIZE, &low);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &old_);
  ::sigaction(SIGXFSZ, &old_action_, nullptr);
}

}  // namespace tovrand::test
