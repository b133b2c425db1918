// The page's one record per message of what was decided for it and what was done: the
// latest decision and its state (previewed, acting, acted with its outcome, allowed,
// failed), keyed
// as the activity feed names a message (`feedMessageKey`). Unlike the feed, which keeps its
// newest 100 items for display, the record keeps up to MAX_MESSAGE_RECORDS messages, so a
// view that acts still knows what another view did long after the feed forgot it. Every
// acting path claims the message (`claim`, "acting") in the same step as it checks it,
// before anything is awaited, and writes its outcome to it, which ends the claim; every plan
// on screen, the going-live backlog and every count are derived from it. Written back whole
// in the turn of each change.
import { useSyncExternalStore } from "react";
import { actedOutcome, feedMessageKey, formerMessageKey, isGoneError, isUnjudged } from "./activity-feed.js";
import { messageRef } from "../mail/message-ref.js";
import { readStoredJson, writeStoredText } from "../app/storage.js";

export const MESSAGE_RECORD_KEY = "tovrand:messageRecord";
export const MAX_MESSAGE_RECORDS = 5_000;

// The states of a message, from least to most settled. A message acted on stays so: a later
// preview, let-through or failure of another view never makes it look waiting again. A
// message "acting" is taken by one view (`by`) until its outcome is written or the claim is
// given back; the entry keeps what it held before (`before`) for that.
export const RECORD_STATES = Object.freeze(["previewed", "allowed", "failed", "acting", "acted"]);

// What a preview keeps for the going-live replay: the message's ref, the decision shown and
// what judging it again needs (`replay`). The body is never kept.
const PREVIEW_FIELDS = ["id", "from", "to", "cc", "subject", "category", "confidence", "reasoning", "customRuleReasoning", "matchedRuleId", "folder", "oneClickUnsubscribeUrl"];
function previewOf(item) {
  const out = { ...messageRef(item) };
  for (const k of PREVIEW_FIELDS) if (item[k] !== undefined && item[k] !== null) out[k] = item[k];
  out.replay = item.replay;
  const ts = item.timestamp instanceof Date ? item.timestamp.getTime() : Date.parse(item.timestamp ?? "");
  if (Number.isFinite(ts)) out.timestamp = ts;
  for (const k of Object.keys(out)) if (out[k] === undefined) delete out[k];
  return out;
}

// The decision an item of the feed (or a view's own outcome) stands for.
function entryOfItem(item, now) {
  const accountId = typeof item.accountId === "string" ? item.accountId : String(item.messageKey).split(":")[0];
  const entry = { accountId, action: String(item.action ?? "allowed"), at: now };
  // Mail let through unclassified holds no decision: a later judged preview replaces it.
  if (isUnjudged(item)) entry.unclassified = true;
  if (item.previewed === true) {
    entry.state = "previewed";
    if (item.replay) entry.preview = previewOf(item);
  } else if (item.action === "allowed" && present(item.unsubscribeFailureReason) && !present(item.skippedReason)) {
    // The unsubscribe was refused or failed and the message was left in place: the user is
    // still on the list, and the message is there to act on again.
    entry.state = "failed";
    entry.error = String(item.unsubscribeFailureReason);
  } else if (actedOutcome(item)) {
    entry.state = "acted";
  } else if (item.action === "error" && !isGoneError(item)) {
    entry.state = "failed";
  } else {
    entry.state = "allowed";
  }
  if (typeof item.by === "string") entry.by = item.by;
  // A view's note that it left the message alone because it was taken or handled already
  // is no outcome of the message.
  if (typeof item.skippedReason === "string" && (item.skippedReason.startsWith(ALREADY_ACTED_TEXT) || item.skippedReason.startsWith(BEING_HANDLED_TEXT))) entry.skip = true;
  if (item.action === "unsubscribing") entry.inProgress = true;
  return entry;
}

// A claim is never carried across a restart: the view that held it is gone, and the entry
// goes back to what it held before the claim (nothing, when it held nothing).
function reviveEntry(e) {
  if (e.state !== "acting") return e;
  const before = e.before && typeof e.before === "object" && RECORD_STATES.includes(e.before.state) && e.before.state !== "acting" ? e.before : null;
  if (!before) return null;
  return { ...before, ...countsOf(e) };
}

