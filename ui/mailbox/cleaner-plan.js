// The Inbox Cleaner's plan: which records are acted on and how they are counted, the texts
// of a planned card, search texts, protection entries for kept subscriptions, and the
// apply run itself (mail actions first, then one unsubscribe per List-Id).
import { decodeHeaderWords } from "../mail/header-words.js";
import { countListGroups, messageKey } from "./scan-records.js";
import { inboxSubscriptionGroupKey, parseAddress, resolveInboxCleanerHistoryAction } from "../mail/subscription-identity.js";
import { messageRef } from "../mail/message-ref.js";
import { autoUnsubscribeArgs } from "../mail/auto-unsubscribe.js";
import { needsFolder } from "../mail/rule-action.js";
import { sidebarKindOf } from "./dispatch.js";
import { errorText as errText, goneOf, isThrottledRefusal } from "../app/errors.js";
import { providerRefusalText } from "../mail/scan/provider-wait.jsx";

export const ACTION_LABELS = Object.freeze({ archive: "Archive", trash: "Trash", move_to_folder: "Move", quarantine: "Quarantine", label: "Label" });
export const ACTIVITY_WORDS = Object.freeze({ archive: "archived", trash: "trashed", move_to_folder: "moved", quarantine: "quarantined", label: "labeled" });
export const UNSUBSCRIBED_REASONING = "Detected an unsubscribe link and completed the unsubscribe flow.";
export const FAILED_REASONING = "Automated unsubscribe failed.";
export const LEFT_REASONING = "Automated unsubscribe failed. The message was left in place.";
export const TRASHED_REASONING = "Automated unsubscribe failed and the message was trashed instead.";
export const TRASH_FAILED_REASONING = "Automated unsubscribe failed and trashing the message also failed.";
export const UNABLE_TO_UNSUBSCRIBE = "Unable to unsubscribe";

const trimmed = (v) => String(v ?? "").trim();

const noSubject = (r) => r?.subject || "(no subject)";

export const toMarkRead = (r) => !!r?.markAsRead && !r?.isRead;
export const isMailActionRecord = (r) => !r?.shouldUnsubscribe && (!!r?.ruleAction || toMarkRead(r));
export const isActionableRecord = (r) => !!r?.ruleAction || toMarkRead(r) || !!r?.shouldUnsubscribe;

// The user's own choice of actions for one message, made in the explain dialog: it
// replaces what the plan does with that message and leaves every rule as it was. The
// choice rides along on the record, so a later re-match of the plan keeps it; it can only
// keep an unsubscribe that the plan still holds.
export function withEditedActions(r, edit) {
  const action = edit?.ruleAction ?? null;
  const folder = needsFolder(action) ? trimmed(edit.folder) : null;
  // Whether the plan itself unsubscribes, remembered across edits that drop the unsubscribe.
  const planUnsubscribe = r.actionsEdited ? !!r.actionsEdited.planUnsubscribe : !!r.shouldUnsubscribe;
  const next = {
    ...r,
    ruleAction: action,
    folder,
    markAsRead: !!edit?.markAsRead,
    shouldUnsubscribe: !!edit?.unsubscribe && planUnsubscribe,
    actionsEdited: { ruleAction: action, folder, markAsRead: !!edit?.markAsRead, unsubscribe: !!edit?.unsubscribe, planUnsubscribe },
  };
  if (!isActionableRecord(next)) next.classificationStatus = "allowed";
  return next;
}

// The post-unsubscribe setting yields to actions the user chose for this message.
export const postActionOf = (r, settings) => (r?.actionsEdited ? null : settings?.postUnsubscribeAction);

export function groupKeyOf(r) {
  if (r?.ruleAction) return r.matchedRuleId || "__rule_action__";
  if (r?.shouldUnsubscribe) return "__unsubscribe_only__";
  return "__mark_as_read__";
}
export function groupLabelOf(r) {
  if (r?.ruleAction) return r.ruleLabel || "Rule";
  return r?.shouldUnsubscribe ? "Unsubscribe" : "Mark as read";
}

