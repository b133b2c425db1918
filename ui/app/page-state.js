// The page-wide state as plain functions: loading and migrating what local storage holds,
// the derived values, and the small list operations the root view applies.
import { isPlainObject } from "./storage.js";
import { defaultRules, migrateStoredRules, packIdsOfStoredRules } from "./neighbours.js";

export const DEFAULT_SETTINGS = Object.freeze({
  markAsReadByDefault: false,
  markAsReadNoMatterWhat: false,
  autoUnsubscribeByDefault: false,
  spamhausEnabled: true,
  postUnsubscribeAction: "archive",
  gmailApplyActionsToThread: false,
  unsubscribeFailureAction: "leave",
});

export function loadSettings(stored) {
  return { ...DEFAULT_SETTINGS, ...(isPlainObject(stored) ? stored : {}) };
}

// Stored rules are migrated; a built-in category missing from them is appended at the end.
export function loadRules(stored) {
  const builtIn = defaultRules();
  if (!Array.isArray(stored) || stored.length === 0) return builtIn.slice();
  const migrated = migrateStoredRules(stored);
  const categories = new Set(migrated.map((r) => r?.category));
  return [...migrated, ...builtIn.filter((r) => !categories.has(r.category))];
}

export function loadAppliedPackIds(stored, rules) {
  if (Array.isArray(stored) && stored.length > 0) return stored.filter((id) => typeof id === "string");
  return packIdsOfStoredRules(rules);
}

// Older entries {id, domain, label} become {id, key, name, deliveryKind "manual"}.
export function loadUnsubscribeProtection(stored, now = Date.now()) {
  try {
    if (!Array.isArray(stored)) return [];
    return stored.map((entry, index) => {
      if (typeof entry?.key === "string") return entry;
      const domain = typeof entry?.domain === "string" ? entry.domain : "";
      return {
        id: entry?.id ? entry.id : `migrated_${now}_${index}`,
        key: domain,
        name: entry?.label ? entry.label : domain,
        deliveryKind: "manual",
      };
    });
  } catch {
    return [];
  }
}

export function loadUnsubscribedSenders(stored) {
  if (!Array.isArray(stored)) return new Set();
  return new Set(stored.filter((s) => typeof s === "string").map((s) => s.toLowerCase()));
}

export function loadUnsubscribedHistory(stored) {
  try {
    if (!Array.isArray(stored)) return [];
    return stored.map((item) => ({ ...item, timestamp: new Date(item.timestamp) }));
  } catch {
    return [];
  }
}

function timeOf(item) {
  const t = item?.timestamp instanceof Date ? item.timestamp.getTime() : new Date(item?.timestamp).getTime();
  return Number.isFinite(t) ? t : 0;
}

// Completed unsubscribes of the activity feed join the history (oldest first); the same
// list comes back when nothing was new.
export function mergeUnsubscribedHistory(history, activity) {
  const known = new Set(history.map((h) => h.id));
  const added = (activity ?? []).filter((item) => item?.action === "unsubscribed" && !known.has(item.id));
  if (added.length === 0) return history;
  return [...history, ...added].sort((a, b) => timeOf(a) - timeOf(b));
}

// ---- accounts -------------------------------------------------------------------------

export const isEnabledAccount = (a) => a?.enabled !== false;
export const runMode = (a) => (a?.mode === "learning" ? "learning" : "live");
// An account's own automatic-unsubscribe switch, else the global default.
export function autoUnsubscribeEnabledOf(account, settings) {
  return typeof account?.autoUnsubscribeEnabled === "boolean" ? account.autoUnsubscribeEnabled : !!settings?.autoUnsubscribeByDefault;
}
const sameEmail = (a, b) => typeof a === "string" && typeof b === "string" && a.toLowerCase() === b.toLowerCase();

export function upsertAccount(list, account) {
  const i = list.findIndex((a) => a.id === account.id || sameEmail(a.email, account.email));
  if (i < 0) return [...list, account];
  const next = list.slice();
  next[i] = account;
  return next;
}

