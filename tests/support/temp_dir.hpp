#pragma once
// A temporary folder removed with the object; tests point the app data folder at it.
#include <filesystem>
#include <string>

namespace tovrand::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Uses a fresh temporary app data folder for the life of the object.
class ScopedAppDataDir {
 public:
  ScopedAppDataDir();
  ~ScopedAppDataDir();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace tovrand::test
