// Who a subscription is and whether the user chose to keep it: the few answers the inbox
// scan and the Inbox Cleaner need, so both key a message's subscription the same way.
import { matchesProtection } from "../mail/protection.js";

const ADDRESS_RE = /^[a-z0-9._%+-]+@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}$/i;

export function isValidMailAddress(text) {
  const s = String(text ?? "");
  return s.length >= 1 && s.length <= 254 && ADDRESS_RE.test(s);
}

// {email (lower-case and valid, or ""), display}
export function parseAddress(text) {
  const raw = String(text ?? "");
  const m = /<([^>]*)>/.exec(raw);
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

// The foreign addresses of a To header: angle-bracket ones when there are any, else the
// comma-separated parts; lower-cased, valid, not one of the user's own.
export function foreignRecipients(to, accountEmails) {
  const text = String(to ?? "");
  const bracketed = [...text.matchAll(/<([^>]*)>/g)].map((m) => m[1]);
  const parts = bracketed.length > 0 ? bracketed : text.split(",");
  const own = accountEmails ?? new Set();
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

export function resolveInboxCleanerHistoryAction({ message, accountEmails, unsubscribeProtection, unsubscribedSenders }) {
  const key = inboxSubscriptionGroupKey(message, accountEmails)?.toLowerCase() ?? null;
  const protection = Array.isArray(unsubscribeProtection) ? unsubscribeProtection : [];
  if ((key !== null && matchesProtection(key, protection)) || matchesProtection(String(message?.from ?? ""), protection)) {
    return { ruleAction: null, historySource: "keep" };
  }
  if (key !== null && unsubscribedSenders?.has?.(key)) return { ruleAction: "trash", historySource: "unsubscribed" };
  return { ruleAction: null, historySource: null };
}

export function isProtectedCandidate(candidate, protection) {
  const list = Array.isArray(protection) ? protection : [];
  return matchesProtection(candidate?.email ?? "", list) || matchesProtection(candidate?.domain ?? "", list);
}
