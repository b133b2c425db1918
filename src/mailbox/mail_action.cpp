// One mail action on any provider: the frame with its "mail:action" events and metrics,
// the provider branches and the per-account lock of iCloud actions.
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "gmail/gmail.hpp"
#include "imap/imap.hpp"
#include "mailbox/mailbox.hpp"
#include "outlook/outlook.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"
#include "util/http.hpp"

namespace tovrand::mailbox {

namespace {

constexpr std::string_view kQuarantineFolder = "Tovrand Quarantine";
constexpr std::array<std::string_view, 5> kActions = {"trash", "archive", "move_to_folder", "quarantine", "label"};

// A successful branch: the frame sends the "done" event with the resolved target. A read
// flag that was asked for and refused (the message moved all the same) is carried along.
struct Done {
  std::optional<std::string> seen_refused;
};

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

using Branch = std::expected<Done, mail::ActionFailure>;

// The actions of one account in flight share one watch of its token: the page gets one
// notice per account ("mail:action:wait") however many actions wait, and each action can
// tell whether a request of the account ended on a throttling answer while it ran.
std::shared_ptr<ProviderWaits> account_waits(const AppHandle& app, const Account& account, const std::string& token) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::weak_ptr<ProviderWaits>> by_account;
  std::lock_guard lk(mu);
  std::erase_if(by_account, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = by_account[{account.id, token}];
  if (auto held = slot.lock()) return held;
  ProviderWaitCalls calls;
  calls.waiting = [app, account](std::int64_t seconds) {
    (void)emit_event(app, "mail:action:wait", mail_action_wait_event(account, "waiting", seconds));
  };
  calls.going_on = [app, account] {
    (void)emit_event(app, "mail:action:wait", mail_action_wait_event(account, "acting"));
  };
  auto waits = std::make_shared<ProviderWaits>(token, std::move(calls));
  slot = waits;
  return waits;
}

// One action's view of its account's waits, from when it has the token until it ends. A
// failure is the provider's refusal when a request of the account ran out of retries on a
// throttling answer meanwhile (the others of the account meet the same refusal); a message
// that is gone is told as gone.
struct WaitScope {
  std::shared_ptr<ProviderWaits> waits;
  std::uint64_t before = 0;

