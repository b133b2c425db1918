/*
 * Tries the cache, runtime and temporary folders in that order and returns the folder, not the
 * file path, of the first successful write. Empty places are skipped, as are relative cache and
 * runtime paths.
 */
#include "shell/tray_icon_file.hpp"

#include <fmt/format.h>

#include "config/app_context.hpp"
#include "util/files.hpp"

namespace tovrand {

namespace fs = std::filesystem;

Result<fs::path> write_tray_icon_file(const TrayIconPlaces& places, const std::string& file_name, std::string_view png) {
  std::string first_error;
  auto attempt = [&](const fs::path& dir, bool shared) -> bool {
    // For a shared place the folder check comes first, and its failure prevents the write.
    Status st = shared ? create_owned_private_dir(dir) : Status{};
    if (st) st = write_file_atomic(dir / file_name, png);
    if (st) return true;
    // Later errors do not replace the first: if cache and runtime both fail, the caller sees the
    // cache's error.
    if (first_error.empty()) first_error = st.error();
    return false;
  };
  if (!places.cache_dir.empty() && places.cache_dir.is_absolute()) {
    fs::path dir = places.cache_dir / config::kAppIdentifier / "tray";
    if (attempt(dir, false)) return dir;
  }
  if (!places.runtime_dir.empty() && places.runtime_dir.is_absolute()) {
    fs::path dir = places.runtime_dir / (std::string(config::kAppIdentifier) + "-tray");
    if (attempt(dir, true)) return dir;
  }
  if (!places.tmp_dir.empty()) {
    fs::path dir = places.tmp_dir / fmt::format("{}-tray-{}", config::kAppIdentifier, places.uid);
    if (attempt(dir, true)) return dir;
  }
  if (first_error.empty()) first_error = "no folder for the tray icon";
  return fail(first_error);
}

}  // namespace tovrand