// Counts on buttons and headers. A figure that says "emails" or "messages" counts e-mails:
// every message a mail action will reach, as the done screen counts them (the messages of
// an unsubscribed list that follow its unsubscribe with the same action among them). The
// unsubscribes count lists: the messages that share a List-Id are unsubscribed once.
export function planCounts(actions, kept, settings) {
  const open = actions.filter((a) => !kept.has(messageKey(a)) && isActionableRecord(a));
  const followers = splitUnsubscribes(open.filter((a) => a.shouldUnsubscribe)).flatMap((e) => e.siblings);
  const follows = followers.filter((r) => !!followUpOf(r, settings) || !!r.markAsRead);
  return {
    messages: open.length,
    emails: open.filter(isMailActionRecord).length + follows.length,
    unsubscribes: countListGroups(open.filter((a) => a.shouldUnsubscribe)),
  };
}

const s = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function applyButtonLabel({ messages, emails, unsubscribes }) {
  if (messages === 0) return "Keep All";
  if (emails === 0 && unsubscribes > 0) return `Clean ${s(unsubscribes, "unsub")}`;
  return `Clean ${s(emails, "email")}${unsubscribes > 0 ? ` + ${s(unsubscribes, "unsub")}` : ""}`;
}

// ' to "Promo"' after an action that names a folder, else nothing.
export function targetPart(action, folder) {
  return needsFolder(action) && trimmed(folder) ? ` to "${trimmed(folder)}"` : "";
}

// "Archive · mark read", "Move to "Promo"", "Mark as read".
export function plannedActionText(r, settings) {
  const parts = [];
  if (r.shouldUnsubscribe) {
    const post = postActionOf(r, settings);
    if (post && ACTION_LABELS[post]) parts.push(`${ACTION_LABELS[post]}${targetPart(post, settings?.postUnsubscribeFolder)}`);
    else if (r.ruleAction) parts.push(`${ACTION_LABELS[r.ruleAction]}${targetPart(r.ruleAction, r.folder)}`);
    if (toMarkRead(r)) parts.push("mark read");
    return parts.join(" · ");
  }
  if (r.ruleAction) {
    parts.push(`${ACTION_LABELS[r.ruleAction]}${targetPart(r.ruleAction, r.folder)}`);
    if (toMarkRead(r)) parts.push("mark read");
    return parts.join(" · ");
  }
  return "Mark as read";
}

const decoded = (v) => {
  try {
    return decodeHeaderWords(String(v ?? ""));
  } catch {
    return String(v ?? "");
  }
};

// Search texts are built once per record (records are replaced, never changed), so a
// keystroke costs one substring test per record.
const matchedTexts = new WeakMap();
const nonMatchingTexts = new WeakMap();

export function matchedSearchText(r) {
  let text = matchedTexts.get(r);
  if (text === undefined) {
    text = [
      r.from, r.to, r.cc, r.subject, r.category, r.ruleLabel, r.ruleAction, r.folder, r.accountId, r.seq, r.matchedRuleId,
      toMarkRead(r) ? "mark read" : "", r.shouldUnsubscribe ? "unsubscribe" : "", ...(r.unsubscribeLinks ?? []),
    ].map(decoded).join("\n").toLowerCase();
    matchedTexts.set(r, text);
  }
  return text;
}

export function nonMatchingSearchText(r, accountEmail) {
  let byAccount = nonMatchingTexts.get(r);
  if (byAccount === undefined) nonMatchingTexts.set(r, (byAccount = new Map()));
  let text = byAccount.get(accountEmail);
  if (text === undefined) {
    const domain = parseAddress(r.from).email.split("@")[1] ?? "";
    const headers = [r.from, r.to, r.cc, r.subject, r.category, r.ruleLabel, r.accountId, accountEmail, domain].map(decoded);
    text = [...headers, String(r.body ?? "")].join("\n").toLowerCase();
    byAccount.set(accountEmail, text);
  }
  return text;
}

