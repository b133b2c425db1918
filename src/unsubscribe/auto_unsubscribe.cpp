/*
 * Carries one automatic unsubscribe from waiting for a browser slot to the final reply.
 * auto_unsubscribe registers the attempt, gets a slot and hands over to perform_auto_unsubscribe,
 * which tries the one-click URL and falls back to a chosen link in the browser. A success passes
 * through apply_post_action and success_result; a failed choice or browser run passes through
 * apply_unsubscribe_failure_action, which leaves or trashes the message. The remaining functions
 * check the caller's options, pick the address to fill in and write results as JSON.
 */
#include "unsubscribe/auto_unsubscribe.hpp"

#include "mail/mail.hpp"
#include "mailbox/mailbox.hpp"
#include "unsubscribe/browser_run.hpp"
#include "unsubscribe/link_choice.hpp"
#include "unsubscribe/one_click.hpp"
#include "unsubscribe/web_url.hpp"
#include "util/app_log.hpp"

namespace tovrand::unsub {

namespace {

using mailbox::emit_account_metric;
using mailbox::MailActionArgs;
using mailbox::run_mail_action;
using mailbox::trash_message;

std::atomic<int> g_slot_wait_secs{30};

void log_line(const std::string& s) { write_app_log(s); }

const char* log_form(OnFailure f) { return f == OnFailure::Trash ? "Trash" : "Leave"; }

std::string lower_ascii_trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  std::string out(s.substr(b, e - b + 1));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Drops a plus tag: "ann+news" gives "ann". Without a plus, find returns npos and substr keeps the
// whole text.
std::string cut_plus(std::string_view local) { return std::string(local.substr(0, local.find('+'))); }

// The sentence part naming what the post action did, and the verb of its failure.
std::string done_words(const PostAction& p) {
  if (p.action == "archive") return "archived";
  if (p.action == "quarantine") return "quarantined";
  if (p.action == "move_to_folder") return "moved to " + p.folder.value_or("");
  if (p.action == "label") return "labeled " + p.folder.value_or("");
  // Reached for "trash"; success_result does not ask for words when the action is "none" and the
  // move succeeded.
  return "deleted";
}

// These words complete "could not be ...", so trash reads "moved to Trash" here where done_words
// says "deleted".
std::string failed_words(const PostAction& p) {
  if (p.action == "trash") return "moved to Trash";
  if (p.action == "archive") return "archived";
  if (p.action == "quarantine") return "quarantined";
  if (p.action == "move_to_folder") return "moved to " + p.folder.value_or("");
  return "labeled " + p.folder.value_or("");
}

// args is borrowed: it points at the arguments in auto_unsubscribe's coroutine frame, which stays
// alive until the run has ended. The account is a copy.
struct Message {
  Account account;
  const AutoUnsubscribeArgs* args;
};

// Both callers await this at once from the frame that holds or borrows m, so the reference stays
// valid across the suspension.
Task<Status> trash(AppHandle app, const Message& m, bool mark_as_read) {
  const auto& a = *m.args;
  auto moving = trash_message(app, m.account, a.seq, a.uid, a.uid_validity, a.message_id, a.thread_id, mark_as_read,
                              a.apply_to_thread);
  co_return co_await std::move(moving);
}

// After a successful unsubscribe: the caller's post action (Trash unless told otherwise).
Task<Status> apply_post_action(AppHandle app, const Message& m) {
  const auto& a = *m.args;
  const auto& p = a.post_action;
  // Nothing to move and nothing to mark: success without touching the mailbox. "none" with
  // mark_as_read set goes on to the mail action below.
  if (p.action == "none" && !a.mark_as_read) co_return Status{};
  if (p.action == "trash") {
    // Trash is the one action that follows the caller's mark_as_read; the others below mark the
    // message read in any case.
    auto t = trash(app, m, a.mark_as_read);
    co_return co_await std::move(t);
  }
  MailActionArgs ma;
  ma.seq = a.seq;
  ma.uid = a.uid;
  ma.uid_validity = a.uid_validity;
  ma.message_id = a.message_id;
  ma.thread_id = a.thread_id;
  // "label" without a name is the mail action that only marks the message read.
  ma.action = p.action == "none" ? "label" : p.action;
  // PostAction has a single folder field. It is the target folder for a move and the label's name
  // for "label"; for the other actions it is not passed on.
  if (p.action == "move_to_folder") ma.folder = p.folder;
  if (p.action == "label") ma.label_name = p.folder;
  ma.mark_as_read = true;
  ma.apply_to_thread = a.apply_to_thread;
  auto running = run_mail_action(app, m.account, std::move(ma));
  co_return co_await std::move(running);
}

// The reason of a success: the lead sentence (one-click text or the model's reason), then
// what happened to the message.
AutoUnsubscribeResult success_result(const PostAction& p, std::string url, const std::string& lead_plain,
                                     const std::string& lead_for_failure, const Status& moved, bool one_click) {
  AutoUnsubscribeResult r;
  // Stays "unsubscribed" even when the move failed, because the sender has already been told; the
  // failed move shows only in reason and post_action_error.
  r.final_action = "unsubscribed";
  r.selected_url = std::move(url);
  if (moved) {
    // The one-click lead has no full stop and gets one here, while the model's reason is used as
    // it came. One-click with "archive" gives "Used one-click unsubscribe (RFC 8058). The email
    // was archived afterward."
    if (p.action == "none")
      r.reason = one_click ? lead_plain + "." : lead_plain;
    else
      r.reason = fmt::format("{}{} The email was {} afterward.", lead_plain, one_click ? "." : "", done_words(p));
  } else {
    // With the default action the caller named nothing, so the failed move is told in reason
    // alone.
    if (p.given) r.post_action_error = moved.error();
    if (one_click)
      r.reason = fmt::format("{}, but the message could not be {}: {}. It may still appear in your inbox.",
                             lead_for_failure, failed_words(p), moved.error());
    else
      r.reason = fmt::format("{} The message could not be {}: {}. It may still appear in your inbox.", lead_plain,
                             failed_words(p), moved.error());
  }
  return r;
}

Task<Result<AutoUnsubscribeResult>> apply_unsubscribe_failure_action(AppHandle app, std::string e,
                                                                     std::optional<std::string> selected,
                                                                     const Message& m) {
  const auto& id = m.account.id;
  // "left" and "trashed" come back as values, not errors, with the cause e inside the reason. Only
  // a failed trash turns the whole command into an error.
  if (m.args->on_failure == OnFailure::Leave) {
    log_line(fmt::format("[tovrand:unsubscribe] stage=auto_done outcome=left_after_failure account={}", id));
    co_return AutoUnsubscribeResult{"left", std::move(selected),
                                    fmt::format("Automated unsubscribe failed: {}. The message was left in place.", e),
                                    std::nullopt};
  }
  // Passes false whatever the caller's mark_as_read says: that wish belongs to a successful
  // unsubscribe.
  auto moving = trash(app, m, false);
  auto moved = co_await std::move(moving);
  if (!moved) {
    log_line(fmt::format("[tovrand:unsubscribe] stage=auto_trash_failed account={} trash_err={}", id, moved.error()));
    co_return failf("Automated unsubscribe failed and trashing the message also failed: {}", moved.error());
  }
  log_line(fmt::format("[tovrand:unsubscribe] stage=auto_done outcome=trashed_after_failure account={}", id));
  co_return AutoUnsubscribeResult{"trashed", std::move(selected),
                                  fmt::format("Automated unsubscribe failed: {}. The message was trashed instead.", e),
                                  std::nullopt};
}

Task<Result<AutoUnsubscribeResult>> perform_auto_unsubscribe(AppHandle app, const AutoUnsubscribeArgs& a,
                                                             CancelHandle token) {
  log_line(fmt::format(
      "[tovrand:unsubscribe] stage=auto_start account={} from={} subject={} links={} has_one_click={} "
      "mark_as_read={} on_failure={}",
      a.account_id, a.from, a.subject, a.unsubscribe_links.size(), a.one_click_url ? "true" : "false",
      a.mark_as_read ? "true" : "false", log_form(a.on_failure)));
  std::optional<Account> account;
  for (auto& acc : load_accounts(app))
    if (acc.id == a.account_id) {
      account = acc;
      break;
    }
  // Checked before the first metric, so an unknown account counts as no attempt.
  if (!account) {
    log_line(fmt::format("[tovrand:unsubscribe] stage=auto_account_missing account={}", a.account_id));
    co_return failf("Account {} not found", a.account_id);
  }
  Message m{*account, &a};
  const auto& id = account->id;
  // Counted once per run, even if one-click fails and the browser is tried next. The one-click
  // metrics further down count that step separately.
  emit_account_metric(app, id, "unsubscribe_tried");
  if (a.one_click_url) {
    emit_account_metric(app, id, "unsubscribe_one_click_tried");
    auto sending = send_one_click_unsubscribe(*a.one_click_url);
    auto sent = co_await std::move(sending);
    if (sent) {
      // The post action runs first, but its failure does not hold back the success metrics: the
      // unsubscribe itself went through. Only the auto_done log line depends on the move.
      auto moving = apply_post_action(app, m);
      auto moved = co_await std::move(moving);
      if (!moved)
        log_line(fmt::format("[tovrand:unsubscribe] stage=auto_one_click_trash_error account={} err={}", id,
                             moved.error()));
      emit_account_metric(app, id, "unsubscribe_one_click_succeeded");
      emit_account_metric(app, id, "unsubscribe_completed");
      if (moved) log_line(fmt::format("[tovrand:unsubscribe] stage=auto_done outcome=one_click account={}", id));
      co_return success_result(a.post_action, *a.one_click_url, "Used one-click unsubscribe (RFC 8058)",
                               "Used one-click unsubscribe (RFC 8058)", moved, true);
    }
    // A failed one-click request is not the end of the run: it falls through to the message's
    // links, and no failure action is taken yet.
    emit_account_metric(app, id, "unsubscribe_one_click_failed");
    log_line(fmt::format("[tovrand:unsubscribe] stage=auto_one_click_fallback account={} err={}", id, sent.error()));
  }
  auto choosing = select_unsubscribe_link(a.unsubscribe_links, a.from, a.subject, a.model_config);
  auto choice = co_await std::move(choosing);
  if (!choice) {
    log_line(fmt::format("[tovrand:unsubscribe] stage=auto_select_failed account={} err={}", id, choice.error()));
    // No link was chosen, so the result carries no URL and selectedUrl becomes null in the JSON.
    auto failing = apply_unsubscribe_failure_action(app, choice.error(), std::nullopt, m);
    co_return co_await std::move(failing);
  }
  // A cancel that came in during the one-click request or the link choice is noticed here, before
  // a browser is started. The message is left untouched.
  if (token.cancelled->load()) co_return fail("Cancelled");
  // The arguments carry no delivered-to address, hence the empty string, which adds no candidate.
  // Without a match, fill is empty and the browser run gets no address to fill in.
  auto fill = derive_unsubscribe_fill_address(account->email, a.to, a.cc, "");
  auto browsing = run_unsubscribe_browser(app, choice->url, fill, a.from, a.subject, token);
  auto browsed = co_await std::move(browsing);
  if (!browsed) {
    // A stopped run is the user's decision: no failure action follows it.
    if (browsed.error() == "Cancelled") co_return fail("Cancelled");
    log_line(fmt::format("[tovrand:unsubscribe] stage=auto_browser_failed account={} url={} err={}", id,
                         redact_url_for_log(choice->url), browsed.error()));
    // Unlike a failed choice, a failed browser run has a link, so the result names the page that
    // was tried.
    auto failing = apply_unsubscribe_failure_action(app, browsed.error(), choice->url, m);
    co_return co_await std::move(failing);
  }
  // Same order as after one-click: move the message, then count the completion whether or not the
  // move worked.
  auto moving = apply_post_action(app, m);
  auto moved = co_await std::move(moving);
  if (!moved)
    log_line(fmt::format("[tovrand:unsubscribe] stage=auto_post_browser_trash_error account={} err={}", id,
                         moved.error()));
  emit_account_metric(app, id, "unsubscribe_completed");
  if (moved) log_line(fmt::format("[tovrand:unsubscribe] stage=auto_done outcome=browser_unsubscribed account={}", id));
  co_return success_result(a.post_action, choice->url, choice->reason, choice->reason, moved, false);
}

}  // namespace

void set_slot_wait_seconds_for_tests(int seconds) { g_slot_wait_secs = seconds; }

// A missing value means "leave", so a message is trashed after a failure only on request. The
// match is exact: "Trash" with a capital is an error.
Result<OnFailure> parse_on_failure(const std::optional<std::string>& v) {
  if (!v || *v == "leave") return OnFailure::Leave;
  if (*v == "trash") return OnFailure::Trash;
  return failf("Invalid on_failure value {}: expected \"trash\" or \"leave\"", *v);
}

Result<PostAction> parse_post_action(const std::optional<std::string>& v, const std::optional<std::string>& folder) {
  PostAction p;
  // Without a named action the default "trash" stays, given stays false, and the folder argument
  // is ignored.
  if (!v) return p;
  // An action added here also needs its words in done_words and failed_words, whose last lines
  // would otherwise describe it as deleted or labeled, and its handling in apply_post_action.
  static constexpr std::string_view known[] = {"archive", "trash", "quarantine", "move_to_folder", "label", "none"};
  if (std::find(std::begin(known), std::end(known), *v) == std::end(known))
    return failf(
        "Invalid post_action value {}: expected \"archive\", \"trash\", \"quarantine\", \"move_to_folder\", "
        "\"label\" or \"none\"",
        *v);
  p.action = *v;
  p.folder = folder;
  p.given = true;
  return p;
}

Json serialize_auto_unsubscribe_result(const AutoUnsubscribeResult& r) {
  Json j = Json::object();
  // True for every result that gets this far, "left" and "trashed" included, so a reader must look
  // at finalAction to learn whether the unsubscribe worked.
  j["success"] = true;
  j["finalAction"] = r.final_action;
  j["selectedUrl"] = r.selected_url ? Json(*r.selected_url) : Json(nullptr);
  j["reason"] = r.reason;
  // Left out when there is no error, whereas selectedUrl is always written and may be null.
  if (r.post_action_error) j["postActionError"] = *r.post_action_error;
  return j;
}

Json serialize_subscription_unsubscribe_result(const SubscriptionUnsubscribeResult& r) {
  Json j = Json::object();
  j["unsubscribedUrl"] = r.unsubscribed_url ? Json(*r.unsubscribed_url) : Json(nullptr);
  j["trashedCount"] = r.trashed_count;
  j["unsubscribeOk"] = r.unsubscribe_ok;
  j["error"] = r.error ? Json(*r.error) : Json(nullptr);
  j["trashErrors"] = r.trash_errors;
  // The key appears only when an account was refused; error and unsubscribedUrl are always
  // present, null when empty.
  if (!r.trash_refused_account_ids.empty()) j["trashRefusedAccountIds"] = r.trash_refused_account_ids;
  return j;
}

std::optional<std::string> derive_unsubscribe_fill_address(std::string_view account_email,
                                                           const std::optional<std::string>& to,
                                                           const std::optional<std::string>& cc,
                                                           std::string_view delivered_to) {
  std::string a = lower_ascii_trimmed(account_email);
  auto at = a.find('@');
  // Refuses an account address with an empty side. In "ann@" the sign is at 3 and the size is 4,
  // so at + 1 >= size; in "@example.com" it is at 0.
  if (at == std::string::npos || at == 0 || at + 1 >= a.size()) return std::nullopt;
  std::string local = a.substr(0, at), domain = a.substr(at + 1);
  std::vector<std::string> cands;
  auto add = [&cands](std::string_view text) {
    if (text.empty()) return;
    for (auto& addr : mail::parse_address_list(text)) cands.push_back(lower_ascii_trimmed(addr));
  };
  // The order decides between several plus-tagged matches: To first, then the delivered-to
  // address, then Cc.
  if (to) add(*to);
  add(delivered_to);
  if (cc) add(*cc);
  // An exact match anywhere wins over a tagged one, so the account's plain address in Cc beats
  // "ann+news" in To.
  for (const auto& c : cands)
    if (c == a) return c;
  for (const auto& c : cands) {
    auto cat = c.find('@');
    if (cat == std::string::npos) continue;
    // The tag is cut on both sides: an account "ann+a" matches a recipient "ann+b" at the same
    // domain. The recipient is returned with its own tag.
    if (c.substr(cat + 1) == domain && cut_plus(std::string_view(c).substr(0, cat)) == cut_plus(local)) return c;
  }
  return std::nullopt;
}

// args is taken by value so that it lives in this frame; the steps below only borrow it.
Task<Result<AutoUnsubscribeResult>> auto_unsubscribe(AppHandle app, AutoUnsubscribeArgs args) {
  // Registered before the wait, so that a stop also reaches an attempt still queued for a slot.
  UnsubscribeAttemptGuard guard(app, UnsubscribeAttemptKind::Automatic);
  // Read once, so the wait, the log line and the error text agree on the number even if the
  // setting changes meanwhile.
  const int secs = g_slot_wait_secs.load();
  auto waiting = wait_for_unsubscribe_slot(app.st().unsubscribe_slots, guard.token(), std::chrono::seconds(secs));
  auto outcome = co_await std::move(waiting);
  // Neither a timeout nor a cancel owns a permit, and no request has been sent yet, so the run
  // ends here without a failure action, even with on_failure set to trash.
  if (outcome != SlotWaitOutcome::Acquired) {
    std::string err = "Cancelled";
    if (outcome == SlotWaitOutcome::TimedOut) {
      log_line(fmt::format("[tovrand:unsubscribe] stage=auto_backlog_full account={} waited_secs={}", args.account_id,
                           secs));
      err = fmt::format("Unsubscribe backlog full: timed out after {}s waiting for a browser slot", secs);
    } else {
      guard.token().cancelled->store(true);
    }
    log_line(fmt::format("[tovrand:unsubscribe] stage=auto_cancelled_before_start account={} err={}", args.account_id,
                         err));
    co_return fail(err);
  }
  // Built only after Acquired, when this call owns a permit. Declared after guard, it is destroyed
  // first, so the attempt is still registered at that moment.
  SemaphorePermit permit(app.st().unsubscribe_slots);
  // The wait can return Acquired although the flag is set: a free slot is taken without looking at
  // it, and a cancel can arrive just after the permit.
  if (guard.token().cancelled->load()) {
    log_line(fmt::format("[tovrand:unsubscribe] stage=auto_cancelled_after_permit account={}", args.account_id));
    co_return fail("Cancelled");
  }
  auto running = perform_auto_unsubscribe(app, args, guard.token());
  // Awaited here rather than handed back as a task, because guard, permit and args must outlive
  // the run.
  co_return co_await std::move(running);
}

}  // namespace tovrand::unsub
