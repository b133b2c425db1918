#pragma once
// Where the OAuth providers offer their access-token getter to the account commands
// (`check_account`), the same way they offer their watchers: a static registrar in the
// provider, e.g. `const AccessTokenRegistrar gmail_tokens("gmail", get_valid_token);`.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand {

// An access token for the account (from the provider's cache in `AppState`, or refreshed
// with the account's refresh token); fails with the provider's message.
using AccessTokenGetter = std::function<Task<Result<std::string>>(AppHandle app, Account account)>;

struct AccessTokenRegistrar {
  AccessTokenRegistrar(std::string provider, AccessTokenGetter get);
};

std::optional<AccessTokenGetter> access_token_getter(std::string_view provider);

}  // namespace tovrand
