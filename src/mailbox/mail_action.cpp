// One mail action on any provider: the frame with its "mail:action" events and metrics,
// the provider branches and the per-account lock of iCloud actions.
#include <algorithm>
#include <array>

#include "gmail/gmail.hpp"
#include "imap/imap.hpp"
#include "mailbox/mailbox.hpp"
#include "outlook/outlook.hpp"
#include "util/app_log.hpp"

namespace tovrand::mailbox {

namespace {

constexpr std::string_view kQuarantineFolder = "Tovrand Quarantine";
constexpr std::array<std::string_view, 5> kActions = {"trash", "archive", "move_to_folder", "quarantine", "label"};

// What a successful branch tells the frame about the "done" event.
enum class Done { WithTarget, WithoutTarget, None };

struct Targets {
  std::optional<std::string> folder;
  std::optional<std::string> label;
  std::optional<std::string> resolved() const { return folder ? folder : label; }
};

Targets resolve_targets(const MailActionArgs& a) {
  Targets t;
  if (a.action == "move_to_folder") t.folder = a.folder;
  if (a.action == "quarantine") t.folder = std::string(kQuarantineFolder);
  if (a.action == "label") t.label = a.label_name;
  return t;
}

bool is_blank(const std::optional<std::string>& s) { return !s || mail::trim_unicode(*s).empty(); }

Task<Result<Done>> gmail_branch(AppHandle app, Account account, MailActionArgs a, Targets t) {
  if (!a.message_id) co_return fail("Missing Gmail message id");
  // A malformed id is refused before the token request, like every other request.
  if (auto valid = gmail::check_message_id(*a.message_id); !valid) co_return fail(valid.error());
  auto token = co_await gmail::get_valid_token(app, account);
  if (!token) co_return fail(token.error());
  gmail::MailAction action;
  action.message_id = *a.message_id;
  if (!is_blank(a.thread_id)) action.thread_id = a.thread_id;
  action.action = a.action;
  action.target_name = t.folder ? t.folder : t.label;
  action.mark_as_read = a.mark_as_read;
  action.apply_to_thread = a.apply_to_thread;
  auto done = co_await gmail::apply_action(*token, std::move(action));
  if (!done) co_return fail(done.error());
  co_return Done::WithTarget;
}

Task<Result<Done>> outlook_branch(AppHandle app, Account account, MailActionArgs a, Targets t) {
  auto done = co_await outlook::apply_action(app, account, a.message_id, a.action, t.folder ? t.folder : t.label,
                                             a.mark_as_read);
  if (!done) co_return fail(done.error());
  co_return Done::WithTarget;
}

Status run_imap_action(const imap::ActionArgs& args) { return imap::apply_action(args); }

Task<Result<Done>> imap_branch(AppHandle app, Account account, MailActionArgs a, Targets t) {
  Done done = Done::WithTarget;
  std::optional<std::string> label = t.label;
  if (a.action == "label" && !is_blank(t.label)) {
    // IMAP has no labels: the label alone changes nothing and needs no session. Asked to
    // mark the message read as well, the read flag is still set, in a session of its own.
    if (!a.mark_as_read) co_return Done::None;
    label.reset();
    done = Done::WithoutTarget;
  }

  std::optional<SemaphorePermit> permit;
  if (account.provider == "icloud") {
    // Held from before the password check until the session has ended, so the actions of
    // one account never overlap, and released on every path out.
    auto acquiring = acquire_permit(app.st().account_action_semaphore(account.id));
    permit.emplace(co_await std::move(acquiring));
  }
  if (account.password.empty()) co_return fail("No password stored for account");

  imap::ActionArgs args;
  args.email = account.email;
  args.password = account.password;
  args.provider = account.provider;
  args.seq = a.seq;
  args.uid = a.uid;
  args.uid_validity = a.uid_validity;
  args.message_id = a.message_id;
  args.action = a.action;
  args.folder = t.folder;
  args.label = label;
  args.mark_as_read = a.mark_as_read;
  std::optional<std::string> fault;
  try {
    auto blocking = run_blocking([args] { return run_imap_action(args); });
    auto result = co_await std::move(blocking);
    if (!result) co_return fail(result.error());
    co_return done;
  } catch (...) {
    fault = task_failure_text(std::current_exception());
  }
  co_return fail(*fault);
}

}  // namespace

bool is_known_action(std::string_view action) {
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

Task<Status> run_mail_action(AppHandle app, Account account, MailActionArgs args) {
  std::optional<std::string> raw_target = args.folder ? args.folder : args.label_name;
  emit_mail_action(app, account.id, account.provider, args.action, "start", raw_target, std::nullopt,
                   args.mark_as_read);
  if (!is_known_action(args.action)) co_return failf("Unsupported mail action: {}", args.action);

  Targets targets = resolve_targets(args);
  Result<Done> done;
  if (account.provider == "gmail")
    done = co_await gmail_branch(app, account, args, targets);
  else if (account.provider == "outlook")
    done = co_await outlook_branch(app, account, args, targets);
  else
    done = co_await imap_branch(app, account, args, targets);
  if (!done) co_return fail(done.error());

  if (*done == Done::None) co_return Status{};
  std::optional<std::string> target = *done == Done::WithTarget ? targets.resolved() : std::nullopt;
  emit_mail_action(app, account.id, account.provider, args.action, "done", target, std::nullopt, args.mark_as_read);
  co_return Status{};
}

Task<Status> apply_mail_action(AppHandle app, std::string account_id, MailActionArgs args) {
  std::optional<Account> account;
  for (auto& a : load_accounts(app)) {
    if (a.id == account_id) {
      account = std::move(a);
      break;
    }
  }
  if (!account) co_return failf("Account {} not found", account_id);
  bool mark_as_read = args.mark_as_read;
  auto done = co_await run_mail_action(app, *account, std::move(args));
  if (!done) co_return done;
  if (mark_as_read) emit_account_metric(app, account_id, "mark_read");
  emit_account_metric(app, account_id, "mail_action");
  co_return Status{};
}

Task<Status> trash_message(AppHandle app, Account account, std::uint32_t seq, std::optional<std::uint32_t> uid,
                           std::optional<std::uint32_t> uid_validity, std::optional<std::string> message_id,
                           std::optional<std::string> thread_id, bool mark_as_read, bool apply_to_thread) {
  MailActionArgs args;
  args.seq = seq;
  args.uid = uid;
  args.uid_validity = uid_validity;
  args.message_id = std::move(message_id);
  args.thread_id = std::move(thread_id);
  args.action = "trash";
  args.mark_as_read = mark_as_read;
  args.apply_to_thread = apply_to_thread;
  co_return co_await run_mail_action(app, std::move(account), std::move(args));
}

}  // namespace tovrand::mailbox
