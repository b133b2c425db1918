// Plain functions behind the account views: personal or professional, the status dot and
// label, where an activity item belongs, and the argument sets of preference changes.
import { CONSUMER_MAIL_DOMAINS, GMAIL_CONSUMER_DOMAINS, ICLOUD_CONSUMER_DOMAINS } from "./consumer-domains.js";
import { isEnabledAccount } from "../app/page-state.js";
import { readableError } from "../app/errors.js";

export function isConsumerMailDomain(domain) {
  if (!domain) return false;
  return CONSUMER_MAIL_DOMAINS.has(String(domain).toLowerCase());
}

function domainOf(email) {
  const text = String(email ?? "");
  const at = text.indexOf("@");
  if (at < 0) return "";
  const next = text.indexOf("@", at + 1);
  return text.slice(at + 1, next < 0 ? undefined : next).toLowerCase();
}

// "personal" or "professional".
export function accountType(email, provider) {
  const domain = domainOf(email);
  if (!domain) return "personal";
  const consumer =
    provider === "gmail" ? GMAIL_CONSUMER_DOMAINS : provider === "icloud" ? ICLOUD_CONSUMER_DOMAINS : CONSUMER_MAIL_DOMAINS;
  return consumer.has(domain) ? "personal" : "professional";
}

// Status → label and dot colour; the wizard's rows use a shorter re-authorisation label.
const STATUS = {
  connected: { label: "Connected", colorClass: "dot-emerald" },
  connecting: { label: "Connecting…", colorClass: "dot-yellow dot-pulse" },
  error: { label: "Error", colorClass: "dot-red" },
  disconnected: { label: "Disconnected", colorClass: "dot-grey" },
  needs_reauth: { label: "Needs re-authorization", colorClass: "dot-orange" },
};
const DISABLED = { label: "Disabled", colorClass: "dot-grey" };

export function accountStatusDisplay(account) {
  const enabled = isEnabledAccount(account);
  if (!enabled) return { enabled, status: "disconnected", ...DISABLED };
  const status = account?.status ?? "";
  const shown = Object.hasOwn(STATUS, status) ? STATUS[status] : { label: "", colorClass: "" };
  // An error says what went wrong: the watcher's last message, when it gave one.
  const message = status === "error" && typeof account?.statusMessage === "string" ? readableError(account.statusMessage.trim()) : "";
  return { enabled, status, ...shown, message };
}

export function wizardStatusDisplay(account) {
  const d = accountStatusDisplay(account);
  return d.enabled && d.status === "needs_reauth" ? { ...d, label: "Needs re-auth" } : d;
}

const sameAddress = (a, b) => typeof a === "string" && typeof b === "string" && a.toLowerCase() === b.toLowerCase();

// The e-mail an activity item belongs to: the current account with its id, else the
// address recorded for the id (spelled as a current account spells it).
export function activityAccountEmail(accountId, accounts, accountAliases) {
  const current = (accounts ?? []).find((a) => a.id === accountId);
  if (current) return current.email;
  const alias = accountAliases?.[accountId];
  if (typeof alias !== "string") return null;
  return (accounts ?? []).find((a) => sameAddress(a.email, alias))?.email ?? alias;
}

export function activityForAccount(activity, account, accounts, accountAliases) {
  return (activity ?? []).filter((item) =>
    sameAddress(activityAccountEmail(item?.accountId, accounts, accountAliases), account.email),
  );
}

// Every preference change carries autoUnsubscribeEnabled: the command clears the member
// when it is missing.
export function preferenceArgs(account, changes = {}) {
  return {
    id: account.id,
    enabled: account.enabled ?? null,
    autoUnsubscribeEnabled: account.autoUnsubscribeEnabled ?? null,
    ...changes,
  };
}


export const EMPTY_METRICS = Object.freeze({
  ruleMatches: 0,
  actionsTaken: 0,
  markAsRead: 0,
  allowed: 0,
  unsubscribeTried: 0,
  unsubscribeCompleted: 0,
  blocked: 0,
  errors: 0,
});
