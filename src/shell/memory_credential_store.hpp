#pragma once
// An in-memory credential store: the headless shell's store and a test double.
#include <map>
#include <mutex>

#include "shell/shell.hpp"

namespace tovrand {

class MemoryCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override;
  Status write(std::string_view service, std::string_view user, std::string_view secret) override;
  Status remove(std::string_view service, std::string_view user) override;
  // Makes every operation fail with `message` (empty = work normally).
  void set_failure(std::string message);
  std::size_t write_count() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::string failure_;
  std::size_t writes_ = 0;
};

}  // namespace tovrand
