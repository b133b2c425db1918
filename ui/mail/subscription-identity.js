// Who a subscription is, which key groups a message with its subscription, and whether the
// user chose to keep it. The Subscriptions view, the inbox scan records, the Inbox Cleaner
// and the decision engine all read these answers from here, so they never disagree.
import { matchesProtection } from "./protection.js";
import { angledMatch, angledMatches } from "./header-address.js";

const ADDRESS_RE = /^[a-z0-9._%+-]+@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}$/i;

// Bracketed subject prefixes that mark urgency or origin rather than a list's name.
const SUBJECT_TAG_STOP_WORDS = new Set([
  "action required", "external", "important", "urgent", "warning", "caution", "notice", "alert", "reminder", "fyi",
  "info", "update", "follow up", "follow-up", "critical", "high priority", "low priority", "confidential", "sensitive",
  "required", "attention",
]);

export function isValidMailAddress(text) {
  const s = String(text ?? "");
  return s.length >= 1 && s.length <= 254 && ADDRESS_RE.test(s);
}

const ownSet = (accountEmails) => {
  if (accountEmails instanceof Set) return accountEmails;
  return new Set((Array.isArray(accountEmails) ? accountEmails : []).map((e) => String(e ?? "").trim().toLowerCase()));
};

export function normalizeDomainInput(text) {
  let s = String(text ?? "").trim().toLowerCase();
  if (s.startsWith(".") || s.startsWith("@")) s = s.slice(1);
  if (s.startsWith("http://")) s = s.slice(7);
  else if (s.startsWith("https://")) s = s.slice(8);
  return s;
}

// {email (lower-case and valid, or ""), display}
export function parseAddress(text) {
  const raw = String(text ?? "");
  const m = angledMatch(raw);
  if (m) {
    const inner = m[1].toLowerCase().trim();
    const email = isValidMailAddress(inner) ? inner : "";
    let display = (raw.slice(0, m.index) + raw.slice(m.index + m[0].length)).trim();
    if (display.startsWith('"')) display = display.slice(1);
    if (display.endsWith('"')) display = display.slice(0, -1);
    return { email, display: display || email || inner };
  }
  const lower = raw.toLowerCase().trim();
  const email = isValidMailAddress(lower) ? lower : "";
  return { email, display: email || lower };
}

export function subjectListName(subject) {
  const s = String(subject ?? "");
  if (!s.startsWith("[")) return null;
  const end = s.indexOf("]", 1);
  if (end < 0) return null;
  const name = s.slice(1, end);
  return SUBJECT_TAG_STOP_WORDS.has(name.toLowerCase()) ? null : name;
}

export function identifySubscription(message, accountEmails) {
  const own = ownSet(accountEmails);
  const to = message?.to;
  if (to) {
    const email = parseAddress(to).email;
    if (email && !own.has(email)) return { kind: "group-to", groupEmail: email, groupDomain: email.slice(email.indexOf("@") + 1) };
  }
  const listName = subjectListName(message?.subject);
  if (listName !== null) return { kind: "list-subject", listName };
  return { kind: "direct" };
}

export function subscriptionIdentityKey(message, accountEmails) {
  const id = identifySubscription(message, accountEmails);
  if (id.kind === "group-to") return `group:${id.groupEmail}`;
  if (id.kind === "list-subject") return `subj:${id.listName.toLowerCase()}`;
  return `from:${parseAddress(message?.from).email}`;
}

// The foreign addresses of a To header: angle-bracket ones when there are any, else the
// comma-separated parts; lower-cased, valid, not one of the user's own.
export function foreignRecipients(to, accountEmails) {
  const text = String(to ?? "");
  const bracketed = angledMatches(text).map((m) => m[1]);
  const parts = bracketed.length > 0 ? bracketed : text.split(",");
  const own = ownSet(accountEmails);
  return parts.map((p) => p.trim().toLowerCase()).filter((a) => isValidMailAddress(a) && !own.has(a));
}

// The List-Id, else the one foreign group address the mail went to, else the sender.
export function inboxSubscriptionGroupKey(message, accountEmails) {
  const sender = parseAddress(message?.from).email;
  if (!sender) return null;
  const listId = String(message?.listId ?? "").trim().toLowerCase();
  if (listId) return listId;
  const foreign = foreignRecipients(message?.to, accountEmails);
  return foreign.length === 1 ? foreign[0] : sender;
}

export function isProtectedCandidate(candidate, protection) {
  const list = Array.isArray(protection) ? protection : [];
  return matchesProtection(candidate?.email ?? "", list) || matchesProtection(candidate?.domain ?? "", list);
}

export function resolveSubscriptionScan(candidate, protection) {
  const isProtected = isProtectedCandidate(candidate, protection);
  return { isProtected, assignment: isProtected ? "keep" : "unsubscribe" };
}

export function resolveInboxCleanerHistoryAction({ message, accountEmails, unsubscribeProtection, unsubscribedSenders }) {
  const key = inboxSubscriptionGroupKey(message, accountEmails)?.toLowerCase() ?? null;
  const protection = Array.isArray(unsubscribeProtection) ? unsubscribeProtection : [];
  if ((key !== null && matchesProtection(key, protection)) || matchesProtection(String(message?.from ?? ""), protection)) {
    return { ruleAction: null, historySource: "keep" };
  }
  if (key !== null && unsubscribedSenders?.has?.(key)) return { ruleAction: "trash", historySource: "unsubscribed" };
  return { ruleAction: null, historySource: null };
}

function resolve(input) {
  if (input?.mode === "scan") return { mode: "scan", ...resolveSubscriptionScan(input.candidate, input.protection) };
  const item = input?.item ?? {};
  return { mode: "history", identity: identifySubscription(item, input?.accountEmails), sender: parseAddress(item.from) };
}

export const subscriptionIdentity = Object.freeze({
  normalizeDomainInput,
  parseAddress,
  subjectListName,
  identifySubscription,
  subscriptionIdentityKey,
  inboxSubscriptionGroupKey,
  resolveSubscriptionScan,
  resolveInboxCleanerHistoryAction,
  resolve,
});

const SEARCH_FIELDS = ["email", "name", "sampleFrom", "sampleTo", "sampleSubject", "domain"];

export function matchesSubscriptionSearch(candidate, query) {
  const q = String(query ?? "").trim().toLowerCase();
  if (!q) return true;
  return SEARCH_FIELDS.some((f) => String(candidate?.[f] ?? "").toLowerCase().includes(q));
}
