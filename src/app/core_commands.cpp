// Commands whose bodies are a few lines of the dispatch layer itself.
#include "app/dispatch.hpp"

namespace tovrand {

namespace {

void register_core(CommandTable& t) {
  t.add_sync("log_debug", {req("message", ArgType::String)}, [](CommandContext&) -> CommandResult {
    return Json(nullptr);  // accepted and dropped: nothing is written anywhere
  });
  t.add_sync("take_pending_feedback_request", {}, [](CommandContext& c) -> CommandResult {
    return Json(c.app.st().feedback_request_pending.exchange(false));
  });
  t.add_sync("contacts_cancel_sync", {}, [](CommandContext& c) -> CommandResult {
    c.app.st().contacts_sync_cancel.store(true);
    return Json(nullptr);
  });
}

const CommandRegistrar reg(register_core);

}  // namespace
}  // namespace tovrand
