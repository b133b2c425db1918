// The Inbox Cleaner's last scan in local storage. A 90-day scan can outgrow the web view's
// quota; rather than keep an older plan as "the last scan", a refused write is tried again
// with message bodies cut short, then without bodies, and failing that the key is removed.
// A stored scan is only ever shown as the present makes it: see presentSnapshot.
import {
  buildSavedScan,
  buildSubscriptionSnapshot,
  cleanActionOf,
  decodeStoredScan,
  encodeStoredScan,
  LAST_SCAN_KEY,
  SUBSCRIPTIONS_SNAPSHOT_KEY,
} from "./scan-records.js";
import { isActionableRecord } from "./cleaner-plan.js";
import { feedMessageKey } from "./activity-feed.js";

export const STORED_BODY_CHARS = 8_000;

const cutBodies = (records, max) => (records ?? []).map((r) => ({ ...r, body: max === 0 ? "" : String(r?.body ?? "").slice(0, max) }));

function trySet(storage, key, text) {
  try {
    storage.setItem(key, text);
    return true;
  } catch {
    return false;
  }
}

function remove(storage, key) {
  try {
    storage?.removeItem(key);
  } catch {
    // nothing more to do
  }
}

// Writes the snapshot (or removes it when null); true when a copy was kept. Encoding takes
// a while: when isCurrent() has turned false by then (the plan was applied meanwhile), the
// write is dropped, so a plan never lands in storage after it was cleared.
export async function writeLastScan(snapshot, storage = globalThis.localStorage, isCurrent = () => true) {
  if (!storage) return false;
  if (!snapshot) {
    remove(storage, LAST_SCAN_KEY);
    return false;
  }
  for (const max of [null, STORED_BODY_CHARS, 0]) {
    const shaped =
      max === null ? snapshot : { ...snapshot, actions: cutBodies(snapshot.actions, max), scannedMessages: cutBodies(snapshot.scannedMessages, max) };
    const text = await encodeStoredScan(shaped);
    if (!isCurrent()) return false;
    if (trySet(storage, LAST_SCAN_KEY, text)) return true;
  }
  remove(storage, LAST_SCAN_KEY);
  return false;
}

export async function readLastScan(storage = globalThis.localStorage) {
  try {
    return await decodeStoredScan(storage?.getItem(LAST_SCAN_KEY) ?? null);
  } catch {
    return null;
  }
}

// After a scan or a change of plan: the last scan (with the inboxes not read or read in
// part) and, when there is one, the subscription snapshot for the Subscriptions view.
export async function storeScanState(scannedMessages, days, context, storage = globalThis.localStorage, { isCurrent = () => true, fetchFailures = [], fetchShortfalls = [] } = {}) {
  const scannedAt = new Date().toISOString();
  const saved = buildSavedScan(scannedMessages, days, scannedAt, { fetchFailures, fetchShortfalls, source: "inboxCleaner" });
  await writeLastScan(saved, storage, isCurrent);
  if (!saved || !isCurrent()) return null;
  const subs = buildSubscriptionSnapshot(scannedMessages, { scanDays: days, scannedAt, ...context });
  if (subs) {
    try {
      storage?.setItem(SUBSCRIPTIONS_SNAPSHOT_KEY, JSON.stringify(subs));
    } catch {
      // the Subscriptions view simply has no snapshot
    }
  }
  return saved;
}

// ---- the saved scan seen in the present ----------------------------------------------------

// Records of the saved scan; an old snapshot kept only its actions.
export function recordsOfSnapshot(snap) {
  if (Array.isArray(snap?.scannedMessages)) return snap.scannedMessages;
  return (snap?.actions ?? []).map((a) => ({ ...a, classificationStatus: "actionable", scanRoute: "evaluated" }));
}

// A record is planned only while it has something to do.
const settled = (r) => (r?.classificationStatus === "actionable" && !isActionableRecord(r) ? { ...r, classificationStatus: "allowed" } : r);

// The records that can still be acted on: those of connected accounts whose message no view
// has acted on yet (`actedOn`: the feed's actedOnKeys). `dropped` tells whether any record
// left for good. No account at all says nothing of which left: the frame may not have read
// its list yet, or could not, and taking that for "every account removed" would erase the
// stored plan; it is then shown as empty and kept as it is.
export function liveRecordsOf(snapshot, { accountIds, actedOn }) {
  const all = recordsOfSnapshot(snapshot);
  const records = all.filter((r) => accountIds.has(r?.accountId) && !actedOn.has(feedMessageKey(r)));
  return { records, dropped: accountIds.size > 0 && records.length !== all.length };
}

// The saved scan as Review shows it now: `records` already judged against the present lists
// (the caller re-matches them), each with something to do or not planned at all, and the
// inboxes of accounts still connected that were not read, or read only in part. null when
// nothing is left to act on.
export function presentSnapshot(snapshot, records, accountIds) {
  const list = records.map(settled);
  const actions = list.filter((r) => r.classificationStatus === "actionable");
  if (actions.length === 0) return null;
  const out = { ...snapshot, scannedMessages: list, actions: actions.map(cleanActionOf) };
  for (const field of ["fetchFailures", "fetchShortfalls"]) {
    if (!Array.isArray(snapshot?.[field])) continue;
    const kept = snapshot[field].filter((f) => accountIds.has(f?.accountId));
    if (kept.length > 0) out[field] = kept;
    else delete out[field];
  }
  return out;
}
