// The model API key lives in a credential-store entry of its own, so the page keeps it in
// memory only and never in its local storage.
#include "accounts/secrets.hpp"
#include "accounts/text.hpp"
#include "app/dispatch.hpp"

namespace tovrand {

namespace {

constexpr std::string_view kModelApiKeyUser = "model-api-key";

// A blank key deletes the entry; deleting a missing entry succeeds.
CommandResult set_model_api_key(CommandContext& c) {
  std::string key = c.args.str("apiKey");
  auto& store = c.app.sh().credentials();
  Status st = is_blank(key) ? store.remove(kAppIdentifier, kModelApiKeyUser)
                            : store.write(kAppIdentifier, kModelApiKeyUser, key);
  if (!st) return std::unexpected(CommandError(st.error()));
  return Json(nullptr);
}

CommandResult get_model_api_key(CommandContext& c) {
  auto r = c.app.sh().credentials().read(kAppIdentifier, kModelApiKeyUser);
  if (!r) return std::unexpected(CommandError(r.error()));
  return Json(r->value_or(std::string()));
}

void register_model_key_commands(CommandTable& t) {
  t.add_sync("set_model_api_key", {req("apiKey", ArgType::String)}, set_model_api_key);
  t.add_sync("get_model_api_key", {}, get_model_api_key);
}

const CommandRegistrar reg(register_model_key_commands);

}  // namespace
}  // namespace tovrand
