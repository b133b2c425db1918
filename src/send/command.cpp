// `send_auto_reply`: checks the account and the recipient, reserves the reply in the
// ledger, builds and delivers it through the account's provider, and gives the
// reservation back when the delivery fails. The ledger lock is held only around the file
// steps, never while a message is built or delivered.
#include "accounts/account.hpp"
#include "accounts/hooks.hpp"
#include "app/dispatch.hpp"
#include "gmail/gmail.hpp"
#include "outlook/outlook.hpp"
#include "send/send.hpp"
#include "send/text.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

namespace tovrand::send {

namespace {

// Clamped before the unsigned cast, since a clock before 1970 would otherwise turn into a huge
// number. Milliseconds are cut, not rounded: 1999 gives 1.
std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, app_clock().wall_ms()) / 1000); }

// Covers both control ranges and DEL: 0 to 31, then 127 to 159.
bool is_control(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

// The caller supplies the message id because the iCloud branch of deliver also returns it as its
// result.
Result<std::string> build_message(const Account& account, const std::string& to, const std::string& body,
                                  const std::optional<std::string>& in_reply_to, const std::string& message_id) {
  MimeInput in;
  in.from = account.email;
  in.to = to;
  in.subject = std::string(kAutoReplySubject);
  in.body = body;
  in.in_reply_to = in_reply_to;
  in.message_id = message_id;
  in.date = format_rfc2822_date(now_seconds());
  return build_auto_reply_mime(in);
}

// The blocking SMTP and IMAP work on the pool. Deliberately not a coroutine: the closure
// must not live in a coroutine frame (GCC 12 destroys captured members of such temporaries
// twice).
Task<Status> icloud_job(std::string email, std::string password, std::string message, std::string from,
                        std::string to) {
  // The closure owns its strings by move, so the pool job does not depend on the caller's
  // variables while it runs.
  return run_blocking([email = std::move(email), password = std::move(password), message = std::move(message),
                       from = std::move(from), to = std::move(to)]() {
    return send_icloud_mail(email, password, message, from, to);
  });
}

// The delivery by provider; the provider message id or the error text.
Task<Result<std::string>> deliver(AppHandle app, Account account, SendAutoReplyArgs args, std::string address,
                                  std::optional<std::string> in_reply_to) {
  // This branch answers with the Message-ID generated here, as the SMTP job returns only a status.
  if (account.provider == "icloud") {
    const std::string msgid = new_message_id(account.email);
    auto message = build_message(account, address, args.body_text, in_reply_to, msgid);
    if (!message) co_return fail(message.error());
    // The envelope takes a plain address, so a display name around the account's email is
    // stripped.
    const std::string envelope_from = bare_recipient_address(account.email);
    Status st;
    // Exceptions from the job become error results. One that escaped would skip the give-back in
    // send_auto_reply and leave the reservation standing.
    try {
      st = co_await icloud_job(account.email, account.password, std::move(*message), envelope_from, address);
    } catch (const std::exception& e) {
      co_return failf("iCloud send task: {}", e.what());
    } catch (...) {
      co_return fail("iCloud send task: the task ended without a result");
    }
    if (!st) co_return fail(st.error());
    co_return msgid;
  }
  if (account.provider == "gmail") {
    auto token = co_await gmail::get_valid_token(app, account);
    if (!token) co_return fail(token.error());
    const std::string msgid = new_message_id(account.email);
    auto message = build_message(account, address, args.body_text, in_reply_to, msgid);
    if (!message) co_return fail(message.error());
    // The id returned comes from the Gmail call, not from msgid. This is the only branch that uses
    // the thread id.
    co_return co_await send_gmail_mail(std::move(*token), std::move(*message), args.thread_id);
  }
  if (account.provider == "outlook") {
    // The reply is made against the original message, so its id is required here though the
    // command lists it as optional. It is passed as received, without the angle brackets added for
    // in_reply_to, and no MIME message is built.
    if (!args.original_message_id) co_return fail("Missing original message id for Outlook reply");
    auto token = co_await outlook::get_valid_token(app, account);
    if (!token) co_return fail(token.error());
    co_return co_await send_outlook_reply(std::move(*token), *args.original_message_id, address, args.body_text);
  }
  // An unknown provider also passes the checks in send_auto_reply, so it fails here, after the
  // reservation, which is then given back.
  co_return failf("Unsupported provider for send: {}", account.provider);
}

void register_send_commands(CommandTable& t) {
  t.add_async("send_auto_reply",
              {req("accountId", ArgType::String), opt("originalMessageId", ArgType::String),
               opt("threadId", ArgType::String), req("to", ArgType::String), req("bodyText", ArgType::String)},
              [](CommandContext c) -> Task<CommandResult> {
                SendAutoReplyArgs a;
                a.account_id = c.args.str("accountId");
                a.original_message_id = c.args.opt_str("originalMessageId");
                a.thread_id = c.args.opt_str("threadId");
                a.to = c.args.str("to");
                a.body_text = c.args.str("bodyText");
                auto r = co_await send_auto_reply(c.app, std::move(a));
                if (!r) co_return std::unexpected(CommandError(r.error()));
                co_return serialize_send_auto_reply_result(*r);
              });
}

const CommandRegistrar reg(register_send_commands);

// The bool exists only so that its initializer installs the hook during static initialization.
const bool removal_hook_set = [] {
  set_auto_reply_state_removal_hook(&forget_auto_reply_account);
  return true;
}();

}  // namespace

