// What the root view makes of each native event, as plain functions: the diagnostics
// entry it writes and the contact-sync progress it keeps.
import { formatDuration, plural } from "./format.js";

function accountFields(accountId, accountsById) {
  const out = { accountId };
  const email = accountsById?.get?.(accountId)?.email;
  if (email !== undefined) out.accountEmail = email;
  return out;
}

const isNumber = (v) => typeof v === "number" && Number.isFinite(v);

export function mailActionDiagnostic(p, accountsById) {
  if (p?.stage !== "done") return null;
  const shown = p.action === "label" && !p.target && p.markAsRead === true ? "mark_as_read" : p.action;
  let text;
  if (p.target) text = `${shown} → ${p.target}`;
  else if (["label", "move_to_folder", "quarantine"].includes(shown)) text = `${shown} (no target specified)`;
  else text = shown;
  const base = { kind: "mail_action", ...accountFields(p.accountId, accountsById) };
  if (p.error) return { ...base, status: "error", title: `Action failed: ${text}`, detail: String(p.error) };
  return { ...base, status: "success", title: `Action ${text} (${p.provider})` };
}

export function sweepDiagnostic(p, accountsById) {
  const base = { kind: "sweep", ...accountFields(p.accountId, accountsById) };
  if (p.error) {
    return { ...base, status: "error", title: `Sweep failed (${p.provider}/${p.kind})`, detail: String(p.error) };
  }
  const count = p.count ?? 0;
  return {
    ...base,
    status: count > 0 ? "success" : "info",
    title: `Sweep ${p.kind} (${p.provider})`,
    detail: `marked: ${count}`,
  };
}

// Mail a watcher listed but could not download (refused past the retries), as the catch-up
// and the steady passes say it: how many, of which account, and why.
const unreadableOf = (p) => (isNumber(p.unreadable) && p.unreadable > 0 ? p.unreadable : 0);
function unreadableText(p, base) {
  const unreadable = unreadableOf(p);
  const email = base.accountEmail ?? "this account";
  const reason = String(p.unreadableReason ?? "").trim();
  return `${unreadable} ${unreadable === 1 ? "message" : "messages"} of ${email} could not be read${reason ? `: ${reason}` : ""}`;
}

// Mail a catch-up listed but could not download is said, with the same line a scan's
// shortfall reads, never left out as if the inbox held no more.
export function catchupDiagnostic(p, accountsById) {
  const newCount = p.newCount ?? 0;
  const unreadable = unreadableOf(p);
  if (!p.error && !(newCount > 0) && !unreadable) return null;
  const base = { kind: "wake", ...accountFields(p.accountId, accountsById) };
  if (p.error) return { ...base, status: "error", title: `Catch-up failed (${p.provider})`, detail: String(p.error) };
  let detail = `caught up: ${plural(newCount, "message")}`;
  if (isNumber(p.lookbackMs) && p.lookbackMs > 0) detail += ` · looked back ${formatDuration(p.lookbackMs)}`;
  if (unreadable) {
    detail += ` · ${unreadableText(p, base)}`;
    return { ...base, status: "warning", title: `Catch-up incomplete (${p.provider})`, detail };
  }
  return { ...base, status: "success", title: `Catch-up complete (${p.provider})`, detail };
}

// A steady pass that could not read what it listed says so; the watcher tries it again.
export function pollDiagnostic(p, accountsById) {
  const base = { kind: "live_poll", ...accountFields(p.accountId, accountsById) };
  if (p.error) {
    return { ...base, status: "error", title: `Poll failed (${p.provider}/${p.mode})`, detail: String(p.error) };
  }
  const n = p.newCount ?? 0;
  if (unreadableOf(p)) {
    return {
      ...base,
      status: "warning",
      title: `Poll incomplete (${p.provider}/${p.mode})`,
      detail: `new messages: ${n} · ${unreadableText(p, base)}`,
    };
  }
  return {
    ...base,
    status: n > 0 ? "success" : "info",
    title: `Poll completed (${p.provider}/${p.mode})`,
    detail: `new messages: ${n}`,
  };
}

const CONNECTION_STATUS = { connected: "success", connecting: "info", disconnected: "warning" };

// The status is always applied to the list; an entry is written only when it changed
// from the last one seen for that account. Returns {entry, lastSeen}.
export function statusDiagnostic(p, lastSeen, accountsById) {
  const previous = lastSeen[p.id];
  if (previous === p.status) return { entry: null, lastSeen };
  const parts = [];
  if (previous !== undefined) parts.push(`transition: ${previous} → ${p.status}`);
  if (p.message) parts.push(`reason: ${p.message}`);
  const entry = {
    kind: "connectivity",
    status: CONNECTION_STATUS[p.status] ?? "error",
    title: `Connection ${p.status}`,
    ...accountFields(p.id, accountsById),
  };
  if (parts.length) entry.detail = parts.join(" · ");
  return { entry, lastSeen: { ...lastSeen, [p.id]: p.status } };
}

