// The page's one record per message of what was decided for it and what was done: the
// latest decision and its state (previewed, acted with its outcome, allowed, failed), keyed
// as the activity feed names a message (`feedMessageKey`). Unlike the feed, which keeps its
// newest 100 items for display, the record keeps up to MAX_MESSAGE_RECORDS messages, so a
// view that acts still knows what another view did long after the feed forgot it. Every
// acting path reads it right before acting and writes its outcome to it; every plan on
// screen and every count is derived from it. Written back whole on each change.
import { useSyncExternalStore } from "react";
import { actedOutcome, feedMessageKey, formerMessageKey, isGoneError, isUnjudged } from "./activity-feed.js";
import { readStoredJson, writeStoredJson } from "../app/storage.js";

export const MESSAGE_RECORD_KEY = "tovrand:messageRecord";
export const MAX_MESSAGE_RECORDS = 5_000;

// The states of a message, from least to most settled. A message acted on stays so: a later
// preview, let-through or failure of another view never makes it look waiting again.
export const RECORD_STATES = Object.freeze(["previewed", "allowed", "failed", "acted"]);

// The decision an item of the feed (or a view's own outcome) stands for.
function entryOfItem(item, now) {
  const accountId = typeof item.accountId === "string" ? item.accountId : String(item.messageKey).split(":")[0];
  const entry = { accountId, action: String(item.action ?? "allowed"), at: now };
  // Mail let through unclassified holds no decision: a later judged preview replaces it.
  if (isUnjudged(item)) entry.unclassified = true;
  if (item.previewed === true) {
    entry.state = "previewed";
  } else if (actedOutcome(item)) {
    entry.state = "acted";
  } else if (item.action === "error" && !isGoneError(item)) {
    entry.state = "failed";
  } else {
    entry.state = "allowed";
  }
  if (typeof item.by === "string") entry.by = item.by;
  return entry;
}

function reviveEntries(raw) {
  const map = new Map();
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return map;
  const list = Object.entries(raw)
    .filter(([, e]) => e && typeof e === "object" && RECORD_STATES.includes(e.state) && typeof e.accountId === "string")
    .sort((a, b) => (Number(a[1].at) || 0) - (Number(b[1].at) || 0));
  for (const [k, e] of list.slice(-MAX_MESSAGE_RECORDS)) map.set(k, e);
  return map;
}

// A view that holds only the record's key of a message (a subscription candidate names its
// messages so) passes it as `messageKey`, with its account before the first colon.
function keyOf(item) {
  if (typeof item?.messageKey === "string" && item.messageKey !== "") return item.messageKey;
  return feedMessageKey(item);
}

