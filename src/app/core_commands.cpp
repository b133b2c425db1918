// Commands whose bodies are a few lines of the dispatch layer itself.
#include "app/dispatch.hpp"

namespace tovrand {

// Takes the cancellation tokens of every attempt of `kind` out of the registry.
Result<std::vector<std::shared_ptr<CancelToken>>> take_unsubscribe_attempt_tokens(AppState& st, UnsubscribeKind kind) {
  return st.unsubscribe_attempts.with([&](auto& m) {
    std::vector<std::shared_ptr<CancelToken>> out;
    for (auto it = m.begin(); it != m.end();) {
      if (it->second.second == kind) {
        out.push_back(it->second.first);
        it = m.erase(it);
      } else {
        ++it;
      }
    }
    return Result<std::vector<std::shared_ptr<CancelToken>>>(std::move(out));
  });
}

void cancel_unsubscribe_tokens(const std::vector<std::shared_ptr<CancelToken>>& tokens) {
  for (auto& t : tokens) t->cancel();
}

namespace {

void register_core(CommandTable& t) {
  t.add_sync("log_debug", {req("message", ArgType::String)}, [](CommandContext&) -> CommandResult {
    return Json(nullptr);  // accepted and dropped: nothing is written anywhere
  });
  t.add_sync("take_pending_feedback_request", {}, [](CommandContext& c) -> CommandResult {
    return Json(c.app.st().feedback_request_pending.exchange(false));
  });
  t.add_sync("cancel_automatic_unsubscribes", {}, [](CommandContext& c) -> CommandResult {
    auto tokens = take_unsubscribe_attempt_tokens(c.app.st(), UnsubscribeKind::Automatic);
    if (!tokens) return std::unexpected(CommandError(tokens.error()));
    cancel_unsubscribe_tokens(*tokens);
    return Json(nullptr);
  });
}

const CommandRegistrar reg(register_core);

}  // namespace
}  // namespace tovrand
