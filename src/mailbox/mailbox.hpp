#pragma once
// Mailbox operations across providers: the inbox fetch of several accounts, one mail
// action on any provider, the unread sweep, the Sent lookup and the subscription scan.
// Each switches on the account's provider ("gmail", "outlook", anything else is IMAP)
// and calls the provider's own functions; this area owns the frames around them: account
// selection, concurrency, events, metrics and the per-account iCloud action lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.hpp"
#include "app/app.hpp"
#include "mail/mail.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand::mailbox {

inline constexpr std::uint32_t kMaxDays = 90;
inline constexpr std::size_t kInboxFetchAccountsAtOnce = 3;
inline constexpr std::size_t kScanAccountsAtOnce = 4;

// The text of a fault that ended a task (a blocking task's included).
std::string task_failure_text(std::exception_ptr e);

// ---- Events --------------------------------------------------------------------------

// "inbox:fetch:account": members in alphabetical order (accountId, count, email, error,
// provider, status); error only with status "error". The "ok" outcome of a fetch adds
// listed (messages of the window it took) and windowTotal (messages the window held), and
// with listed messages that could not be read, unreadable and unreadableReason.
Json inbox_fetch_account_event(const Account& account, std::string_view status, std::uint32_t count,
                               const std::optional<std::string>& error = std::nullopt,
                               const mail::InboxWindow* window = nullptr);
// "inbox:fetch:progress" / "scan:progress" {fraction}.
void emit_fraction(const AppHandle& app, std::string_view event, double fraction);

// Writes "[tovrand:mail-action-emit] …" to standard error, then emits "mail:action".
void emit_mail_action(const AppHandle& app, std::string_view account_id, std::string_view provider,
                      std::string_view action, std::string_view stage, const std::optional<std::string>& target,
                      const std::optional<std::string>& error, bool mark_as_read);
// Diagnostics for the copy notes the IMAP layer dropped because their folder is gone (as a
// "mail:action" failure of the action each carried out).
void emit_dropped_copies(const AppHandle& app, const std::string& account_id, const std::string& email,
                         const std::string& provider);
// "account:metric" {accountId, kind}.
void emit_account_metric(const AppHandle& app, std::string_view account_id, std::string_view kind);

// ---- Waits on a provider's request to slow down ------------------------------------------

// What a unit of work tells while the account's requests (of this token) wait out a
// throttling answer: `waiting(seconds)` for each new end of the wait, `going_on()` once they
// go again. Either may be left unset.
struct ProviderWaitCalls {
  std::function<void(std::int64_t retry_in_seconds)> waiting;
  std::function<void()> going_on;
};
// Held by the work for its duration. `refusals()` counts the requests of the token that
// ended on a throttling answer, their retries spent, since the watch began: work that failed
// while it grew failed because the provider kept refusing the account.
class ProviderWaits {
 public:
  ProviderWaits(const std::string& token, ProviderWaitCalls calls);
  std::uint64_t refusals() const { return refusals_->load(); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> refusals_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<HttpHoldWatch> watch_;
};

// "mail:action:wait" {accountId, email, provider, status "waiting" with retryInSeconds, or
// "acting" when the account's actions go on}.
Json mail_action_wait_event(const Account& account, std::string_view status,
                            std::optional<std::int64_t> retry_in_seconds = std::nullopt);

// ---- Inbox fetch -----------------------------------------------------------------------

// One account's inbox with its "inbox:fetch:account" events; the short failure texts
// ("gmail token unavailable", …) go only to standard error.
Task<Result<std::vector<mail::InboxMessage>>> fetch_account_inbox(AppHandle app, Account account, std::uint32_t days,
                                                                  double base, double span);
// The command body: the requested enabled accounts (all of them for none or []), three at a
// time, records in accounts.json order. Never fails.
Task<Json> fetch_inbox_messages(AppHandle app, std::uint32_t days, std::optional<std::vector<std::string>> account_ids);

// ---- Mail actions ----------------------------------------------------------------------

struct MailActionArgs {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::string> message_id;
  std::optional<std::string> thread_id;
  std::string action;
  std::optional<std::string> folder;
  std::optional<std::string> label_name;
  bool mark_as_read = false;
  bool apply_to_thread = false;
};

// The action vocabulary; any other text is refused ("Unsupported mail action: {}").
bool is_known_action(std::string_view action);

// The body shared by the command and `trash_message`: "start", the provider branch, "done".
Task<Status> run_mail_action(AppHandle app, Account account, MailActionArgs args);
// A carried-out action: `seen_refused` when the read flag asked for was refused (the
// message was moved all the same) with the server's words.
struct MailActionDone {
  std::optional<std::string> seen_refused;
};
// A failure is `gone` when the provider no longer has the message, `throttled` when the
// provider kept refusing the account (a request's retry bound ran out on a throttling answer).
using MailActionResult = std::expected<MailActionDone, mail::ActionFailure>;
Task<MailActionResult> run_mail_action_noting(AppHandle app, Account account, MailActionArgs args);
// The command: account lookup, the body, then the metrics "mark_read" (when asked) and
// "mail_action". Fails with "Account {} not found" before any event.
Task<MailActionResult> apply_mail_action(AppHandle app, std::string account_id, MailActionArgs args);
// "trash" for an account the caller holds: the "mail:action" events, no metrics.
Task<Status> trash_message(AppHandle app, Account account, std::uint32_t seq, std::optional<std::uint32_t> uid,
                           std::optional<std::uint32_t> uid_validity, std::optional<std::string> message_id,
                           std::optional<std::string> thread_id, bool mark_as_read, bool apply_to_thread);

// iCloud actions of the account waiting behind its action lock (not yet taken into a batch).
std::size_t waiting_mail_actions(const AppHandle& app, const std::string& account_id);

// ---- Unread sweep, Sent lookup, subscription scan ----------------------------------------

// Every enabled account, one after another; the total marked read.
Task<std::uint32_t> mark_unread_inboxes_as_read(AppHandle app);

// Moves every INBOX message of an IMAP account from exactly this sender to the trash; the
// count. An iCloud account's run takes its turn at the account's action lock and uses the
// held connection of its mail actions.
Task<Result<std::uint32_t>> imap_trash_from_sender(AppHandle app, Account account, std::string sender);

// The To then Cc addresses of the sent message with this Message-ID; none when not found.
Task<Result<std::optional<std::vector<std::string>>>> message_exists_in_sent(AppHandle app, std::string account_id,
                                                                             std::string rfc822_message_id);

// Adds `incoming` into `merged` by email: a new key is inserted as it is, a known one adds
// its count and the links it does not have yet.
void merge_sender_summaries(std::vector<mail::SenderSummary>& merged, std::vector<mail::SenderSummary> incoming);
// Every account (enabled or not), four at a time; the merged groups, largest first.
Task<std::vector<mail::SenderSummary>> scan_subscriptions(AppHandle app, std::uint32_t days);

}  // namespace tovrand::mailbox