export function replaceAccount(list, account) {
  if (!list.some((a) => a.id === account.id)) return list;
  return list.map((a) => (a.id === account.id ? account : a));
}

export function removeAccount(list, id) {
  return list.filter((a) => a.id !== id);
}

// The watcher's latest status and its message ("" when it gave none), as the native side
// also answers them in `get_accounts`, so a re-read shows the same truth.
export function setAccountStatus(list, id, status, message) {
  if (!list.some((a) => a.id === id)) return list;
  const statusMessage = typeof message === "string" ? message : "";
  return list.map((a) => (a.id === id ? { ...a, status, statusMessage } : a));
}

export function setAccountMode(list, id, mode) {
  return list.map((a) => (a.id === id ? { ...a, mode } : a));
}

// The learning backlog of one account: previewed items that can still be replayed and
// that would do something. A message previewed twice (by the onboarding scan and again as
// new mail) is acted on once, so it counts once: `messageKeyOf` is the feed's key of the
// message an item names (null when it names none; each such item counts on its own).
export function previewedSummary(activity, accountId, messageKeyOf = () => null) {
  const items = (activity ?? []).filter(
    (item) => item.accountId === accountId && item.previewed === true && item.replay && item.action !== "allowed",
  );
  const messages = new Set();
  let unnamed = 0;
  for (const item of items) {
    const key = messageKeyOf(item);
    if (key === null || key === undefined) unnamed += 1;
    else messages.add(key);
  }
  const keys = new Set(items.map((item) => item.matchedRuleId || item.category || item.action));
  return { messageCount: messages.size + unnamed, ruleCount: keys.size };
}

// Which of the requested accounts may go live: enabled and in learning mode.
export function goLiveCandidates(requested) {
  return (requested ?? []).filter((a) => isEnabledAccount(a) && runMode(a) === "learning");
}

// ---- sidebar activity --------------------------------------------------------------

export const ACTIVITY_LABELS = [
  ["unsubscribing", "Unsubscribing"],
  ["deleting", "Deleting"],
  ["applying_rules", "Applying rules"],
  ["checking_mail", "Checking for mail"],
  ["scanning_subscriptions", "Checking subscriptions"],
  ["analyzing_email", "Analyzing email"],
];

// The sidebar's status line: the running kind of highest priority, else what is watched.
// "Watching" is true only while some account is enabled; without one nothing is watched.
export function statusLine(counts, accounts) {
  const busy = Object.values(counts).some((n) => n > 0);
  for (const [kind, label] of ACTIVITY_LABELS) {
    if ((counts[kind] ?? 0) > 0) return { label, busy };
  }
  if (accounts !== undefined) {
    const list = accounts ?? [];
    if (list.length === 0) return { label: "No account connected", busy };
    if (!list.some(isEnabledAccount)) return { label: "No account enabled", busy };
  }
  return { label: "Watching", busy };
}

export function addActivityCount(counts, kind, delta) {
  const n = (counts[kind] ?? 0) + delta;
  const next = { ...counts };
  if (n > 0) next[kind] = n;
  else delete next[kind];
  return next;
}

// ---- custom-rule upkeep ------------------------------------------------------------

export const CONSTRAINT_MEMBERS = [
  "senderConstraint",
  "subjectConstraint",
  "recipientConstraint",
  "ccConstraint",
  "listIdConstraint",
  "bodyContainsConstraint",
  "hasUnsubscribeLinkConstraint",
  "hasAttachmentConstraint",
  "attachmentNameConstraint",
  "inReplyToConstraint",
  "isDirectRecipientConstraint",
  "numRecipientsConstraint",
];

export function needsGeneratedTitle(rule) {
  const title = typeof rule?.title === "string" ? rule.title.trim() : "";
  return title === "" || /^filter\b/i.test(title);
}

export function needsConstraints(rule) {
  return rule?.constraintSourceDescription !== rule?.description;
}
