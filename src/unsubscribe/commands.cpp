// The unsubscribe commands of the page.
#include "app/dispatch.hpp"
#include "unsubscribe/attempts.hpp"
#include "unsubscribe/auto_unsubscribe.hpp"
#include "unsubscribe/subscription.hpp"

namespace tovrand {

namespace {

using namespace unsub;

// Shared body of both cancel commands; `kind` selects whose tokens are taken. If taking them
// fails, the error goes back to the page and no token is cancelled here. Success carries no data,
// so the answer is JSON null.
CommandResult cancel_kind(CommandContext& c, UnsubscribeAttemptKind kind) {
  auto tokens = take_unsubscribe_attempt_tokens(c.app, kind);
  if (!tokens) return std::unexpected(CommandError(tokens.error()));
  cancel_unsubscribe_tokens(*tokens);
  return Json(nullptr);
}

// Takes the context by value so that it lives in the coroutine frame: `g` refers into it and must
// stay valid until the arguments have been read. The three parsers run first, so a bad failure
// mode, post action or model config ends the command before any unsubscribe work starts.
Task<CommandResult> auto_unsubscribe_command(CommandContext c) {
  const Args& g = c.args;
  auto on_failure = parse_on_failure(g.opt_str("onFailure"));
  if (!on_failure) co_return std::unexpected(CommandError(on_failure.error()));
  auto post = parse_post_action(g.opt_str("postAction"), g.opt_str("postActionFolder"));
  if (!post) co_return std::unexpected(CommandError(post.error()));
  auto config = read_model_config_input(g.rec("modelConfig"));
  if (!config) co_return std::unexpected(CommandError(config.error()));
  AutoUnsubscribeArgs a;
  a.account_id = g.str("accountId");
  a.seq = g.u32("seq");
  a.uid = g.opt_u32("uid");
  a.uid_validity = g.opt_u32("uidValidity");
  a.message_id = g.opt_str("messageId");
  a.thread_id = g.opt_str("threadId");
  a.from = g.str("from");
  a.subject = g.str("subject");
  a.unsubscribe_links = g.list("unsubscribeLinks");
  a.one_click_url = g.opt_str("oneClickUnsubscribeUrl");
  a.mark_as_read = g.boolean("markAsRead");
  a.to = g.opt_str("to");
  a.cc = g.opt_str("cc");
  // A missing flag counts as false, so the thread is included only when the page asks for it.
  a.apply_to_thread = g.opt_bool("applyToThread").value_or(false);
  a.model_config = std::move(*config);
  a.on_failure = *on_failure;
  a.post_action = std::move(*post);
  auto running = unsub::auto_unsubscribe(c.app, std::move(a));
  auto r = co_await std::move(running);
  // A failed run becomes a command error; only a successful one is serialized for the page.
  if (!r) co_return std::unexpected(CommandError(r.error()));
  co_return serialize_auto_unsubscribe_result(*r);
}

// Same pattern as auto_unsubscribe_command, but the model config is the only argument that can be
// refused here before the run starts.
Task<CommandResult> unsubscribe_subscription_command(CommandContext c) {
  const Args& g = c.args;
  auto config = read_model_config_input(g.rec("modelConfig"));
  if (!config) co_return std::unexpected(CommandError(config.error()));
  SubscriptionUnsubscribeArgs a;
  a.sender_email = g.str("senderEmail");
  a.sample_from = g.str("sampleFrom");
  a.sample_subject = g.str("sampleSubject");
  a.unsubscribe_links = g.list("unsubscribeLinks");
  // A missing list becomes an empty one, so the run gets the same input whether the page omits the
  // key or sends [].
  a.skip_trash_account_ids = g.opt_list("skipTrashAccountIds").value_or(std::vector<std::string>{});
  a.model_config = std::move(*config);
  auto running = unsub::unsubscribe_subscription(c.app, std::move(a));
  auto r = co_await std::move(running);
  if (!r) co_return std::unexpected(CommandError(r.error()));
  co_return serialize_subscription_unsubscribe_result(*r);
}

// Keys and types declared here must match what the handlers read: "uid" is optional here and read
// with opt_u32, "seq" is required and read with u32. Change both sides together.
void register_unsubscribe(CommandTable& t) {
  t.add_sync("cancel_automatic_unsubscribes", {},
             [](CommandContext& c) { return cancel_kind(c, UnsubscribeAttemptKind::Automatic); });
  t.add_sync("cancel_unsubscribe_subscription", {},
             [](CommandContext& c) { return cancel_kind(c, UnsubscribeAttemptKind::Subscription); });
  // "onFailure" and "postAction" are declared as plain strings; their accepted values are decided
  // by the parsers in the handler.
  t.add_async("auto_unsubscribe",
              {req("accountId", ArgType::String), req("seq", ArgType::U32), opt("uid", ArgType::U32),
               opt("uidValidity", ArgType::U32), opt("messageId", ArgType::String), opt("threadId", ArgType::String),
               req("from", ArgType::String), req("subject", ArgType::String),
               req("unsubscribeLinks", ArgType::StringList), opt("oneClickUnsubscribeUrl", ArgType::String),
               req("markAsRead", ArgType::Bool), opt("to", ArgType::String), opt("cc", ArgType::String),
               opt("applyToThread", ArgType::Bool), record("modelConfig", check_model_config_input),
               opt("onFailure", ArgType::String), opt("postAction", ArgType::String),
               opt("postActionFolder", ArgType::String)},
              auto_unsubscribe_command);
  t.add_async("unsubscribe_subscription",
              {req("senderEmail", ArgType::String), req("sampleFrom", ArgType::String),
               req("sampleSubject", ArgType::String), req("unsubscribeLinks", ArgType::StringList),
               record("modelConfig", check_model_config_input), opt("skipTrashAccountIds", ArgType::StringList)},
              unsubscribe_subscription_command);
}

// Constructed during static initialization, which hands over the function above; nothing else in
// this file refers to it.
const CommandRegistrar reg(register_unsubscribe);

}  // namespace
}  // namespace tovrand
