// The tabs of the root view, their badges and keyboard cycling.
import { isEnabledAccount } from "./page-state.js";

// mount: "active" = mounted only while its tab is shown; "always" = kept mounted, hidden.
// clip: the tab area clips and the view scrolls inside.
export const TABS = [
  { id: "briefings", label: "Briefings", mount: "active", clip: true },
  { id: "accounts", label: "Accounts", mount: "active", clip: true },
  { id: "model", label: "AI Model", mount: "active", clip: true },
  { id: "rules", label: "Rules", mount: "active", clip: true },
  { id: "contacts", label: "Contacts", mount: "active", clip: true },
  { id: "subscriptions", label: "Subscriptions", mount: "always", clip: true },
  { id: "inboxCleaner", label: "Inbox Cleaner", mount: "always", clip: true },
  { id: "dropzone", label: "Dropzone", mount: "always", clip: false },
  { id: "activity", label: "Activity", mount: "active", clip: false },
  { id: "analytics", label: "Analytics", mount: "always", clip: true },
  { id: "diagnostics", label: "Diagnostics", mount: "always", clip: false },
];
export const HELP_TAB = { id: "help", label: "Help", mount: "always", clip: false };
export const ALL_TABS = [...TABS, HELP_TAB];

export function tabInfo(id) {
  return ALL_TABS.find((t) => t.id === id) ?? null;
}

// The sidebar's tabs in order, then "help": the order Ctrl+] and Ctrl+[ walk through.
export function tabCycle(diagnosticsEnabled) {
  return [...TABS.filter((t) => t.id !== "diagnostics" || diagnosticsEnabled).map((t) => t.id), "help"];
}

export function cycleTab(current, step, diagnosticsEnabled) {
  const cycle = tabCycle(diagnosticsEnabled);
  const i = cycle.indexOf(current);
  const from = i < 0 ? 0 : i;
  return cycle[(from + step + cycle.length) % cycle.length];
}

// {kind: "warning"} or {kind: "text", text}.
export function accountsBadge(accounts) {
  const enabled = accounts.filter(isEnabledAccount);
  if (enabled.some((a) => a.status === "needs_reauth")) return { kind: "warning" };
  return { kind: "text", text: `${enabled.length} of ${accounts.length}` };
}

export function rulesBadgeText(rules, customRules) {
  const all = [...(rules ?? []), ...(customRules ?? [])];
  return `${all.filter((r) => r?.enabled !== false).length} of ${all.length}`;
}

const CONTACT_SCOPE_PROVIDERS = new Set(["gmail", "outlook"]);

// "spinner", "warning" or null.
export function contactsBadge(accounts, syncing) {
  if (syncing) return "spinner";
  const trouble = accounts.some(
    (a) =>
      isEnabledAccount(a) &&
      a.contactsSyncEnabled !== false &&
      ((CONTACT_SCOPE_PROVIDERS.has(a.provider) && a.contactsScopeGranted !== true) ||
        (!!a.contactsLastSyncError && a.contactsLastSyncError !== "not_implemented")),
  );
  return trouble ? "warning" : null;
}

// "spinner", "bolt" or null.
export function subscriptionsBadge(running, settings, accounts) {
  if (running) return "spinner";
  if (settings?.autoUnsubscribeByDefault && accounts.some((a) => a.autoUnsubscribeEnabled !== false)) return "bolt";
  return null;
}
