// The Inbox Cleaner's last scan in local storage. A 90-day scan can outgrow the web view's
// quota; rather than keep an older plan as "the last scan", a refused write is tried again
// with message bodies cut short, then without bodies, and failing that the key is removed.
import { buildSavedScan, buildSubscriptionSnapshot, decodeStoredScan, encodeStoredScan, LAST_SCAN_KEY, SUBSCRIPTIONS_SNAPSHOT_KEY } from "./scan-records.js";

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

// After a scan or a change of plan: the last scan and, when there is one, the
// subscription snapshot for the Subscriptions view. fetchFailures (the inboxes the scan
// could not read) ride along, so a reviewed plan still says what it does not cover.
export async function storeScanState(scannedMessages, days, context, storage = globalThis.localStorage, { isCurrent = () => true, fetchFailures = [], fetchShortfalls = [] } = {}) {
  const scannedAt = new Date().toISOString();
  const built = buildSavedScan(scannedMessages, days, scannedAt);
  let saved = built && fetchFailures.length > 0 ? { ...built, fetchFailures } : built;
  // The inboxes read only in part ride along the same way.
  if (saved && fetchShortfalls.length > 0) saved = { ...saved, fetchShortfalls };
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
