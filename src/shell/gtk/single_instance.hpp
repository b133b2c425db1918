#pragma once
// One running copy per user and data folder. The copy that holds an advisory lock on the
// data folder is the running one; it listens on a Unix socket in the user's runtime folder.
// A later launch that finds the lock taken asks the running copy to show its window and
// ends without writing anything to the data folder.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "util/result.hpp"

namespace tovrand {

// The lock on a data folder, held until the process ends (or this value is destroyed).
class DataFolderLock {
 public:
  DataFolderLock() = default;
  explicit DataFolderLock(int fd) : fd_(fd) {}
  DataFolderLock(DataFolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DataFolderLock& operator=(DataFolderLock&& o) noexcept;
  ~DataFolderLock();

 private:
  int fd_ = -1;
};

// Takes the lock on "instance.lock" in `data_dir` (creating the folder, 0700, when it does
// not exist yet). Empty when another process holds it; an error when the lock cannot be
// taken at all (for example a read-only folder).
Result<std::optional<DataFolderLock>> lock_data_folder(const std::filesystem::path& data_dir);

// Where the running copy for `data_dir` listens: "$XDG_RUNTIME_DIR/com.brontavale.tovrand/
// <hash of the folder>.sock", or "instance.sock" in the data folder without a runtime folder.
std::filesystem::path handover_socket_path(const std::filesystem::path& data_dir);

// Asks the running copy to show its window; waits up to `timeout` for it to answer (it may
// still be starting). Fails when no copy answers.
Status hand_over_to_running_copy(const std::filesystem::path& socket_path, std::chrono::milliseconds timeout);

// The running copy's side: listens on `socket_path` (replacing a socket a crashed copy left)
// and runs `on_show` on the main loop for each "show" request from a process of this user.
Status serve_handover(const std::filesystem::path& socket_path, std::function<void()> on_show);

}  // namespace tovrand
