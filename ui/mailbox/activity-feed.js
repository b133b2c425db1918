// The page's running record of what happened to each processed message, newest first and
// capped at 100 items, with per-account counters beside it. One store for the page: the
// live pipeline owns it and hands it to the views. Every change is written back whole.
import { useState, useSyncExternalStore } from "react";
import { BEING_HANDLED_TEXT, adoptMessageRecord, currentMessageRecord, messageRecordOn } from "./message-record.js";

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

// The native side refuses an action on a message that has already left the mailbox (moved
// or trashed by another view, or by the user elsewhere) with an error that says so as a
// member, {message, gone: true}: never read from its words, which other failures share.
// An item or a result carries it on as `gone: true` beside its error text.
export const isGoneError = (itemOrResult) => itemOrResult?.gone === true;

// The fields that take an item out of the learning backlog: it no longer waits for a replay.
export const HANDLED_FIELDS = Object.freeze({ previewed: false, replay: undefined });

// Item actions that changed the message at the server.
const ACTED_ACTIONS = new Set(["archived", "trashed", "moved", "quarantined", "labeled", "label", "unsubscribed"]);

const present = (v) => v !== undefined && v !== null && v !== "";

// How the feed names one message, whichever view or fetch the record came from, as its
// provider named it when the mail was read: an IMAP message (it carries its uid) by account,
// uidValidity and uid, never by its Message-ID header, which the sender chose and which
// two messages may share; a Gmail or Outlook message by account and the provider's id
// (`messageId` holds Gmail's or Graph's own id there). The sequence number is left out: it
// moves whenever mail above the message leaves the mailbox. null for a record that names
// no message (a summary, an item of the Subscriptions run).
// The Message-ID header travels with its angle brackets from the IMAP fetch and without
// them from a parsed file, so one pair of them is not part of the key.
function bareMessageId(id) {
  const text = String(id).trim();
  return text.length > 2 && text.startsWith("<") && text.endsWith(">") ? text.slice(1, -1) : text;
}

export function feedMessageKey(record) {
  const r = record ?? {};
  if (typeof r.accountId !== "string") return null;
  if (present(r.uid)) return `${r.accountId}:uid:${present(r.uidValidity) ? r.uidValidity : "-"}:${r.uid}`;
  if (present(r.messageId)) return `${r.accountId}:${bareMessageId(r.messageId)}`;
  return null;
}

// The key an IMAP message had before its uid named it: account and Message-ID header.
// Entries stored under it are still read (never written), so mail acted on before keeps
// counting as acted on; null for any other record.
export function formerMessageKey(record) {
  const r = record ?? {};
  if (typeof r.accountId !== "string" || !present(r.uid) || !present(r.messageId)) return null;
  return `${r.accountId}:${bareMessageId(r.messageId)}`;
}

export function sameMessage(a, b) {
  const key = feedMessageKey(a);
  return key !== null && key === feedMessageKey(b);
}

const isWaitingPreview = (item) => item?.previewed === true;
// An item of mail let through untouched: nothing was done to it, nothing was tried.
const isLetThrough = (item) =>
  item?.previewed !== true && item?.action === "allowed" && !present(item.skippedReason) && !present(item.unsubscribeFailureReason) && !present(item.unsubscribeSkippedReason) && !present(item.error);

// An item that holds no decision for its message: a preview with nothing to replay, or mail
// let through unclassified (no model was set, or it could not answer). A later judged
// preview of the same message (the onboarding review's) takes its place.
export function isUnjudged(item) {
  if (!item || actedOutcome(item)) return false;
  if (item.previewed === true) return !item.replay;
  return item.action === "allowed" && !present(item.matchedRuleId) && !present(item.error) && (item.category === "unclassified" || item.category === "unknown");
}

// An item that records a view acting on its message: the message changed at the server, an
// unsubscribe was tried and the message left in place, or the message was found gone
// already. A preview did nothing, and any other error left the message there to act on.
// The stored Inbox Cleaner plan leaves such messages out, and their previews are not
// replayed.
export function actedOnMessage(item) {
  return feedMessageKey(item) !== null && actedOutcome(item);
}

// The same rule for an item whose message is named otherwise (the message record's key).
export function actedOutcome(item) {
  if (!item || item.previewed === true) return false;
  if (item.action === "error") return isGoneError(item);
  if (item.action === "allowed") return present(item.skippedReason) || present(item.unsubscribeFailureReason);
  return ACTED_ACTIONS.has(item.action);
}

// The feed keys of every message the items record as acted on.
export function actedOnKeys(items) {
  const keys = new Set();
  for (const item of Array.isArray(items) ? items : []) if (actedOnMessage(item)) keys.add(feedMessageKey(item));
  return keys;
}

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
  // An unsubscribe of the Subscriptions view: the native side counts nothing on that road,
  // so its item counts the try (and the success) once, in the account the mail came from.
  if (typeof item.unsubscribeAccountId === "string" && item.previewed !== true) {
    const u = (metrics[item.unsubscribeAccountId] ??= emptyMetrics());
    u.unsubscribeTried += 1;
    if (item.action === "unsubscribed") u.unsubscribeCompleted += 1;
    return;
  }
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

// The page's feed: the one the live pipeline holds (it adopts it once mounted), else the one
// made last. Views that hold no handle of their own (the Dropzone, the Subscriptions run)
// settle previews through it.
let adoptedFeed = null;
let lastFeed = null;
export const currentActivityFeed = () => adoptedFeed ?? lastFeed;
export function adoptPageFeed(feed) {
  adoptedFeed = feed;
  return () => {
    if (adoptedFeed === feed) adoptedFeed = null;
  };
}