// The protection entry a kept subscription leaves, or null without a group key.
export function protectionEntryFor(r, accountEmails, now = Date.now()) {
  const key = inboxSubscriptionGroupKey(r, accountEmails)?.toLowerCase();
  if (!key) return null;
  const sender = parseAddress(r.from);
  const listId = trimmed(r.listId);
  return {
    id: `protect_${now}_${Math.random().toString(36).slice(2, 10)}`,
    key,
    name: listId || (sender.display !== sender.email ? sender.display : "") || key,
    listId: listId || undefined,
    senderEmail: sender.email,
    sampleSubject: r.subject ?? "",
    deliveryKind: listId ? "list" : key !== sender.email ? "group" : "direct",
  };
}

// A stored or loaded plan seen through the current protection list: a record whose
// subscription is now kept loses its unsubscribe, and drops out when nothing else is left.
export function applyProtection(records, { accountEmails, unsubscribeProtection, unsubscribedSenders }) {
  return records.map((r) => {
    if (!r.shouldUnsubscribe) return r;
    const history = resolveInboxCleanerHistoryAction({ message: r, accountEmails, unsubscribeProtection, unsubscribedSenders });
    if (history.historySource !== "keep") return r;
    const next = { ...r, shouldUnsubscribe: false };
    if (!isActionableRecord(next)) next.classificationStatus = "allowed";
    return next;
  });
}

// ---- applying ---------------------------------------------------------------------------

export function activityItemId(r, action, now = Date.now()) {
  return r.messageId ? `inbox-cleaner-${r.accountId}-${r.messageId}-${action}` : `inbox-cleaner-${r.accountId}-${r.seq}-${action}-${now}`;
}

export function activityItemOf(r, action, extras = {}, now = new Date()) {
  return {
    id: activityItemId(r, action, now.getTime()),
    accountId: r.accountId,
    seq: r.seq,
    uid: r.uid,
    uidValidity: r.uidValidity,
    messageId: r.messageId,
    threadId: r.threadId,
    from: r.from,
    to: r.to,
    subject: r.subject,
    category: r.category,
    confidence: r.confidence,
    action,
    folder: r.folder ?? undefined,
    reasoning: r.reasoning,
    customRuleReasoning: r.customRuleReasoning,
    matchedRuleId: r.matchedRuleId,
    oneClickUnsubscribeUrl: r.oneClickUnsubscribeUrl,
    timestamp: now,
    debugTrace: r.debugTrace,
    ...extras,
  };
}

const withFinal = (trace, finalAction) => (trace && typeof trace === "object" ? { ...trace, finalAction } : trace);

// The unsubscribe queue keeps the first record of each List-Id; the others follow it.
export function splitUnsubscribes(records) {
  const queue = [];
  const byList = new Map();
  for (const r of records) {
    const id = trimmed(r.listId);
    if (id && byList.has(id)) {
      byList.get(id).siblings.push(r);
      continue;
    }
    const entry = { record: r, siblings: [] };
    queue.push(entry);
    if (id) byList.set(id, entry);
  }
  return queue;
}

// The mail action that follows an unsubscribe: the post-unsubscribe setting, else the rule's.
export function followUpOf(r, settings) {
  const post = postActionOf(r, settings);
  if (post && post !== "none" && ACTIVITY_WORDS[post]) return { action: post, folder: settings?.postUnsubscribeFolder ?? null };
  if (r.ruleAction) return { action: r.ruleAction, folder: r.folder ?? null };
  return null;
}

