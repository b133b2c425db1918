#pragma once
// The data folder holds mail, account records and the web view's storage: only its owner
// may read it. New files get that from the process's umask; this tightens what an older
// build (or a copied folder) left open.
#include <filesystem>

namespace tovrand {

// Folders under `dir` (and `dir` itself) become 0700, files lose every group and other
// permission. Symbolic links inside are left alone and not followed; errors are ignored.
void restrict_to_owner(const std::filesystem::path& dir);

}  // namespace tovrand