  void begin(const AppHandle& app, const Account& account, const std::string& token) {
    waits = account_waits(app, account, token);
    before = waits->refusals();
  }
  Branch judged(Branch done) const {
    if (!done && waits && !done.error().gone && waits->refusals() > before) done.error().throttled = true;
    return done;
  }
};

Task<Branch> gmail_branch(AppHandle app, Account account, MailActionArgs a, Targets t) {
  if (!a.message_id) co_return mail::action_failed("Missing Gmail message id");
  // A malformed id is refused before the token request, like every other request.
  if (auto valid = gmail::check_message_id(*a.message_id); !valid) co_return mail::action_failed(valid.error());
  auto token = co_await gmail::get_valid_token(app, account);
  if (!token) co_return mail::action_failed(token.error());
  WaitScope waits;
  waits.begin(app, account, *token);
  gmail::MailAction action;
  action.message_id = *a.message_id;
  if (!is_blank(a.thread_id)) action.thread_id = a.thread_id;
  action.action = a.action;
  action.target_name = t.folder ? t.folder : t.label;
  action.mark_as_read = a.mark_as_read;
  action.apply_to_thread = a.apply_to_thread;
  auto done = co_await gmail::apply_action(*token, std::move(action));
  if (!done) co_return waits.judged(std::unexpected(done.error()));
  co_return Done{};
}

Task<Branch> outlook_branch(AppHandle app, Account account, MailActionArgs a, Targets t) {
  WaitScope waits;
  auto done = co_await outlook::apply_action(app, account, a.message_id, a.action, t.folder ? t.folder : t.label,
                                             a.mark_as_read,
                                             [&](const std::string& token) { waits.begin(app, account, token); });
  if (!done) co_return waits.judged(std::unexpected(done.error()));
  co_return Done{};
}

// The iCloud actions of one account that wait for the account's action lock. Whoever holds
// the lock takes its own action and every waiting one of the same kind into one batch on
// the account's held connection, and leaves each outcome for its waiter, which then finds
// its work done when its turn at the lock comes.
struct PendingAction {
  imap::ActionArgs args;
  std::optional<Status> result;
  bool gone = false;                        // failed: the message is not in INBOX
  std::optional<std::string> seen_refused;  // done, the read flag refused
};
using PendingList = std::vector<std::shared_ptr<PendingAction>>;

struct PendingQueues {
  std::mutex mu;
  // By lock: the lock of an account lives as long as the process, and an entry only as
  // long as actions wait in it.
  std::map<std::shared_ptr<AsyncSemaphore>, PendingList> lists;
  // The size of each account's last batch and when it ended.
  std::map<std::shared_ptr<AsyncSemaphore>, std::pair<std::size_t, std::chrono::steady_clock::time_point>> last;
};
PendingQueues& pending_queues() {
  static PendingQueues q;
  return q;
}

void enqueue(const std::shared_ptr<AsyncSemaphore>& lock, const std::shared_ptr<PendingAction>& p) {
  auto& q = pending_queues();
  std::lock_guard lk(q.mu);
  q.lists[lock].push_back(p);
}

void drop_pending(const std::shared_ptr<AsyncSemaphore>& lock, const std::shared_ptr<PendingAction>& p) {
  auto& q = pending_queues();
  std::lock_guard lk(q.mu);
  auto it = q.lists.find(lock);
  if (it == q.lists.end()) return;
  std::erase(it->second, p);
  if (it->second.empty()) q.lists.erase(it);
}

// `own` first, then the waiting actions of the same kind in the order they came; all of
// them leave the waiting list.
PendingList take_batch(const std::shared_ptr<AsyncSemaphore>& lock, const std::shared_ptr<PendingAction>& own) {
  auto& q = pending_queues();
  std::lock_guard lk(q.mu);
  PendingList batch{own};
  auto it = q.lists.find(lock);
  if (it == q.lists.end()) return batch;
  PendingList rest;
  for (auto& p : it->second) {
    if (p == own) continue;
    if (!p->result && imap::same_batch(p->args, own->args))
      batch.push_back(p);
    else
      rest.push_back(p);
  }
  if (rest.empty())
    q.lists.erase(it);
  else
    it->second = std::move(rest);
  return batch;
}

// Puts actions that must wait for a later batch back at the head of the waiting list.
void put_back(const std::shared_ptr<AsyncSemaphore>& lock, const PendingList& again) {
  if (again.empty()) return;
  auto& q = pending_queues();
  std::lock_guard lk(q.mu);
  auto& list = q.lists[lock];
  list.insert(list.begin(), again.begin(), again.end());
}

Status run_imap_action(const imap::ActionArgs& args) { return imap::apply_action(args); }

std::size_t waiting_for(const std::shared_ptr<AsyncSemaphore>& lock) {
  auto& q = pending_queues();
  std::lock_guard lk(q.mu);
  auto it = q.lists.find(lock);
  if (it == q.lists.end()) return 0;
  return static_cast<std::size_t>(
      std::count_if(it->second.begin(), it->second.end(), [](const auto& p) { return !p->result; }));
}

// An apply keeps many actions in flight: each answer of a batch brings the page's next
// action within milliseconds. When the last batch was larger than what waits now and has
// just ended, a short wait lets those join this batch instead of each batch of answers
// being split in two (a lone action, then the rest), each paying the road's round trips.
// A lone live action (the last batch was no larger) does not wait.
Task<void> gather_followers(const std::shared_ptr<AsyncSemaphore>& lock) {
  using namespace std::chrono;
  std::pair<std::size_t, steady_clock::time_point> last;
  {
    auto& q = pending_queues();
    std::lock_guard lk(q.mu);
    auto it = q.last.find(lock);
    if (it == q.last.end()) co_return;
    last = it->second;
  }
  if (steady_clock::now() - last.second > milliseconds(100)) co_return;
  for (int i = 0; i < 4 && waiting_for(lock) < last.first; ++i) co_await app_clock().sleep(milliseconds(5));
}

}  // namespace

// A stopped COPY whose destination went away was dropped by the IMAP layer: the move it
// carried out did not happen (the messages stayed in INBOX), and Diagnostics says so as
// that action's failure.
void emit_dropped_copies(const AppHandle& app, const std::string& account_id, const std::string& email,
                         const std::string& provider) {
  for (const auto& d : imap::take_dropped_copies(email))
    emit_mail_action(app, account_id, provider, d.action, "done", d.dest,
                     fmt::format("A move of {} {} to \"{}\" stopped in an earlier run was dropped: the folder no "
                                 "longer exists, so the {} stayed in the inbox",
                                 d.messages, d.messages == 1 ? "message" : "messages", d.dest,
                                 d.messages == 1 ? "message" : "messages"),
                     false);
}

namespace {

// Runs `own` (and what joins it) under the held lock; the outcome of `own`.
Task<Status> run_icloud_batch(AppHandle app, std::string account_id, std::shared_ptr<AsyncSemaphore> lock,
                              std::shared_ptr<PendingAction> own) {
  co_await gather_followers(lock);
  PendingList batch = take_batch(lock, own);
  std::vector<imap::ActionArgs> args;
  for (auto& p : batch) args.push_back(p->args);
  std::optional<std::string> fault;
  std::vector<imap::ActionOutcome> outcomes;
  try {
    auto blocking = run_blocking([app, account_id, args] { return imap::apply_held_actions(app.st(), account_id, args); });
    outcomes = co_await std::move(blocking);
  } catch (...) {
    fault = task_failure_text(std::current_exception());
  }
  {
    auto& q = pending_queues();
    std::lock_guard lk(q.mu);
    q.last[lock] = {batch.size(), std::chrono::steady_clock::now()};
  }
  if (!args.empty()) emit_dropped_copies(app, account_id, args.front().email, args.front().provider);
  PendingList again;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (fault || i >= outcomes.size()) {
      batch[i]->result = fail(fault.value_or("Mail action did not run"));
    } else if (outcomes[i].kind == imap::ActionOutcome::Kind::Done) {
      batch[i]->result = Status{};
      batch[i]->seen_refused = outcomes[i].seen_refused;
    } else if (outcomes[i].kind == imap::ActionOutcome::Kind::Failed) {
      batch[i]->result = fail(outcomes[i].error);
      batch[i]->gone = outcomes[i].gone;
    } else {
      again.push_back(batch[i]);
    }
  }
  // The caller's own action is answered now, never left waiting: a batch that did not reach
  // it says so rather than report it done.
  if (!own->result) {
    std::erase(again, own);
    own->result = fail("Mail action did not run");
  }
  put_back(lock, again);
  co_return *own->result;
}

Task<Branch> imap_branch(AppHandle app, Account account, MailActionArgs a, Targets t) {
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
  // A label is a mailbox the message is copied into: the label road of the IMAP action.
  args.label = t.label;
  args.mark_as_read = a.mark_as_read;

  if (account.provider != "icloud") {
    if (account.password.empty()) co_return mail::action_failed("No password stored for account");
    std::optional<std::string> fault;
    try {
      auto blocking = run_blocking([args] { return run_imap_action(args); });
      auto result = co_await std::move(blocking);
      if (!result) co_return mail::action_failed(result.error());
      co_return Done{};
    } catch (...) {
      fault = task_failure_text(std::current_exception());
    }
    co_return mail::action_failed(*fault);
  }

  // The lock is held from before the password check until the batch has ended, so the
  // actions of one account never overlap, and released on every path out.
  auto lock = app.st().account_action_semaphore(account.id);
  auto own = std::make_shared<PendingAction>();
  own->args = std::move(args);
  enqueue(lock, own);
  auto acquiring = acquire_permit(lock);
  SemaphorePermit permit = co_await std::move(acquiring);
  if (!own->result) {
    if (account.password.empty()) {
      drop_pending(lock, own);
      co_return mail::action_failed("No password stored for account");
    }
    auto running = run_icloud_batch(app, account.id, lock, own);
    Status st = co_await std::move(running);
    if (!st) co_return mail::action_failed(st.error(), own->gone);
    co_return Done{own->seen_refused};
  }
  // A batch of an earlier holder carried this action out.
  if (!*own->result) co_return mail::action_failed(own->result->error(), own->gone);
  co_return Done{own->seen_refused};
}

}  // namespace

