// The diagnostics log: the newest 200 records of what happened in the background,
// kept in page memory only. The store is one window-global object so that every copy
// of this module (and every area that records) shares it.
import { useSyncExternalStore } from "react";
import { readStoredText, writeStoredText, KEYS } from "./storage.js";

const GLOBAL_NAME = "__tovrand_diagnostics_store__";
export const MAX_ENTRIES = 200;
export const MAX_SUMMED_REPORTS = 100;
const SUMMED_KINDS = new Set(["live_poll", "sweep"]);

export const DIAGNOSTIC_KINDS = [
  ["connectivity", "Connectivity"],
  ["live_poll", "Live Poll"],
  ["wake", "Wake from Sleep"],
  ["unsubscribe", "Unsubscribe"],
  ["auto_reply", "Auto-reply"],
  ["mail_action", "Mail Action"],
  ["sweep", "Sweep"],
  ["contacts_sync", "Contacts Sync"],
  ["briefing", "Briefing"],
  ["other", "Other"],
];
const KIND_LABELS = new Map(DIAGNOSTIC_KINDS);
export function kindLabel(kind) {
  return KIND_LABELS.get(kind) ?? kind;
}
export function isSummedKind(kind) {
  return SUMMED_KINDS.has(kind);
}

function store() {
  let s = globalThis[GLOBAL_NAME];
  if (!s) {
    s = { entries: [], counter: 0, listeners: new Set(), enabledListeners: new Set() };
    globalThis[GLOBAL_NAME] = s;
  }
  return s;
}

function notify(s) {
  for (const fn of [...s.listeners]) {
    try {
      fn();
    } catch (e) {
      console.error("diagnostics listener failed:", e);
    }
  }
}

// Records one event. input: {kind, status, title, timestamp?, accountId?, accountEmail?, detail?}.
export function addDiagnostic(input) {
  const s = store();
  const timestamp = typeof input.timestamp === "number" ? input.timestamp : Date.now();
  const isError = input.status === "error";
  const summed = isSummedKind(input.kind) && !!input.accountId;

  if (summed) {
    const index = s.entries.findIndex(
      (e) => e.kind === input.kind && e.accountId === input.accountId && (e.pollCount ?? 1) < MAX_SUMMED_REPORTS,
    );
    if (index >= 0) {
      const old = s.entries[index];
      const hadErrors = (old.errorCount ?? 0) > 0;
      const updated = {
        ...old,
        timestamp,
        accountEmail: input.accountEmail ?? old.accountEmail,
        pollCount: (old.pollCount ?? 1) + 1,
        errorCount: (old.errorCount ?? 0) + (isError ? 1 : 0),
        firstPollAt: old.firstPollAt ?? old.timestamp,
        status: isError ? "error" : hadErrors ? "warning" : "info",
        title: input.title,
        detail: input.detail,
      };
      const entries = s.entries.slice();
      entries[index] = updated;
      s.entries = entries;
      notify(s);
      return;
    }
  }

  s.counter += 1;
  const entry = {
    id: `diag_${Date.now()}_${s.counter}`,
    timestamp,
    kind: input.kind,
    status: input.status,
    title: input.title,
  };
  if (input.accountId !== undefined) entry.accountId = input.accountId;
  if (input.accountEmail !== undefined) entry.accountEmail = input.accountEmail;
  if (input.detail !== undefined) entry.detail = input.detail;
  if (isSummedKind(input.kind)) {
    entry.pollCount = 1;
    entry.errorCount = isError ? 1 : 0;
    entry.firstPollAt = timestamp;
  }
  let rest = s.entries;
  if (summed) rest = rest.filter((e) => !(e.kind === input.kind && e.accountId === input.accountId));
  s.entries = [entry, ...rest].slice(0, MAX_ENTRIES);
  notify(s);
}

export function clearDiagnostics() {
  const s = store();
  s.entries = [];
  notify(s);
}

export function getDiagnostics() {
  return store().entries;
}

export function subscribeDiagnostics(fn) {
  const s = store();
  s.listeners.add(fn);
  return () => s.listeners.delete(fn);
}

export function isDiagnosticsEnabled() {
  return readStoredText(KEYS.diagnosticsEnabled) === "true";
}

export function setDiagnosticsEnabled(enabled) {
  writeStoredText(KEYS.diagnosticsEnabled, enabled ? "true" : "false");
  const s = store();
  s.enabledShown = !!enabled;
  for (const fn of [...s.enabledListeners]) {
    try {
      fn(!!enabled);
    } catch (e) {
      console.error("diagnostics switch listener failed:", e);
    }
  }
}

export function subscribeDiagnosticsEnabled(fn) {
  const s = store();
  s.enabledListeners.add(fn);
  return () => s.enabledListeners.delete(fn);
}

export function useDiagnostics() {
  return useSyncExternalStore(subscribeDiagnostics, getDiagnostics);
}

// What the page shows follows the last value set, even when storage refused to keep it.
function shownEnabled() {
  const s = store();
  if (s.enabledShown === undefined) s.enabledShown = isDiagnosticsEnabled();
  return s.enabledShown;
}

export function useDiagnosticsEnabled() {
  return useSyncExternalStore(subscribeDiagnosticsEnabled, shownEnabled);
}