export function mailRequestOf(r, action, folder, applyToThread) {
  const req = {
    ...messageRef(r),
    action,
    markAsRead: !!r.markAsRead,
    applyToThread: !!applyToThread,
  };
  if (action === "label") {
    const name = trimmed(folder);
    if (name) req.labelName = name;
  } else if (folder) req.folder = folder;
  return req;
}


// iCloud mail actions in flight at once during an apply (see runApply).
export const ICLOUD_MAIL_WINDOW = 64;
// Gmail and Outlook mail actions of one account in flight at once.
export const API_MAIL_WINDOW = 4;

// What `fn` of runMailWindows answers for a record whose action ended because the provider
// kept asking its account to slow down.
export const ACCOUNT_REFUSING = Symbol("account refusing");

// Mail actions of many messages, each account in a window of its own, so an account whose
// provider holds its requests never holds the slots of another: the native side runs one
// account's iCloud actions one at a time and takes those waiting behind the running one into
// its next IMAP command, so a wide window of them is what lets a large apply go as a few
// commands; the other providers keep four in flight per account. Once an action of an account
// ends with ACCOUNT_REFUSING, none of that account's later records is sent: each would wait
// out the same refusal for its whole retry bound. Those go to `onNotSent(record)` as they are
// passed over, and come back as `notSent`, in order; `onRefusing(accountId)` is told once,
// when the account stops. The Cleaner's apply and the going-live replay both send through it.
export async function runMailWindows(records, { providerOf, runPool, onNotSent, onRefusing }, fn) {
  const byAccount = new Map();
  for (const r of records) {
    if (!byAccount.has(r.accountId)) byAccount.set(r.accountId, []);
    byAccount.get(r.accountId).push(r);
  }
  const notSent = new Set();
  await Promise.all(
    [...byAccount].map(([accountId, list]) => {
      let refusing = false;
      const window = providerOf(accountId) === "icloud" ? ICLOUD_MAIL_WINDOW : API_MAIL_WINDOW;
      return runPool(list, window, async (r) => {
        if (refusing) {
          notSent.add(r);
          onNotSent?.(r);
          return;
        }
        if ((await fn(r)) === ACCOUNT_REFUSING && !refusing) {
          refusing = true;
          onRefusing?.(accountId);
        }
      });
    }),
  );
  return { notSent: records.filter((r) => notSent.has(r)) };
}

const STOPPED = Symbol("stopped");