// What was counted for a message: the outcomes (`counted`) and the id of the counted event
// that did nothing ("allowed", "error") while no later action stands in for it
// (`countedNoop`). Carried from each entry of a message to the next.
function countsOf(e) {
  const out = {};
  if (e?.counted) out.counted = e.counted;
  if (typeof e?.countedNoop === "string") out.countedNoop = e.countedNoop;
  return out;
}
const didNothing = (action) => action === "allowed" || action === "error";

const present = (v) => v !== undefined && v !== null && v !== "";

function reviveEntries(raw) {
  const map = new Map();
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return map;
  const list = Object.entries(raw)
    .filter(([, e]) => e && typeof e === "object" && RECORD_STATES.includes(e.state) && typeof e.accountId === "string")
    .sort((a, b) => (Number(a[1].at) || 0) - (Number(b[1].at) || 0));
  for (const [k, e] of list.slice(-MAX_MESSAGE_RECORDS)) {
    const revived = reviveEntry(e);
    if (!revived) continue;
    // An entry stored under the key an earlier version gave the message (an IMAP message by
    // its Message-ID) moves to the key its preview names it by now; when the message has an
    // entry there already, that newer one stands alone. The backlog and the counts know it once.
    const current = revived.preview ? feedMessageKey({ accountId: revived.accountId, ...revived.preview }) : null;
    if (current && current !== k) {
      if (!(current in raw) && !map.has(current)) map.set(current, revived);
      continue;
    }
    if (!map.has(k)) map.set(k, revived);
  }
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
  // Claims read back were given back: the stored text says so at once too.
  const claimsDropped = stored && typeof stored === "object" && Object.values(stored).some((e) => e?.state === "acting");
  let snapshot = null;
  let lastActed = null;
  const listeners = new Set();

  // Written once at the end of the turn in which messages changed, however many changed in
  // it (an apply of hundreds of answers settled at once writes the record once), and before
  // any other event is handled: the feed's copy and the record's never stand a turn apart,
  // and a quit right after an action finds the record already written.
  let pending = false;
  const save = () => {
    if (pending) return;
    pending = true;
    queueMicrotask(() => {
      if (pending) writeNow();
    });
  };
  // Each entry's text is kept until the entry changes: a write joins them, and serialises
  // only what changed since the last one (the record is written whole on every change).
  const texts = new Map();
  const textOf = (key) => {
    let t = texts.get(key);
    if (t === undefined) {
      t = `${JSON.stringify(key)}:${JSON.stringify(entries.get(key))}`;
      texts.set(key, t);
    }
    return t;
  };
  const writeNow = () => {
    pending = false;
    const parts = [];
    for (const key of entries.keys()) parts.push(textOf(key));
    const text = `{${parts.join(",")}}`;
    if (storage === globalThis.localStorage) writeStoredText(MESSAGE_RECORD_KEY, text);
    else {
      try {
        storage?.setItem(MESSAGE_RECORD_KEY, text);
      } catch {
        // kept in memory for this page
      }
    }
  };
  const forget = (key) => {
    entries.delete(key);
    texts.delete(key);
  };
  const publish = () => {
    snapshot = null;
    for (const fn of [...listeners]) fn();
  };
  // The newest entry goes last; past the bound the oldest leave, but a message acted on (or
  // being acted on) leaves only when nothing else is left to give up: forgetting a preview
  // or a let-through at worst leaves a message unacted, forgetting "acted" could have it
  // acted on twice.
  const put = (key, entry) => {
    forget(key);
    entries.set(key, entry);
    while (entries.size > MAX_MESSAGE_RECORDS) {
      let victim = null;
      for (const [k, e] of entries) {
        if (e.state !== "acted" && e.state !== "acting") {
          victim = k;
          break;
        }
      }
      forget(victim ?? entries.keys().next().value);
    }
  };
  // Whether `next` takes the place of what the record holds for the message.
  const replaces = (old, next) => {
    if (!old) return true;
    if (old.state === "acted") return next.state === "acted" && next.force === true;
    // Only an outcome ends a claim: not a preview, not another view's note that it left the
    // message alone, not an unsubscribe still running.
    if (old.state === "acting") return next.state !== "previewed" && next.skip !== true && next.inProgress !== true;
    if (next.state === "previewed") return old.unclassified === true || (old.state === "previewed" && next.unclassified !== true);
    // What holds no decision (mail let through unclassified) never takes the place of a
    // judged preview: the message still waits with that decision for the going-live replay.
    if (next.unclassified === true && next.force !== true && old.state === "previewed" && old.unclassified !== true && old.preview?.replay) return false;
    return true;
  };

  if (claimsDropped) save();
  const store = {
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    // {size, acted: the keys of the messages acted on, acting: how many are taken now}; the
    // same object until a change.
    getSnapshot() {
      if (!snapshot) {
        const acted = new Set();
        let acting = 0;
        for (const [k, e] of entries) {
          if (e.state === "acted") acted.add(k);
          else if (e.state === "acting") acting += 1;
        }
        // The same set while it holds the same keys: the views that follow it redo nothing.
        const same = lastActed && lastActed.size === acted.size && [...acted].every((k) => lastActed.has(k));
        lastActed = same ? lastActed : acted;
        snapshot = { size: entries.size, acted: lastActed, acting };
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
        if (!replaces(old, next)) {
          // A decision noted while a view holds the message (a preview arriving during a
          // claim) is what the message holds once the claim is given back without an outcome.
          if (old?.state === "acting" && next.skip !== true && next.inProgress !== true && next.state !== "acting" && replaces(old.before ?? null, next)) {
            delete next.force;
            Object.assign(next, countsOf(old.before));
            put(key, { ...old, before: next });
            changed = true;
          }
          continue;
        }
        delete next.force;
        delete next.skip;
        delete next.inProgress;
        Object.assign(next, countsOf(old));
        // A let-through or failure keeps the decision a preview showed: it may be replayed
        // again after a failure, and the backlog still knows the message.
        const kept = old?.preview ?? old?.before?.preview;
        if (kept && next.state !== "acted" && !next.preview) next.preview = kept;
        if (old?.state === "acting" && next.state === "acting") continue;
        put(key, next);
        changed = true;
      }
      if (!changed) return;
      save();
      publish();
    },
    // Takes the message for the view `by` before it acts, in the same synchronous step as
    // its check: {ok: true} when the message is neither "acting" nor "acted" (it is then
    // "acting"), else {ok: false, entry} with what holds it. `override` (acting by hand from
    // a message's Activity item) takes a message already acted on, never one another view
    // is acting on. A ref that names no message is not recorded and needs no claim.
    claim(ref, by, { override = false } = {}) {
      const key = keyOf(ref);
      if (key === null) return { ok: true };
      const old = entries.get(key) ?? null;
      if (old && (old.state === "acting" || (old.state === "acted" && !override))) return { ok: false, entry: old };
      // A message acted on under its former key is acted on all the same.
      const former = old ? null : store.entryOf(ref);
      if (former?.state === "acted" && !override) return { ok: false, entry: former };
      const accountId = old?.accountId ?? (typeof ref?.accountId === "string" ? ref.accountId : key.split(":")[0]);
      const entry = { accountId, action: old?.action ?? "allowed", state: "acting", by: String(by ?? ""), at: now(), before: old };
      if (!old) entry.before = null;
      Object.assign(entry, countsOf(old));
      put(key, entry);
      save();
      publish();
      return { ok: true };
    },
    // Gives a claim back: with an error the message is "failed" (left to act on again);
    // without one it holds what it held before the claim. Nothing for a message not claimed.
    release(ref, { error, by } = {}) {
      const key = keyOf(ref);
      const old = key === null ? null : entries.get(key);
      if (!old || old.state !== "acting") return;
      // A view gives back only its own claim.
      if (by !== undefined && old.by !== by) return;
      const before = old.before ?? null;
      if (error !== undefined && error !== null) {
        const entry = { accountId: old.accountId, action: "error", state: "failed", error: String(error?.message ?? error), by: old.by, at: now() };
        if (before?.preview) entry.preview = before.preview;
        Object.assign(entry, countsOf(old));
        put(key, entry);
      } else if (before) {
        put(key, { ...before, ...countsOf(old) });
      } else {
        forget(key);
      }
      save();
      publish();
    },
    // Whether a view holds the message now.
    isActing(ref) {
      return store.entryOf(ref)?.state === "acting";
    },
    // The previews waiting for the going-live replay of `accountId` (a failure since leaves
    // the message waiting), oldest first: what the
    // preview showed and what judging it again needs, with the record's key.
    previewsOf(accountId) {
      const out = [];
      for (const [key, e] of entries) {
        // A message another view failed on is still there, waiting with its decision.
        if ((e.state === "previewed" || e.state === "failed") && e.accountId === accountId && e.preview?.replay) out.push({ key, ...e.preview });
      }
      return out;
    },
    // Counts the analytics outcome `action` of the message as the event `eventId`: null when
    // it was counted already (once per message and outcome, whichever view took it), else
    // {replaces}: the id of the counted event that did nothing and that this outcome stands
    // in for (undefined when none). A message the record does not hold
    // counts, replacing nothing.
    count(ref, action, eventId) {
      const key = keyOf(ref);
      const old = key === null ? null : entries.get(key);
      if (!old) return { replaces: undefined };
      const counted = Array.isArray(old.counted) ? old.counted : [];
      if (counted.includes(action)) return null;
      const next = { ...old, counted: [...counted, action] };
      // A later outcome stands in for the counted one that did nothing, whether it did
      // something or did nothing too (let through, then failed): the message counts once.
      const replaces = typeof old.countedNoop === "string" ? old.countedNoop : undefined;
      delete next.countedNoop;
      if (didNothing(action) && typeof eventId === "string") next.countedNoop = eventId;
      // What was counted changes no plan on screen: nothing is published.
      put(key, next);
      save();
      return { replaces };
    },
    // Whether the analytics outcome `action` of the message is new (see `count`).
    countOnce(ref, action, eventId) {
      return store.count(ref, action, eventId) !== null;
    },
    // The items a feed read from storage, oldest last, when no record was stored before.
    seedFrom(items) {
      if (!unseeded) return;
      unseeded = false;
      store.noteItems([...(Array.isArray(items) ? items : [])].reverse());
    },
    // Previews a record written before it kept what the replay needs get it from the items
    // the feed still shows, so the backlog knows them.
    adoptPreviews(items) {
      let changed = false;
      for (const item of Array.isArray(items) ? items : []) {
        if (item?.previewed !== true || !item.replay) continue;
        const key = keyOf(item);
        const e = key === null ? null : entries.get(key);
        if (e?.state !== "previewed" || e.preview) continue;
        texts.delete(key);
        entries.set(key, { ...e, preview: previewOf(item) });
        changed = true;
      }
      if (changed) save();
    },
    // Writes what is pending now.
    flush() {
      if (pending) writeNow();
    },
  };
  return store;
}