export function createMessageRecord(storage = globalThis.localStorage, now = () => Date.now()) {
  const read = () => {
    if (storage === globalThis.localStorage) return readStoredJson(MESSAGE_RECORD_KEY, null);
    try {
      return JSON.parse(storage?.getItem(MESSAGE_RECORD_KEY) ?? "null");
    } catch {
      return null;
    }
  };
  const stored = read();
  // No record stored yet (the first start after an update): the feed's stored items seed it.
  let unseeded = stored === null;
  let entries = reviveEntries(stored);
  let snapshot = null;
  let lastActed = null;
  const listeners = new Set();

  // Written once per turn of the event loop however many messages changed in it: an apply
  // of hundreds of messages does not write the whole record hundreds of times.
  let saveTimer = null;
  const save = () => {
    saveTimer ??= setTimeout(writeNow, 0);
  };
  const writeNow = () => {
    clearTimeout(saveTimer);
    saveTimer = null;
    const value = Object.fromEntries(entries);
    if (storage === globalThis.localStorage) writeStoredJson(MESSAGE_RECORD_KEY, value);
    else {
      try {
        storage?.setItem(MESSAGE_RECORD_KEY, JSON.stringify(value));
      } catch {
        // kept in memory for this page
      }
    }
  };
  const publish = () => {
    snapshot = null;
    for (const fn of [...listeners]) fn();
  };
  // The newest entry goes last; past the bound the oldest leave.
  const put = (key, entry) => {
    entries.delete(key);
    entries.set(key, entry);
    while (entries.size > MAX_MESSAGE_RECORDS) entries.delete(entries.keys().next().value);
  };
  // Whether `next` takes the place of what the record holds for the message.
  const replaces = (old, next) => {
    if (!old) return true;
    if (old.state === "acted") return next.state === "acted" && next.force === true;
    if (next.state === "previewed") return old.unclassified === true || (old.state === "previewed" && next.unclassified !== true);
    return true;
  };

  const store = {
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    // {size, acted: the keys of the messages acted on}; the same object until a change.
    getSnapshot() {
      if (!snapshot) {
        const acted = new Set();
        for (const [k, e] of entries) if (e.state === "acted") acted.add(k);
        // The same set while it holds the same keys: the views that follow it redo nothing.
        const same = lastActed && lastActed.size === acted.size && [...acted].every((k) => lastActed.has(k));
        lastActed = same ? lastActed : acted;
        snapshot = { size: entries.size, acted: lastActed };
      }
      return snapshot;
    },
    entryOf(ref) {
      const key = keyOf(ref);
      if (key === null) return null;
      const entry = entries.get(key);
      if (entry) return entry;
      // An IMAP message acted on before its uid became its key: its entry under the
      // Message-ID still holds it (a second message of that id is then left alone too, as
      // before; the two cannot be told apart there).
      const former = formerMessageKey(ref);
      const old = former === null ? undefined : entries.get(former);
      return old?.state === "acted" ? old : null;
    },
    // Whether a view already acted on the message `ref` names (a record or an item).
    isActedOn(ref) {
      return store.entryOf(ref)?.state === "acted";
    },
    actedKeys: () => store.getSnapshot().acted,
    // Records what the feed items say was decided and done for their messages. A preview
    // never replaces an outcome; a classified preview replaces an unclassified placeholder.
    noteItems(items, { force = false } = {}) {
      let changed = false;
      const t = now();
      for (const item of Array.isArray(items) ? items : []) {
        const key = keyOf(item);
        if (key === null) continue;
        const old = entries.get(key);
        const next = entryOfItem(item, t);
        if (force) next.force = true;
        if (!replaces(old, next)) continue;
        delete next.force;
        if (old?.counted) next.counted = old.counted;
        put(key, next);
        changed = true;
      }
      if (!changed) return;
      save();
      publish();
    },
    // Whether the analytics outcome `action` of the message is new: counted once per message
    // and outcome, whichever view took it. A message the record does not hold counts.
    countOnce(ref, action) {
      const key = keyOf(ref);
      const old = key === null ? null : entries.get(key);
      if (!old) return true;
      const counted = Array.isArray(old.counted) ? old.counted : [];
      if (counted.includes(action)) return false;
      // What was counted changes no plan on screen: nothing is published.
      put(key, { ...old, counted: [...counted, action] });
      save();
      return true;
    },
    // The items a feed read from storage, oldest last, when no record was stored before.
    seedFrom(items) {
      if (!unseeded) return;
      unseeded = false;
      store.noteItems([...(Array.isArray(items) ? items : [])].reverse());
    },
    // Writes what is pending now.
    flush() {
      if (saveTimer !== null) writeNow();
    },
  };
  return store;
}

// One record per storage for the life of the page: a second feed made on the same storage
// (a remount) writes into the same record, never beside it.
let byStorage = new WeakMap();
export function messageRecordOn(storage = globalThis.localStorage) {
  if (!storage) return createMessageRecord(storage);
  if (!byStorage.has(storage)) byStorage.set(storage, createMessageRecord(storage));
  return byStorage.get(storage);
}

// The page's record: the one the activity feed writes (adopted when the feed is made), else
// the one of local storage.
let pageRecord = null;
export const currentMessageRecord = () => pageRecord ?? messageRecordOn();
export function adoptMessageRecord(record) {
  pageRecord = record;
  return record;
}
// Tests start from empty storage: every record is read again from it.
export function resetMessageRecords() {
  byStorage = new WeakMap();
  pageRecord = null;
}

// The record's current snapshot, followed while the component is shown.
export function useMessageRecord() {
  const record = currentMessageRecord();
  const snap = useSyncExternalStore(record.subscribe, record.getSnapshot, record.getSnapshot);
  return { record, ...snap };
}

// Why an acting path left a message alone: the view shows it.
export const ALREADY_ACTED_TEXT = "Skipped: this message was already handled";
export function alreadyActedReason(entry) {
  const what = entry?.action && entry.action !== "allowed" && entry.action !== "error" ? ` (${entry.action})` : "";
  return `${ALREADY_ACTED_TEXT}${what}.`;
}
