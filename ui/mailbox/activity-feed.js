// The page's running record of what happened to each processed message, newest first and
// capped at 100 items, with per-account counters beside it. One store for the page: the
// live pipeline owns it and hands it to the views. Every change is written back whole.
import { useState, useSyncExternalStore } from "react";

export const ACTIVITY_KEY = "tovrand:activity";
export const METRICS_KEY = "tovrand:accountMetrics";
export const MAX_ACTIVITY_ITEMS = 100;
export const UNSUBSCRIBE_FAILED_REASONING = "Automated unsubscribe failed.";

const COUNTERS = ["ruleMatches", "actionsTaken", "markAsRead", "unsubscribeTried", "unsubscribeCompleted", "allowed", "blocked", "errors"];
const METRIC_KINDS = {
  rule_match: "ruleMatches",
  mail_action: "actionsTaken",
  mark_read: "markAsRead",
  unsubscribe_tried: "unsubscribeTried",
  unsubscribe_completed: "unsubscribeCompleted",
  allowed: "allowed",
  blocked: "blocked",
  error: "errors",
};
const MAIL_ACTIONS = new Set(["archived", "trashed", "moved", "quarantined"]);

export const emptyMetrics = () => Object.fromEntries(COUNTERS.map((c) => [c, 0]));

function reviveItem(item) {
  if (!item || typeof item !== "object" || Array.isArray(item)) return null;
  const ts = new Date(item.timestamp);
  return { ...item, timestamp: Number.isNaN(ts.getTime()) ? new Date(0) : ts };
}

function readJson(storage, key) {
  try {
    const text = storage?.getItem(key);
    return text == null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

function write(storage, key, value) {
  try {
    storage?.setItem(key, JSON.stringify(value));
  } catch {
    // a full or missing store loses the copy, never the page's list
  }
}

// What one added item adds to its account's counters. Mail actions and unsubscribes are
// counted by the native side's "account:metric" as each one runs at the server, so a live
// item adds nothing to those three (it would count the same action a second time, and a
// learning-mode preview took no action at all). Only a rebuild from the stored feed, with no
// native events to go by, counts them from the items, old failed-unsubscribe items as tries.
function countItem(metrics, item, rebuilding) {
  const id = item?.accountId;
  if (typeof id !== "string") return;
  const m = (metrics[id] ??= emptyMetrics());
  if (item.matchedRuleId) m.ruleMatches += 1;
  if (item.action === "allowed") m.allowed += 1;
  if (item.category === "blocked") m.blocked += 1;
  if (item.action === "error") m.errors += 1;
  if (!rebuilding || item.previewed === true) return;
  if (MAIL_ACTIONS.has(item.action)) m.actionsTaken += 1;
  if (item.action === "unsubscribing" || item.action === "unsubscribed") m.unsubscribeTried += 1;
  else if (item.action === "error" && item.reasoning === UNSUBSCRIBE_FAILED_REASONING) m.unsubscribeTried += 1;
  if (item.action === "unsubscribed") m.unsubscribeCompleted += 1;
}

function readMetrics(storage, items) {
  const stored = readJson(storage, METRICS_KEY);
  if (stored && typeof stored === "object" && !Array.isArray(stored)) {
    const out = {};
    for (const [id, m] of Object.entries(stored)) {
      if (!m || typeof m !== "object") continue;
      out[id] = Object.fromEntries(COUNTERS.map((c) => [c, Number.isFinite(m[c]) ? m[c] : 0]));
    }
    return { metrics: out, rebuilt: false };
  }
  const metrics = {};
  for (const item of items) countItem(metrics, item, true);
  return { metrics, rebuilt: true };
}

export function createActivityFeed(storage = globalThis.localStorage) {
  const raw = readJson(storage, ACTIVITY_KEY);
  let items = Array.isArray(raw) ? raw.map(reviveItem).filter(Boolean) : [];
  const loaded = readMetrics(storage, items);
  let metrics = loaded.metrics;
  if (loaded.rebuilt) write(storage, METRICS_KEY, metrics);
  let snapshot = { items, metrics };
  const listeners = new Set();

  const publish = () => {
    snapshot = { items, metrics };
    for (const fn of [...listeners]) fn();
  };
  const saveItems = () => write(storage, ACTIVITY_KEY, items);
  const saveMetrics = () => write(storage, METRICS_KEY, metrics);

  return {
    getSnapshot: () => snapshot,
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    get items() {
      return items;
    },
    get metrics() {
      return metrics;
    },
    addActivityItems(newItems) {
      if (!Array.isArray(newItems) || newItems.length === 0) return;
      items = [...newItems, ...items].slice(0, MAX_ACTIVITY_ITEMS);
      const next = structuredClone(metrics);
      for (const item of newItems) countItem(next, item, false);
      metrics = next;
      saveItems();
      saveMetrics();
      publish();
    },
    updateActivityItem(id, fields) {
      let hit = false;
      items = items.map((item) => {
        if (item.id !== id) return item;
        hit = true;
        return { ...item, ...fields };
      });
      if (!hit) return;
      saveItems();
      publish();
    },
    clearActivity() {
      items = [];
      saveItems();
      publish();
    },
    // "account:metric" {accountId, kind}; kinds outside the counters are ignored.
    applyMetricEvent(event) {
      const counter = METRIC_KINDS[event?.kind];
      if (!counter || typeof event?.accountId !== "string") return;
      const next = structuredClone(metrics);
      (next[event.accountId] ??= emptyMetrics())[counter] += 1;
      metrics = next;
      saveMetrics();
      publish();
    },
    // The pipeline's own counters (blocked, errors…), raised without adding an item.
    bumpMetric(accountId, counter) {
      if (typeof accountId !== "string" || !COUNTERS.includes(counter)) return;
      const next = structuredClone(metrics);
      (next[accountId] ??= emptyMetrics())[counter] += 1;
      metrics = next;
      saveMetrics();
      publish();
    },
  };
}

// One feed store for the life of the component that holds it, with its current state.
export function useActivityFeed(storage) {
  const [feed] = useState(() => createActivityFeed(storage));
  const snap = useSyncExternalStore(feed.subscribe, feed.getSnapshot, feed.getSnapshot);
  return { feed, activity: snap.items, accountMetrics: snap.metrics };
}