std::string bare_recipient_address(std::string_view to) {
  std::string t = trim_unicode(to);
  auto lt = t.find('<');
  auto gt = t.find('>');
  if (lt != std::string::npos && gt != std::string::npos && lt < gt) return trim_unicode(std::string_view(t).substr(lt + 1, gt - lt - 1));
  return t;
}

// Returns the error text, or nullopt when the address is accepted. Separators are refused so that
// one reply cannot go to several recipients.
std::optional<std::string> validate_recipient_address(std::string_view address) {
  std::string a = trim_unicode(address);
  if (a.empty()) return "Recipient address is empty";
  // There is no increment in the header because next_scalar advances i past each decoded
  // character. The control check includes CR and LF, which would end a mail header line.
  for (std::size_t i = 0; i < a.size();) {
    char32_t c = next_scalar(a, i);
    if (is_unicode_space(c) || is_control(c) || c == ',' || c == ';' || c == '<' || c == '>')
      return fmt::format("Recipient address is not a single plain address: {}", a);
  }
  // Counting bytes is enough, as '@' never occurs inside a multi-byte UTF-8 character.
  if (std::count(a.begin(), a.end(), '@') != 1) return fmt::format("Recipient address must contain exactly one '@': {}", a);
  return std::nullopt;
}

// "abc" becomes "<abc>" and "<abc>" stays as it is. Blank input becomes "<>", which
// send_auto_reply recognizes by its length of 2.
std::string ensure_angle_brackets(std::string_view id) {
  std::string t = trim_unicode(id);
  if (!t.empty() && t.front() == '<' && t.back() == '>') return t;
  return "<" + t + ">";
}

// Unset optional fields are left out of the object rather than written as null.
Json serialize_send_auto_reply_result(const SendAutoReplyResult& r) {
  Json j = Json::object();
  j["success"] = r.success;
  if (r.provider_message_id) j["providerMessageId"] = *r.provider_message_id;
  if (r.reason) j["reason"] = *r.reason;
  return j;
}

// Every check that can refuse the request runs before the reservation, so those early returns have
// nothing to undo. From the reservation on, a failed delivery must pass through
// give_back_auto_reply.
Task<Result<SendAutoReplyResult>> send_auto_reply(AppHandle app, SendAutoReplyArgs args) {
  std::optional<Account> account;
  for (auto& a : load_accounts(app))
    if (a.id == args.account_id) {
      account = std::move(a);
      break;
    }
  if (!account) co_return failf("Account {} not found", args.account_id);

  if (account->provider == "icloud") {
    if (trim_unicode(account->password).empty()) co_return fail("Account has no stored app password; cannot send.");
  } else if (account->provider == "gmail" || account->provider == "outlook") {
    // Anything but an explicit true counts as not granted.
    if (account->send_scope_granted != true)
      co_return fail("Account is not authorized to send. Reconnect to grant send access.");
  }

  // This one normalized string is validated, reserved, delivered to and given back. Using args.to
  // in any of these steps could name a different ledger entry.
  const std::string address = bare_recipient_address(args.to);
  if (auto bad = validate_recipient_address(address)) co_return fail(*bad);

  if (auto reserved = co_await reserve_auto_reply(account->id, address, now_seconds()); !reserved)
    co_return fail(reserved.error());

  std::optional<std::string> in_reply_to;
  if (args.original_message_id) {
    std::string v = ensure_angle_brackets(*args.original_message_id);
    // A size of 2 is the bare "<>" of a blank id, which is treated as no id at all.
    if (v.size() > 2) in_reply_to = std::move(v);
  }

  log_send_stage("start", account->id, fmt::format("provider={} to={}", account->provider, address));
  // Copied because the account is moved into deliver on the next line, while the give-back and the
  // logs still need its id.
  const std::string account_id = account->id;
  auto delivered = co_await deliver(app, std::move(*account), std::move(args), address, std::move(in_reply_to));
  if (!delivered) {
    co_await give_back_auto_reply(account_id, address);
    log_send_stage("failed", account_id, fmt::format("error={}", delivered.error()));
    co_return fail(delivered.error());
  }
  log_send_stage("done", account_id, fmt::format("provider_id={}", *delivered));
  SendAutoReplyResult result;
  // An empty id from the provider counts as none, so the JSON then has no providerMessageId.
  if (!delivered->empty()) result.provider_message_id = *delivered;
  co_return result;
}

}  // namespace tovrand::send
