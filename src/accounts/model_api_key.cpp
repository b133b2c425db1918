// The model API key lives in a credential-store entry of its own, so the page keeps it in
// memory only and never in its local storage.
#include "accounts/secrets.hpp"
#include "accounts/text.hpp"
#include "app/dispatch.hpp"

namespace tovrand {

namespace {

constexpr std::string_view kModelApiKeyUser = "model-api-key";

Task<CommandResult> set_model_api_key(CommandContext c) {
  std::string key = c.args.str("apiKey");
  CredentialStore* store = &c.app.sh().credentials();
  Status st = co_await run_blocking([store, key = std::move(key)]() -> Status {
    if (is_blank(key)) return store->remove(kAppIdentifier, kModelApiKeyUser);
    return store->write(kAppIdentifier, kModelApiKeyUser, key);
  });
  if (!st) co_return std::unexpected(CommandError(st.error()));
  co_return Json(nullptr);
}

Task<CommandResult> get_model_api_key(CommandContext c) {
  CredentialStore* store = &c.app.sh().credentials();
  auto r = co_await run_blocking([store] { return store->read(kAppIdentifier, kModelApiKeyUser); });
  if (!r) co_return std::unexpected(CommandError(r.error()));
  co_return Json(r->value_or(std::string()));
}

void register_model_key_commands(CommandTable& t) {
  t.add_async("set_model_api_key", {req("apiKey", ArgType::String)}, set_model_api_key);
  t.add_async("get_model_api_key", {}, get_model_api_key);
}

const CommandRegistrar reg(register_model_key_commands);

}  // namespace
}  // namespace tovrand
