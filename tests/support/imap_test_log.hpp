#pragma once
// Routes the app log into a temporary folder while an IMAP test looks at its lines.
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tovrand::test {

class AppLogCapture {
 public:
  AppLogCapture();
  ~AppLogCapture();
  std::string text() const;
  // The lines of one stage ("stage=<name> "), without their time stamps.
  std::vector<std::string> stage(const std::string& name) const;

 private:
  TempDir dir_;
};

}  // namespace tovrand::test
