// The mailbox commands the page calls.
#include "app/dispatch.hpp"
#include "mailbox/mailbox.hpp"

namespace tovrand {
namespace {

using namespace mailbox;

CommandResult status_result(const Status& s) {
  if (!s) return std::unexpected(CommandError(s.error()));
  return Json(nullptr);
}

Task<CommandResult> fetch_inbox_command(CommandContext c) {
  co_return co_await fetch_inbox_messages(c.app, c.args.u32("days"), c.args.opt_list("accountIds"));
}

Task<CommandResult> apply_mail_action_command(CommandContext c) {
  const Args& a = c.args;
  MailActionArgs args;
  args.seq = a.u32("seq");
  args.uid = a.opt_u32("uid");
  args.uid_validity = a.opt_u32("uidValidity");
  args.message_id = a.opt_str("messageId");
  args.thread_id = a.opt_str("threadId");
  args.action = a.str("action");
  args.folder = a.opt_str("folder");
  args.label_name = a.opt_str("labelName");
  args.mark_as_read = a.boolean("markAsRead");
  args.apply_to_thread = a.opt_bool("applyToThread").value_or(false);
  auto done = co_await apply_mail_action(c.app, a.str("accountId"), std::move(args));
  // A message the provider no longer has is refused as an object that says so, so the page
  // never has to read it from the words: {message, gone: true}.
  if (!done && done.error().gone)
    co_return std::unexpected(CommandError::object(Json{{"message", done.error().text}, {"gone", true}}));
  // The provider kept asking the account to slow down: {message, throttled: true}, so an
  // apply can stop sending that account's messages rather than wait out each one's bound.
  if (!done && done.error().throttled)
    co_return std::unexpected(CommandError::object(Json{{"message", done.error().text}, {"throttled", true}}));
  if (!done) co_return status_result(fail(done.error().text));
  // Done answers null; done with the read flag refused says so (the message moved).
  if (done->seen_refused) co_return Json{{"markedAsRead", false}, {"readFlagError", *done->seen_refused}};
  co_return Json(nullptr);
}

Task<CommandResult> sweep_command(CommandContext c) {
  std::uint32_t total = co_await mark_unread_inboxes_as_read(c.app);
  co_return Json(total);
}

Task<CommandResult> sent_command(CommandContext c) {
  auto found = co_await message_exists_in_sent(c.app, c.args.str("accountId"), c.args.str("rfc822MessageId"));
  if (!found) co_return std::unexpected(CommandError(found.error()));
  if (!*found) co_return Json(nullptr);
  co_return Json(**found);
}

Task<CommandResult> scan_command(CommandContext c) {
  auto groups = co_await scan_subscriptions(c.app, c.args.u32("days"));
  Json out = Json::array();
  for (const auto& g : groups) out.push_back(mail::to_json(g));
  co_return out;
}

void register_mailbox_commands(CommandTable& t) {
  t.add_async("fetch_inbox_messages", {req("days", ArgType::U32), opt("accountIds", ArgType::StringList)},
              fetch_inbox_command);
  t.add_async("apply_mail_action",
              {req("accountId", ArgType::String), req("seq", ArgType::U32), opt("uid", ArgType::U32),
               opt("uidValidity", ArgType::U32), opt("messageId", ArgType::String), opt("threadId", ArgType::String),
               req("action", ArgType::String), opt("folder", ArgType::String), opt("labelName", ArgType::String),
               req("markAsRead", ArgType::Bool), opt("applyToThread", ArgType::Bool)},
              apply_mail_action_command);
  t.add_async("mark_unread_inboxes_as_read", {}, sweep_command);
  t.add_async("message_exists_in_sent", {req("accountId", ArgType::String), req("rfc822MessageId", ArgType::String)},
              sent_command);
  t.add_async("scan_subscriptions", {req("days", ArgType::U32)}, scan_command);
}

const CommandRegistrar reg(register_mailbox_commands);

}  // namespace
}  // namespace tovrand
