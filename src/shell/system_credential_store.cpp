// The credential store of this platform: the Secret Service.
#include <memory>

#include "shell/secret_service_store.hpp"

namespace tovrand {

std::unique_ptr<CredentialStore> make_system_credential_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace tovrand
