/*
 * Makes and removes temporary folders, points the app data override at one while an object lives,
 * and reads and writes whole files.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/files.hpp"

namespace tovrand::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovrand-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the template must be a writable string.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedAppDataDir::ScopedAppDataDir() { set_app_data_dir_override(dir_.path()); }
// This body runs before dir_ is destroyed, so the override ends before the folder goes.
ScopedAppDataDir::~ScopedAppDataDir() { set_app_data_dir_override(std::nullopt); }

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace tovrand::test
