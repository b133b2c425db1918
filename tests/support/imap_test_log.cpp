/*
 * Starts the app log afresh in a temporary folder and rereads the whole file on each query, so a
 * stage filter sees what has been logged up to that call.
 */
#include "support/imap_test_log.hpp"

#include <sstream>

#include "util/app_log.hpp"

namespace tovrand::test {

AppLogCapture::AppLogCapture() {
  reset_app_log_for_tests();
  init_app_log_at(dir_.path());
}

AppLogCapture::~AppLogCapture() { reset_app_log_for_tests(); }

std::string AppLogCapture::text() const { return read_text(dir_.path() / "logs" / "tovrand.log"); }

std::vector<std::string> AppLogCapture::stage(const std::string& name) const {
  std::vector<std::string> out;
  std::istringstream in(text());
  std::string line;
  // The closing space stops a name from matching a longer one: "stage=fetch " is not found in
  // "stage=fetch_body ".
  const std::string key = "stage=" + name + " ";
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    std::string rest = sp == std::string::npos ? line : line.substr(sp + 1);
    if (rest.find(key) != std::string::npos) out.push_back(rest);
  }
  return out;
}

}  // namespace tovrand::test