// The feed writes every item it keeps into the page's message record (one per message), and
// asks it, not its own 100 items, whether a message was acted on.
export function createActivityFeed(storage = globalThis.localStorage, record = adoptMessageRecord(messageRecordOn(storage))) {
  const raw = readJson(storage, ACTIVITY_KEY);
  let items = Array.isArray(raw) ? raw.map(reviveItem).filter(Boolean) : [];
  record.seedFrom(items);
  record.adoptPreviews?.(items);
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

  const store = {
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
    record,
    // Whether the message record says a view acted on this record's message.
    hasActedOn: (ref) => record.isActedOn(ref),
    // An item that records what a view did to a message takes the place of that message's
    // waiting preview: the preview is not replayed, and the feed counts the message once.
    addActivityItems(newItems) {
      if (!Array.isArray(newItems) || newItems.length === 0) return;
      // A view's note that it left a message alone because another view is acting on it
      // settles nothing: that view's preview waits for its outcome.
      const settling = actedOnKeys(newItems.filter((n) => !String(n?.skippedReason ?? "").startsWith(BEING_HANDLED_TEXT)));
      // A judged preview (the onboarding review's) also takes the place of an item that holds
      // no decision for the message (mail let through unclassified before a model was set):
      // the message is then waiting with a decision the going-live replay carries out.
      const judged = new Set(newItems.filter((n) => isWaitingPreview(n) && n.replay).map(feedMessageKey).filter((k) => k !== null));
      // What a view did to a message Live let through takes the place of Live's item: the
      // Activity view shows one item per message, and counts messages.
      const acting = new Set(newItems.filter((n) => n && n.previewed !== true && ACTED_ACTIONS.has(n.action)).map(feedMessageKey).filter((k) => k !== null));
      const replaced = (old) =>
        (isWaitingPreview(old) && settling.has(feedMessageKey(old))) || (isUnjudged(old) && judged.has(feedMessageKey(old))) || (isLetThrough(old) && acting.has(feedMessageKey(old)));
      const rest = settling.size === 0 && judged.size === 0 && acting.size === 0 ? items : items.filter((old) => !replaced(old));
      // A preview of mail a view has already acted on (the learning pipeline caught it up
      // after the Inbox Cleaner moved it) has nothing left to replay. An item that holds no
      // decision for a message the feed already shows waiting with one (its first handling
      // ended only after the onboarding review judged it) adds nothing: the judged preview
      // stays the message's item.
      const waitingJudged = new Set(items.filter((i) => isWaitingPreview(i) && i.replay).map(feedMessageKey).filter((k) => k !== null));
      const fresh = newItems.filter((n) => !(isWaitingPreview(n) && record.isActedOn(n)) && !(isUnjudged(n) && waitingJudged.has(feedMessageKey(n))));
      if (fresh.length === 0) return;
      record.noteItems([...fresh].reverse());
      items = [...fresh, ...rest].slice(0, MAX_ACTIVITY_ITEMS);
      const next = structuredClone(metrics);
      for (const item of fresh) countItem(next, item, false);
      metrics = next;
      saveItems();
      saveMetrics();
      publish();
    },
    updateActivityItem(id, fields) {
      let hit = null;
      items = items.map((item) => {
        if (item.id !== id) return item;
        hit = { ...item, ...fields };
        return hit;
      });
      if (!hit) return;
      // The item's own later outcome (a replay, an unsubscribe's result, an action taken by
      // hand from its detail) is the message's latest.
      record.noteItems([hit], { force: true });
      saveItems();
      publish();
    },
    // A view that acted on messages without recording an item of its own (the Dropzone, the
    // Subscriptions run): each waiting preview that `matches` becomes what `fields` says was
    // done (fields null: the preview leaves the feed, another item records the outcome).
    // Answers how many previews were settled.
    markHandled(matches, fields = null) {
      const test = typeof matches === "function" ? matches : (item) => sameMessage(item, matches);
      let hit = 0;
      const next = [];
      const settled = [];
      for (const item of items) {
        if (!isWaitingPreview(item) || !test(item)) {
          next.push(item);
          continue;
        }
        hit += 1;
        if (fields) settled.push({ ...item, ...fields, ...HANDLED_FIELDS });
        if (fields) next.push(settled.at(-1));
      }
      record.noteItems(settled, { force: true });
      if (hit === 0) return 0;
      items = next;
      saveItems();
      publish();
      return hit;
    },
    // What a view that records no item of its own (the Dropzone) did to one message: its
    // waiting previews are settled, else `item` (when given) joins the feed, so Activity
    // shows what was done; the message record holds the outcome either way.
    noteOutcome(ref, fields, item = null) {
      if (store.markHandled(ref, fields) > 0) return;
      if (item) store.addActivityItems([item]);
      else record.noteItems([{ ...ref, ...fields }], { force: true });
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
  lastFeed = store;
  return store;
}

// Settles the waiting previews that match on the page's feed; 0 when there is none.
export function markHandled(matches, fields = null) {
  return currentActivityFeed()?.markHandled(matches, fields) ?? 0;
}

// Records on the page's feed what a view did to one message (see noteOutcome).
export function noteOutcome(ref, fields, item = null) {
  const feed = currentActivityFeed();
  if (feed) feed.noteOutcome(ref, fields, item);
  else currentMessageRecord().noteItems([{ ...ref, ...fields }], { force: true });
}

// One feed store for the life of the component that holds it, with its current state.
export function useActivityFeed(storage) {
  const [feed] = useState(() => createActivityFeed(storage));
  const snap = useSyncExternalStore(feed.subscribe, feed.getSnapshot, feed.getSnapshot);
  return { feed, activity: snap.items, accountMetrics: snap.metrics };
}
