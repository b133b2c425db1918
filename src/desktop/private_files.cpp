#include "desktop/private_files.hpp"

namespace tovrand {

namespace fs = std::filesystem;

void restrict_to_owner(const fs::path& dir) {
  std::error_code ec;
  // The folder itself may be a link the user made to a folder elsewhere: that one is tightened.
  auto top = fs::status(dir, ec);
  if (ec || !fs::is_directory(top)) return;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    auto st = it->symlink_status(e);
    if (e || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::replace, e);
    } else if ((st.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
      fs::permissions(it->path(), fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, e);
    }
  }
}

}  // namespace tovrand