bool is_known_action(std::string_view action) {
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

Task<Status> run_mail_action(AppHandle app, Account account, MailActionArgs args) {
  auto done = co_await run_mail_action_noting(std::move(app), std::move(account), std::move(args));
  if (!done) co_return fail(done.error().text);
  co_return Status{};
}

Task<MailActionResult> run_mail_action_noting(AppHandle app, Account account, MailActionArgs args) {
  std::optional<std::string> raw_target = args.folder ? args.folder : args.label_name;
  emit_mail_action(app, account.id, account.provider, args.action, "start", raw_target, std::nullopt,
                   args.mark_as_read);
  if (!is_known_action(args.action)) co_return mail::action_failed(fmt::format("Unsupported mail action: {}", args.action));

  Targets targets = resolve_targets(args);
  Branch done;
  if (account.provider == "gmail")
    done = co_await gmail_branch(app, account, args, targets);
  else if (account.provider == "outlook")
    done = co_await outlook_branch(app, account, args, targets);
  else
    done = co_await imap_branch(app, account, args, targets);
  if (!done) co_return std::unexpected(done.error());

  std::optional<std::string> target = targets.resolved();
  // A refused read flag: the event says the message is not marked.
  emit_mail_action(app, account.id, account.provider, args.action, "done", target, std::nullopt,
                   args.mark_as_read && !done->seen_refused);
  co_return MailActionDone{done->seen_refused};
}

std::size_t waiting_mail_actions(const AppHandle& app, const std::string& account_id) {
  return waiting_for(app.st().account_action_semaphore(account_id));
}

Task<MailActionResult> apply_mail_action(AppHandle app, std::string account_id, MailActionArgs args) {
  std::optional<Account> account;
  for (auto& a : load_accounts(app)) {
    if (a.id == account_id) {
      account = std::move(a);
      break;
    }
  }
  if (!account) co_return mail::action_failed(fmt::format("Account {} not found", account_id));
  bool mark_as_read = args.mark_as_read;
  auto done = co_await run_mail_action_noting(app, *account, std::move(args));
  if (!done) co_return std::unexpected(done.error());
  if (mark_as_read && !done->seen_refused) emit_account_metric(app, account_id, "mark_read");
  emit_account_metric(app, account_id, "mail_action");
  co_return std::move(*done);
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
