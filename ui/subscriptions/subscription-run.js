// The plain rules of the Subscriptions view: its stored keys, the subscription unsubscribe
// call, the protection entry of a kept sender and the activity item of one unsubscribe.
import { invoke } from "../app/native.js";
import { readStoredText, writeStoredText } from "../app/storage.js";
import { angledMatch } from "../mail/header-address.js";
import { errorText, readableError } from "../app/errors.js";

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
    const out = { scanResults, assignments, scanDays: Number(parsed.scanDays) || 1, scannedAt: parsed.scannedAt ?? null };
    if (typeof parsed.source === "string") out.source = parsed.source;
    if (Array.isArray(parsed.fetchFailures) && parsed.fetchFailures.length > 0) out.fetchFailures = parsed.fetchFailures;
    if (Array.isArray(parsed.fetchShortfalls) && parsed.fetchShortfalls.length > 0) out.fetchShortfalls = parsed.fetchShortfalls;
    return out;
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

// The subscription group key of one message record, by the one candidate rule (`build` is
// the mailbox area's buildSubscriptionCandidates, bound to the user's own addresses).
function groupKeyOf(record, build) {
  const r = record ?? {};
  return build([{ from: r.from, to: r.to, listId: r.listId, unsubscribeLinks: r.unsubscribeLinks, subscriptionScore: 100 }])[0]?.email ?? null;
}

// Sender group key to the accounts its source messages came from, in the order met.
export function candidateAccounts(sources, build) {
  const out = new Map();
  for (const m of sources ?? []) {
    const key = groupKeyOf(m, build);
    if (!key || typeof m?.accountId !== "string") continue;
    const ids = out.get(key) ?? [];
    if (!ids.includes(m.accountId)) ids.push(m.accountId);
    out.set(key, ids);
  }
  return out;
}

// A test for message records (scan records, activity items) that belong to one of the
// given senders: by their group key, or by the From address the unsubscribe cleared out.
export function senderMatcher(senderKeys, build) {
  const keys = new Set((senderKeys ?? []).map((k) => String(k).toLowerCase()));
  return (record) => {
    if (keys.size === 0 || !record) return false;
    const angled = angledMatch(String(record.from ?? ""));
    const from = (angled ? angled[1] : String(record.from ?? "")).trim().toLowerCase();
    if (from && keys.has(from)) return true;
    const key = groupKeyOf(record, build);
    return !!key && keys.has(key);
  };
}

// The senders an apply handled leave the Inbox Cleaner's stored plan (whoever wrote it);
// a plan with nothing left is removed. Read and write failures leave it as it was.
export async function dropSendersFromCleanerScan(isHandled, decode) {
  try {
    const text = readStoredText(CLEANER_SCAN_KEY);
    if (!text || typeof decode !== "function") return;
    const saved = await decode(text);
    if (!saved) return;
    const keep = (list) => (Array.isArray(list) ? list.filter((r) => !isHandled(r)) : list);
    const scannedMessages = keep(saved.scannedMessages);
    const actions = keep(saved.actions);
    if ((scannedMessages?.length ?? 0) === (saved.scannedMessages?.length ?? 0) && (actions?.length ?? 0) === (saved.actions?.length ?? 0)) return;
    if ((scannedMessages?.length ?? 0) === 0 && (actions?.length ?? 0) === 0) {
      removeStored(CLEANER_SCAN_KEY);
      return;
    }
    writeCleanerScan({ ...saved, scannedMessages, actions });
  } catch {
    // the stored plan stays as it was
  }
}

// Unsubscribes from one sender and trashes its inbox mail on every account but those in
// skipTrashAccountIds (their provider kept refusing an earlier sender of the run). Resolves
// with {unsubscribedUrl, trashedCount, unsubscribeOk, error, trashErrors?,
// trashRefusedAccountIds?}; rejects with the command's error text ("Cancelled" after a cancel).
export function unsubscribeSubscription({ senderEmail, sampleFrom, sampleSubject, unsubscribeLinks, modelConfig, skipTrashAccountIds }) {
  const args = { senderEmail, sampleFrom, sampleSubject, unsubscribeLinks, modelConfig };
  if (skipTrashAccountIds?.length > 0) args.skipTrashAccountIds = skipTrashAccountIds;
  return invoke("unsubscribe_subscription", args);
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
  // Counted once, in the account the sender's mail came from: the native command reports
  // no counters of its own for this road.
  const counted = candidate.accountIds?.[0];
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
    ...(typeof counted === "string" ? { unsubscribeAccountId: counted } : {}),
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
    // Each entry is "{account e-mail}: {native error}"; the card shows the server's words.
    const errors = Array.isArray(r.trashErrors) ? r.trashErrors.filter(Boolean).map((e) => readableError(String(e)).replace(/\.$/, "")) : [];
    // Every inbox that was tried refused the trash: none of the sender's mail moved.
    const trashFailure =
      errors.length === 0
        ? null
        : trashed === 0
          ? `Unsubscribed, but its mail could not be moved to Trash: ${errors.join("; ")}`
          : `Unsubscribed; ${trashed} email${s(trashed)} moved to Trash, but not in every inbox: ${errors.join("; ")}`;
    const reasoning = trashFailure && trashed === 0 ? `${trashFailure}.` : `Unsubscribed and trashed ${trashed} email${s(trashed)} via subscription scanner.${trashErrors}`;
    const item = { ...base, action: "unsubscribed", reasoning };
    if (r.unsubscribedUrl) item.unsubscribeUrl = r.unsubscribedUrl;
    return { unsubscribed: true, item, failure: null, trashFailure };
  }
  const text = r.error ? String(r.error) : "Unsubscribe failed.";
  const note = r.error ? ` Unsubscribe note: ${r.error}` : "";
  return {
    unsubscribed: false,
    item: { ...base, action: "error", reasoning: `Trashed ${trashed} email${s(trashed)} via subscription scanner.${note}${trashErrors}`, error: text, unsubscribeFailureReason: text },
    failure: text,
  };
}
