#pragma once
// Writes made to fail the way a user meets it: a file or folder nobody may change, or a
// process whose files may not grow.
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>

namespace tovrand::test {

// For the life of the object `path` refuses every change: the immutable attribute where
// the file system and our rights allow it (it holds for root too), else, for a process that
// is not root, a folder without write permission (the file's folder, for a file). `active()`
// is false when neither could be set; a test then skips.
class Unwritable {
 public:
  explicit Unwritable(std::filesystem::path path);
  ~Unwritable();
  Unwritable(const Unwritable&) = delete;
  bool active() const { return active_; }
  // True when only `path` itself refuses changes (the immutable attribute), not its whole
  // folder: for tests where other files of the folder must still be written.
  bool only_this_path() const { return immutable_; }
  // Gives the path back its rights before the object ends.
  void release();

 private:
  std::filesystem::path path_;
  std::filesystem::path chmodded_;
  bool immutable_ = false;
  bool active_ = false;
  std::filesystem::perms old_perms_{};
};

// For the life of the object no file of this process may grow past `bytes`: writes beyond
// fail with EFBIG (SIGXFSZ is ignored meanwhile, so the process is not killed).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  struct sigaction old_action_ {};
};

}  // namespace tovrand::test
