// The credential store of this platform. Until the Secret Service store is wired in,
// secrets live in memory for the life of the process.
#include <memory>

#include "shell/memory_credential_store.hpp"

namespace tovrand {

std::unique_ptr<CredentialStore> make_system_credential_store() { return std::make_unique<MemoryCredentialStore>(); }

}  // namespace tovrand
