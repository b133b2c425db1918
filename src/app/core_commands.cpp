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
}

const CommandRegistrar reg(register_core);

}  // namespace
}  // namespace tovrand
