#pragma once
// A credential store for account tests whose failures can be scripted per operation and
// entry, and which records every operation in order.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tovrand::test {

class ScriptedCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override;
  Status write(std::string_view service, std::string_view user, std::string_view secret) override;
  Status remove(std::string_view service, std::string_view user) override;

  // Makes `op` ("read", "write", "remove") on entry `user` fail with `message`.
  void fail(std::string op, std::string user, std::string message);
  void put(std::string user, std::string secret);  // service: the app identifier
  std::optional<std::string> get(const std::string& user) const;
  // "read:user", "write:user", "remove:user", in call order.
  std::vector<std::string> ops() const;
  std::size_t count(const std::string& op) const;
  void clear_ops();
  // Writes take between none and this long, varying from call to call, so that they can
  // overtake each other.
  void set_write_delay(std::chrono::microseconds d);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;  // user -> secret (service checked)
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::vector<std::string> ops_;
  std::chrono::microseconds write_delay_{0};
};

}  // namespace tovrand::test
