// The browser sign-in commands: each starts its flow as a task of its own and answers at
// once; the outcome reaches the page as "account:added" or "gmail:error" / "outlook:error".
#include "accounts/oauth.hpp"
#include "app/dispatch.hpp"
#include "config/settings.hpp"

namespace tovrand {

namespace {

// Without a client of its own an installation cannot sign in at all: the provider would
// refuse the empty client after the user signed in, or the flow would wait for a redirect
// that never comes. Refused at once, naming the setting to fill in.
Status oauth_client_configured(OAuthProvider p) {
  const Settings& s = settings();
  if (p == OAuthProvider::Google) {
    if (s.google_client_id.empty()) return fail("Google sign-in is not configured: set googleClientId in config.json");
    if (s.google_client_secret.empty())
      return fail("Google sign-in is not configured: set googleClientSecret in config.json");
    return {};
  }
  if (s.ms_client_id.empty()) return fail("Microsoft sign-in is not configured: set msClientId in config.json");
  return {};
}

void register_oauth(CommandTable& t) {
  t.add_async("connect_gmail_account", {}, [](CommandContext c) -> Task<CommandResult> {
    if (auto st = oauth_client_configured(OAuthProvider::Google); !st)
      co_return std::unexpected(CommandError(st.error()));
    // Nothing cancels a run, so no handle is kept.
    (void)spawn_task([app = c.app]() { return gmail_connect_task(app); }, "gmail_connect_task");
    co_return Json(nullptr);
  });
  t.add_async("connect_outlook_account", {}, [](CommandContext c) -> Task<CommandResult> {
    if (auto st = oauth_client_configured(OAuthProvider::Microsoft); !st)
      co_return std::unexpected(CommandError(st.error()));
    (void)spawn_task([app = c.app]() { return outlook_connect_task(app); }, "outlook_connect_task");
    co_return Json(nullptr);
  });
}

const CommandRegistrar reg(register_oauth);

}  // namespace
}  // namespace tovrand