// One apply run. deps: dispatch(request), autoUnsubscribe(args) → reply, record(item),
// claim(record) → {ok, entry} and release(record) (the message record: a message another
// view acted on, or is acting on, is skipped, taken right before its call would go out, and
// counted in outcome.skipped or outcome.busy), isCurrent(), runPool(items, limit, fn), providerOf(accountId), settings, modelConfig,
// beginSidebarActivity, onProgress({mail, unsub}), onApplied(record) once for every record
// whose change went through (so it can leave the stored plan at once), onAccountRefusing(
// accountId) once an account's provider kept refusing it and it is sent no more.
// The answer also tells what really happened: emails filtered, senders unsubscribed, and
// senders whose unsubscribe failed and whose mail was trashed instead; `notDone` holds the
// records left unchanged because their provider kept refusing the account (a later apply
// can do them).
export async function runApply(work, deps) {
  const { settings = {}, isCurrent } = deps;
  const applyToThread = !!settings.gmailApplyActionsToThread;
  const limitFor = (records) => (records.some((r) => deps.providerOf(r.accountId) === "icloud") ? 1 : 4);
  const mailQueue = work.filter(isMailActionRecord);
  const unsubQueue = splitUnsubscribes(work.filter((r) => r.shouldUnsubscribe));
  const siblingFollowUps = unsubQueue.reduce((n, e) => n + e.siblings.length, 0);
  const totals = { mail: mailQueue.length + siblingFollowUps, unsub: unsubQueue.length };
  const done = { mail: 0, unsub: 0 };
  const applied = { mail: 0, unsub: 0 };
  const failures = [];
  const outcome = { filtered: 0, unsubscribed: 0, trashedInstead: 0, skipped: 0, busy: 0 };
  // Messages not changed because their provider kept refusing the account: named in the
  // summary with the reason in words, and kept for a later apply.
  const notDone = [];
  // The accounts whose provider kept refusing them in this run: nothing more is sent to them,
  // neither their messages nor the follow-ups and fallback trash of an unsubscribe.
  const refusing = new Set();
  const stopAccount = (accountId) => {
    if (refusing.has(accountId)) return;
    refusing.add(accountId);
    deps.onAccountRefusing?.(accountId);
  };
  // A follow-up to an account that is refusing is not sent; one that meets the refusal stops
  // the account. Either way the message is named not done, not failed. True when it was one.
  const refusedFollowUp = (r, e) => {
    if (e === undefined ? !refusing.has(r.accountId) : !isThrottledRefusal(e)) return false;
    if (e !== undefined) {
      stopAccount(r.accountId);
      deps.record(activityItemOf(r, "error", { error: refusalOf(r) }));
    }
    notDone.push(r);
    return true;
  };
  const appliedRecord = (r) => deps.onApplied?.(r);
  // Taken right before acting, in the same step as the check: another view (the going-live
  // replay, Live, the Dropzone) may have acted on the message since the plan was made, or be
  // acting on it now. A message acted on leaves the plan; one another view holds stays in it
  // (that view may yet fail).
  const alreadyActed = (r) => {
    const taken = deps.claim ? deps.claim(r) : { ok: true };
    if (taken.ok) return false;
    if (taken.entry?.state === "acting") outcome.busy += 1;
    else {
      outcome.skipped += 1;
      appliedRecord(r);
    }
    return true;
  };
  // Whatever path a claimed message took, a claim left with no outcome written is given back.
  const claimed = async (r, fn) => {
    try {
      return await fn();
    } finally {
      deps.release?.(r);
    }
  };
  const progress = () => deps.onProgress?.({ mail: { done: done.mail, total: totals.mail }, unsub: { done: done.unsub, total: totals.unsub } });
  progress();

  // Every call shows in the sidebar while it runs: "deleting" for trash, else "applying_rules".
  const dispatch = async (request) => {
    const release = deps.beginSidebarActivity?.(sidebarKindOf(request.action));
    try {
      await deps.dispatch(request);
    } finally {
      release?.();
    }
  };
  const sendMail = async (r, action, folder) => {
    await dispatch(mailRequestOf(r, action, folder, applyToThread));
    deps.record(activityItemOf(r, ACTIVITY_WORDS[action], action === "label" && folder ? { folder: trimmed(folder) } : {}));
  };

  const applyMail = async (r) => {
    if (!isCurrent()) return;
    if (alreadyActed(r)) {
      done.mail += 1;
      progress();
      return;
    }
    return await claimed(r, () => mailOf(r));
  };
  // Why a message of an account its provider kept refusing was not changed.
  const refusalOf = (r) => providerRefusalText(deps.providerOf(r.accountId));
  const mailOf = async (r) => {
    const action = r.ruleAction ?? "label";
    const folder = r.ruleAction ? r.folder : null;
    try {
      await sendMail(r, action, folder);
      applied.mail += 1;
      outcome.filtered += 1;
      appliedRecord(r);
    } catch (e) {
      const throttled = isThrottledRefusal(e);
      const text = throttled ? refusalOf(r) : errText(e);
      deps.record(activityItemOf(r, "error", { error: text, ...goneOf(e) }));
      if (throttled) notDone.push(r);
      else failures.push(`${noSubject(r)}: ${text}`);
      deps.log?.(
        `apply_mail_action failure runId=${deps.runId} accountId=${r.accountId} provider=${deps.providerOf(r.accountId)} seq=${r.seq} uid=${r.uid ?? ""} messageId=${r.messageId ?? ""} action=${action} error=${errText(e)}`,
      );
      if (throttled) return ACCOUNT_REFUSING;
    } finally {
      done.mail += 1;
      progress();
    }
    return null;
  };

  // The failure path of one record after its unsubscribe did not work out.
  const failurePath = async (r, error) => {
    if (!isCurrent()) return false;
    if (settings.unsubscribeFailureAction !== "trash") {
      deps.record(activityItemOf(r, "allowed", { reasoning: LEFT_REASONING, unsubscribeFailureReason: LEFT_REASONING, debugTrace: withFinal(r.debugTrace, "left") }));
      failures.push(`${noSubject(r)}: ${error}`);
      return false;
    }
    if (refusedFollowUp(r)) return false;
    try {
      await dispatch(mailRequestOf(r, "trash", null, applyToThread));
    } catch (e) {
      if (refusedFollowUp(r, e)) return false;
      const trashError = errText(e);
      deps.record(activityItemOf(r, "error", { error: trashError, ...goneOf(e), reasoning: TRASH_FAILED_REASONING, debugTrace: withFinal(r.debugTrace, "error") }));
      failures.push(`${noSubject(r)}: ${error} | fallback trash: ${trashError}`);
      return false;
    }
    deps.record(activityItemOf(r, "trashed", { reasoning: TRASHED_REASONING, unsubscribeFailureReason: TRASHED_REASONING, debugTrace: withFinal(r.debugTrace, "trashed") }));
    appliedRecord(r);
    return true;
  };

  // Siblings of a List-Id share their group's outcome.
  const followSiblings = async (siblings, result) => {
    for (const r of siblings) {
      if (!isCurrent()) return;
      if (alreadyActed(r)) {
        done.mail += 1;
        progress();
        continue;
      }
      await claimed(r, () => followOne(r, result));
      done.mail += 1;
      progress();
    }
  };
  const followOne = async (r, result) => {
    {
      if (result.ok) {
        const f = followUpOf(r, settings);
        const action = f?.action ?? (r.markAsRead ? "label" : null);
        if (action) {
          if (refusedFollowUp(r)) return;
          try {
            await sendMail(r, action, f?.folder ?? null);
            applied.mail += 1;
            outcome.filtered += 1;
            appliedRecord(r);
          } catch (e) {
            if (refusedFollowUp(r, e)) return;
            const text = errText(e);
            deps.record(activityItemOf(r, "error", { error: text, ...goneOf(e) }));
            failures.push(`${noSubject(r)}: ${text}`);
          }
        } else appliedRecord(r);
      } else if (await failurePath(r, result.error)) applied.mail += 1;
    }
  };

  const applyUnsubscribe = async ({ record: r, siblings }) => {
    if (!isCurrent()) return;
    if (alreadyActed(r)) {
      done.unsub += 1;
      // The list's unsubscribe was already handled: its other messages wait for it no longer
      // and are left as they are.
      done.mail += siblings.length;
      progress();
      return;
    }
    const result = await claimed(r, () => unsubscribeOne(r));
    if (result === STOPPED) return;
    // A group whose unsubscribe was answered "trashed"/"left" by the native side takes the
    // same failure path for its siblings as a failed call.
    await followSiblings(siblings, result?.ok ? { ok: true } : { ok: false, error: result?.error ?? UNABLE_TO_UNSUBSCRIBE });
  };
  const unsubscribeOne = async (r) => {
    const release = deps.beginSidebarActivity?.("unsubscribing");
    let result;
    try {
      const follow = followUpOf(r, settings);
      let reply = null;
      let error = null;
      try {
        reply = await deps.autoUnsubscribe(
          autoUnsubscribeArgs(r, {
            markAsRead: r.markAsRead,
            modelConfig: deps.modelConfig,
            applyToThread,
            onFailure: settings.unsubscribeFailureAction,
            postAction: follow?.action,
            postActionFolder: follow?.folder,
          }),
        );
        if (!reply?.success) error = UNABLE_TO_UNSUBSCRIBE;
      } catch (e) {
        error = errText(e);
      }
      if (!isCurrent()) return STOPPED;
      const url = reply?.selectedUrl || r.unsubscribeLinks?.[0];
      if (error) {
        result = { ok: false, error };
        if (await failurePath(r, error)) {
          applied.unsub += 1;
          outcome.trashedInstead += 1;
        }
      } else if (reply.finalAction === "trashed" || reply.finalAction === "left") {
        const reason = reply.reason || FAILED_REASONING;
        deps.record(
          activityItemOf(r, reply.finalAction === "trashed" ? "trashed" : "allowed", {
            reasoning: reason,
            unsubscribeFailureReason: reason,
            unsubscribeUrl: url,
            debugTrace: withFinal(r.debugTrace, reply.finalAction),
          }),
        );
        if (reply.finalAction === "trashed") {
          applied.unsub += 1;
          outcome.trashedInstead += 1;
          appliedRecord(r);
        } else failures.push(`${noSubject(r)}: ${reason}`);
        result = { ok: false, error: reason, settled: true };
      } else {
        deps.record(
          activityItemOf(r, "unsubscribed", {
            reasoning: reply.reason || UNSUBSCRIBED_REASONING,
            unsubscribeUrl: url,
            debugTrace: withFinal(r.debugTrace, "unsubscribed"),
          }),
        );
        outcome.unsubscribed += 1;
        result = { ok: true };
        if (reply.postActionError) {
          if (await failurePath(r, String(reply.postActionError))) applied.unsub += 1;
        } else {
          applied.unsub += 1;
          appliedRecord(r);
        }
      }
    } finally {
      release?.();
      done.unsub += 1;
      progress();
    }
    return result;
  };

  const onNotSent = (r) => {
    notDone.push(r);
    done.mail += 1;
    progress();
  };
  await runMailWindows(mailQueue, { ...deps, onNotSent, onRefusing: stopAccount }, applyMail);
  if (!isCurrent()) return null;
  if (unsubQueue.length > 0) {
    await deps.runPool(unsubQueue, limitFor(unsubQueue.flatMap((e) => [e.record, ...e.siblings])), applyUnsubscribe);
  }
  if (!isCurrent()) return null;
  // The messages a refusing provider kept from the apply, one line per reason.
  const refused = [];
  for (const r of notDone) {
    const text = refusalOf(r);
    let group = refused.find((g) => g.text === text);
    if (!group) refused.push((group = { text, subjects: [] }));
    group.subjects.push(noSubject(r));
  }
  return { totals, applied, failures, outcome, notDone, refused };
}

// How many messages of the apply were not changed, whatever kept them.
export const unchangedCount = ({ failures, notDone = [] }) => failures.length + notDone.length;

// What the done screen says went wrong: the count applied, the messages a provider's lasting
// refusal kept from the apply (how many, why, the first of them, and that they wait in the
// last scan), then the first few other failures.
export function summaryErrorText({ totals, applied, failures, refused = [] }) {
  if (failures.length === 0 && refused.length === 0) return null;
  const parts = [`Applied ${applied.mail}/${totals.mail} mail actions and ${applied.unsub}/${totals.unsub} unsubscribe actions.`];
  for (const { text, subjects } of refused) {
    const n = subjects.length;
    const named = subjects.slice(0, 3).join(", ") + (n > 3 ? ", …" : "");
    parts.push(
      `${n.toLocaleString("en-US")} ${n === 1 ? "email was" : "emails were"} not changed because ${text} (${named}); ${n === 1 ? "it stays" : "they stay"} in the last scan to try again later.`,
    );
  }
  if (failures.length > 0) parts.push(`Some messages were not changed: ${failures.slice(0, 3).join(" | ")}`);
  return parts.join(" ");
}