export function accountAddedDiagnostic(account) {
  const status = account.status;
  return {
    kind: "connectivity",
    status: status === "connected" ? "success" : status === "error" || status === "needs_reauth" ? "error" : "info",
    title: `Account added (${account.provider})`,
    detail: `initial status: ${status}`,
    accountId: account.id,
    accountEmail: account.email,
  };
}

export function accountRemovedDiagnostic(p) {
  return { kind: "connectivity", status: "info", title: "Account removed", accountId: p?.id };
}

const RESUME_SOURCES = { wallclock_skew: "wall-clock skew", run_event_resumed: "OS resume event" };

export function resumedDiagnostic(p) {
  const source = p?.source ? (RESUME_SOURCES[p.source] ?? p.source) : "unknown";
  let detail = `source: ${source}`;
  if (isNumber(p?.skewMs) && p.skewMs > 0) {
    detail += ` · slept ~${formatDuration(p.skewMs)} (watchers look back over this window)`;
  }
  return { kind: "wake", status: "info", title: "App resumed from sleep", detail };
}

// ---- contact sync ------------------------------------------------------------------

export const initialContactsSync = Object.freeze({ syncing: false, canceling: false, progress: null, failed: 0 });

const SKIP_REASONS = new Set(["disabled", "disabled_during_sync", "canceled", "not_implemented"]);
const resetCurrent = { currentFetched: 0, currentValid: 0, currentTotal: null };

// The next contact-sync state for one event; the same object when nothing changes.
export function contactsSyncReducer(state, name, p) {
  switch (name) {
    case "contacts:sync_started":
      return {
        syncing: true,
        canceling: false,
        failed: 0,
        progress: {
          completed: 0,
          total: p.totalAccounts,
          currentAccount: p.accountEmails?.[0] ?? null,
          totalFetched: 0,
          ...resetCurrent,
        },
      };
    case "contacts:sync_queue_appended":
      if (!state.progress) return state;
      return { ...state, progress: { ...state.progress, total: p.totalAccounts - state.failed } };
    case "contacts:sync_account_started":
      return {
        ...state,
        progress: {
          completed: p.index - state.failed,
          total: p.total - state.failed,
          currentAccount: p.accountEmail,
          totalFetched: state.progress?.totalFetched ?? 0,
          ...resetCurrent,
        },
      };
    case "contacts:sync_account_progress":
      if (!state.progress || state.progress.currentAccount !== p.accountEmail) return state;
      return {
        ...state,
        progress: {
          ...state.progress,
          currentFetched: p.fetched,
          currentValid: p.valid,
          currentTotal: p.total ?? state.progress.currentTotal,
        },
      };
    case "contacts:sync_account_completed": {
      const failed = !!p.error && p.error !== "not_implemented";
      if (failed) {
        const progress = state.progress
          ? {
              ...state.progress,
              total: Math.max(state.progress.completed, state.progress.total - 1),
              ...resetCurrent,
            }
          : null;
        return { ...state, failed: state.failed + 1, progress };
      }
      return {
        ...state,
        progress: {
          completed: p.index + 1 - state.failed,
          total: p.total - state.failed,
          currentAccount: state.progress?.currentAccount ?? p.accountEmail,
          totalFetched: (state.progress?.totalFetched ?? 0) + (p.fetched ?? 0),
          ...resetCurrent,
        },
      };
    }
    case "contacts:sync_completed":
    case "contacts:sync_canceled":
      return { ...state, syncing: false, canceling: false, progress: null };
    default:
      return state;
  }
}

export function contactsSyncDiagnostic(name, p) {
  if (name === "contacts:sync_started") {
    const emails = p.accountEmails ?? [];
    return {
      kind: "contacts_sync",
      status: "info",
      title: "Contacts sync started",
      detail: `${plural(p.totalAccounts, "account")}: ${emails.join(", ")}`,
    };
  }
  if (name !== "contacts:sync_account_completed") return null;
  const provider = p.provider || "?";
  const base = { kind: "contacts_sync", accountEmail: p.accountEmail };
  if (p.error && SKIP_REASONS.has(p.error)) {
    return { ...base, status: "info", title: `Contacts sync skipped (${provider})`, detail: `reason: ${p.error}` };
  }
  if (p.error) {
    return { ...base, status: "error", title: `Contacts sync failed (${provider})`, detail: `error: ${p.error}` };
  }
  return {
    ...base,
    status: "success",
    title: `Contacts synced (${provider})`,
    detail: plural(p.fetched ?? 0, "contact"),
  };
}
