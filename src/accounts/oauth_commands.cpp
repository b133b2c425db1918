// The browser sign-in commands: each starts its flow as a task of its own and answers at
// once; the outcome reaches the page as "account:added" or "gmail:error" / "outlook:error".
#include "accounts/oauth.hpp"
#include "app/dispatch.hpp"

namespace tovrand {

namespace {

void register_oauth(CommandTable& t) {
  t.add_async("connect_gmail_account", {}, [](CommandContext c) -> Task<CommandResult> {
    // Nothing cancels a run, so no handle is kept.
    (void)spawn_task([app = c.app]() { return gmail_connect_task(app); }, "gmail_connect_task");
    co_return Json(nullptr);
  });
  t.add_async("connect_outlook_account", {}, [](CommandContext c) -> Task<CommandResult> {
    (void)spawn_task([app = c.app]() { return outlook_connect_task(app); }, "outlook_connect_task");
    co_return Json(nullptr);
  });
}

const CommandRegistrar reg(register_oauth);

}  // namespace
}  // namespace tovrand
