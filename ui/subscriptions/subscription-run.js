// The plain rules of the Subscriptions view: its stored keys, the subscription unsubscribe
// call, the protection entry of a kept sender and the activity item of one unsubscribe.
import { invoke } from "../app/native.js";
import { readStoredText, writeStoredText } from "../app/storage.js";
import { angledMatch } from "../mail/header-address.js";
import { errorText } from "../app/errors.js";

export const TABS = Object.freeze(["settings", "keep", "scan", "unsubscribed"]);
export const ACTIVE_TAB_KEY = "tovrand:subscriptions:activeTab";
export const SNAPSHOT_KEY = "tovrand:subscriptions:lastScan";
export const RESTORE_KEY = "tovrand:subscriptions:restoreSavedScan";
export const CLEANER_SCAN_KEY = "inboxCleaner:lastScan";
export const CANCELLED = "Cancelled";

const s = (n) => (n === 1 ? "" : "s");
export const plural = (n, word) => `${n} ${word}${s(n)}`;

// Local storage errors are ignored everywhere in the view.
function removeStored(key) {
  try {
    globalThis.localStorage.removeItem(key);
  } catch {
    // ignored
  }
}

export function readActiveTab() {
  const v = readStoredText(ACTIVE_TAB_KEY);
  return TABS.includes(v) ? v : "settings";
}
export const writeActiveTab = (tab) => writeStoredText(ACTIVE_TAB_KEY, tab);

// The assignments travel as [email, assignment] pairs; an object is read as well.
function assignmentsOf(raw) {
  const m = new Map();
  const entries = Array.isArray(raw) ? raw : raw && typeof raw === "object" ? Object.entries(raw) : [];
  for (const e of entries) if (Array.isArray(e) && typeof e[0] === "string" && (e[1] === "keep" || e[1] === "unsubscribe")) m.set(e[0], e[1]);
  return m;
}

export function readSnapshot() {
  try {
    const parsed = JSON.parse(readStoredText(SNAPSHOT_KEY) ?? "null");
    if (!parsed || !Array.isArray(parsed.scanResults)) return null;
    const scanResults = parsed.scanResults.filter((c) => c && typeof c.email === "string");
    const assignments = assignmentsOf(parsed.assignments);
    for (const c of scanResults) if (!assignments.has(c.email)) assignments.set(c.email, "unsubscribe");
    return { scanResults, assignments, scanDays: Number(parsed.scanDays) || 1, scannedAt: parsed.scannedAt ?? null };
  } catch {
    return null;
  }
}

export function writeSnapshot(snapshot) {
  if (!snapshot || snapshot.scanResults.length === 0) {
    removeStored(SNAPSHOT_KEY);
    return;
  }
  writeStoredText(SNAPSHOT_KEY, JSON.stringify({ ...snapshot, assignments: [...snapshot.assignments] }));
}
export const clearSnapshot = () => removeStored(SNAPSHOT_KEY);

export const restoreFlagSet = () => readStoredText(RESTORE_KEY) === "true";
export function setRestoreFlag(on) {
  if (on) writeStoredText(RESTORE_KEY, "true");
  else removeStored(RESTORE_KEY);
}

export function writeCleanerScan(savedScan) {
  if (savedScan) writeStoredText(CLEANER_SCAN_KEY, JSON.stringify(savedScan));
}

// Unsubscribes from one sender and trashes its inbox mail on every account. Resolves with
// {unsubscribedUrl, trashedCount, unsubscribeOk, error, trashErrors?}; rejects with the
// command's error text ("Cancelled" after a cancel).
export function unsubscribeSubscription({ senderEmail, sampleFrom, sampleSubject, unsubscribeLinks, modelConfig }) {
  return invoke("unsubscribe_subscription", { senderEmail, sampleFrom, sampleSubject, unsubscribeLinks, modelConfig });
}

export function deliveryKindOf(candidate) {
  if (candidate?.deliveryKind) return candidate.deliveryKind;
  if (candidate?.listId) return "list";
  return candidate?.isListSubscription ? "group" : "direct";
}

export function protectionEntryFor(candidate, now = Date.now()) {
  const sampleFrom = String(candidate?.sampleFrom ?? "");
  const lt = sampleFrom.indexOf("<");
  const displayName = lt > 0 ? sampleFrom.slice(0, lt).trim().replace(/"/g, "").trim() : "";
  const name = candidate.name && candidate.name !== candidate.email ? candidate.name : displayName || candidate.name || candidate.email;
  const angled = angledMatch(sampleFrom);
  const entry = {
    id: `protect_${now}_${Math.random().toString(36).slice(2, 10)}`,
    key: candidate.email,
    name,
    listId: candidate.listId,
    senderEmail: angled ? angled[1].trim().toLowerCase() : undefined,
    sampleSubject: candidate.sampleSubject,
    deliveryKind: deliveryKindOf(candidate),
  };
  return entry;
}


// What one finished call leaves: {unsubscribed (bool), item (activity item or null),
// failure (text or null)}. Only an unsubscribe the command reports as done counts; a
// cancelled call leaves nothing.
export function outcomeOf(candidate, settled, now = Date.now()) {
  const base = {
    id: `scan_unsub_${candidate.email}_${now}`,
    accountId: "scanner",
    seq: 0,
    from: candidate.sampleFrom || candidate.email,
    to: candidate.sampleTo || candidate.email,
    subject: candidate.sampleSubject || "",
    category: "newsletter",
    confidence: 100,
    timestamp: new Date(now),
  };
  if (settled.status === "rejected") {
    const text = errorText(settled.reason);
    if (text === CANCELLED) return { unsubscribed: false, item: null, failure: null };
    return {
      unsubscribed: false,
      item: { ...base, action: "error", reasoning: `Could not unsubscribe via subscription scanner: ${text}`, error: text, unsubscribeFailureReason: text },
      failure: text,
    };
  }
  const r = settled.value ?? {};
  const trashed = Number(r.trashedCount) || 0;
  const trashErrors = Array.isArray(r.trashErrors) && r.trashErrors.length > 0 ? ` Trash errors: ${r.trashErrors.join("; ")}` : "";
  if (r.unsubscribeOk === true) {
    const item = { ...base, action: "unsubscribed", reasoning: `Unsubscribed and trashed ${trashed} email${s(trashed)} via subscription scanner.${trashErrors}` };
    if (r.unsubscribedUrl) item.unsubscribeUrl = r.unsubscribedUrl;
    return { unsubscribed: true, item, failure: null };
  }
  const text = r.error ? String(r.error) : "Unsubscribe failed.";
  const note = r.error ? ` Unsubscribe note: ${r.error}` : "";
  return {
    unsubscribed: false,
    item: { ...base, action: "error", reasoning: `Trashed ${trashed} email${s(trashed)} via subscription scanner.${note}${trashErrors}`, error: text, unsubscribeFailureReason: text },
    failure: text,
  };
}
