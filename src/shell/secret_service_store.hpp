#pragma once
// The credential store of the Linux desktop: the Secret Service (gnome-keyring, KWallet)
// through libsecret. One item per (service, user) pair, in the default collection.
#include <mutex>

#include "shell/shell.hpp"

namespace tovrand {

class SecretServiceStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override;
  Status write(std::string_view service, std::string_view user, std::string_view secret) override;
  Status remove(std::string_view service, std::string_view user) override;

 private:
  // libsecret's synchronous calls share one service proxy; one call at a time keeps them
  // from interleaving their private main loops.
  std::mutex mu_;
};

}  // namespace tovrand