// One record per storage for the life of the page: a second feed made on the same storage
// (a remount) writes into the same record, never beside it.
let byStorage = new WeakMap();
export function messageRecordOn(storage = globalThis.localStorage) {
  if (!storage) return createMessageRecord(storage);
  if (!byStorage.has(storage)) {
    const record = createMessageRecord(storage);
    byStorage.set(storage, record);
    // The page going away (the window closed, the program quitting) writes what is pending;
    // every change is already written at the end of its own turn.
    if (storage === globalThis.localStorage) globalThis.addEventListener?.("pagehide", () => record.flush());
  }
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
export const BEING_HANDLED_TEXT = "Skipped: another view is handling this message right now";
export function alreadyActedReason(entry) {
  if (entry?.state === "acting") return `${BEING_HANDLED_TEXT}${entry.by ? ` (${viewName(entry.by)})` : ""}.`;
  const what = entry?.action && entry.action !== "allowed" && entry.action !== "error" ? ` (${entry.action})` : "";
  return `${ALREADY_ACTED_TEXT}${what}.`;
}

// The names a claim's `by` shows to the user.
const VIEW_NAMES = { live: "Live", replay: "going live", "inbox-cleaner": "Inbox Cleaner", subscriptions: "Subscriptions", dropzone: "Dropzone", "activity-explain": "Activity" };
const viewName = (by) => VIEW_NAMES[by] ?? by;
