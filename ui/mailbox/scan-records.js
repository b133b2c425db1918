// Judged inbox mail as records: the message key, sender-balanced sampling, the scanned
// record and clean action of one decision, the saved scan and its stored envelope, the
// subscription candidates a scan leaves behind, and grouping by List-Id for counting.
import { messageRef } from "../mail/message-ref.js";
import { feedMessageKey } from "./activity-feed.js";
import {
  isProtectedCandidate,
  isValidMailAddress,
  parseAddress,
  resolveInboxCleanerHistoryAction,
} from "../mail/subscription-identity.js";
import { angledMatch, angledMatches } from "../mail/header-address.js";

export const LAST_SCAN_KEY = "inboxCleaner:lastScan";
export const SUBSCRIPTIONS_SNAPSHOT_KEY = "tovrand:subscriptions:lastScan";
export const UNSUBSCRIBE_CATEGORIES = new Set([
  "cold_email", "newsletter", "marketing", "spam", "recruiter", "fundraising",
  "conference_spam", "affiliate_marketing", "fake_personalization",
]);
const RULE_ACTIONS = new Set(["archive", "trash", "move_to_folder", "quarantine", "label"]);
const DEFAULT_CUSTOM_THRESHOLD = 70;
const SLICE = 32_768;

const isCustomRule = (rule) => !!rule && (rule.category === undefined || rule.category === null);
const hasLinks = (links) => Array.isArray(links) && links.some((l) => String(l ?? "").trim() !== "");

export function messageKey(msg) {
  const id = msg?.accountId ?? "";
  if (msg?.messageId) return `${id}:${msg.messageId}`;
  return `${id}:${msg?.seq}:${msg?.uid ?? "none"}`;
}

// ---- sampling --------------------------------------------------------------------------

export function senderKeyOf(from) {
  const text = String(from ?? "");
  const angled = angledMatch(text);
  const token = angled ? angled[1] : text.split(/\s+/).find((t) => t.includes("@"));
  return String(token ?? text).trim().toLowerCase();
}

export function evenlySpacedIndices(n, k) {
  if (!(n > 0) || !(k > 0)) return [];
  if (k >= n) return Array.from({ length: n }, (_, i) => i);
  if (k === 1) return [0];
  const out = [];
  for (let i = 0; i < k; i += 1) {
    const v = Math.round((i * (n - 1)) / (k - 1));
    if (out[out.length - 1] !== v) out.push(v);
  }
  return out;
}

export function sampleBySender(messages, getSender, options = {}) {
  const cap = options.cap ?? 250;
  const perSender = options.perSender ?? 1_000;
  const list = Array.isArray(messages) ? messages : [];
  const byKey = new Map();
  for (const m of list) {
    const key = senderKeyOf(getSender(m));
    if (!byKey.has(key)) byKey.set(key, []);
    byKey.get(key).push(m);
  }
  const groups = [...byKey.entries()].map(([senderKey, msgs]) => {
    const domain = senderKey.includes("@") ? senderKey.slice(senderKey.lastIndexOf("@") + 1) : "";
    const prioritized = !!(options.isContact?.(senderKey, domain) || options.isRepliedTo?.(senderKey));
    return { senderKey, senderDomain: domain, messages: msgs, sampled: [], volume: msgs.length, prioritized };
  });
  groups.sort(
    (a, b) =>
      Number(b.prioritized) - Number(a.prioritized) ||
      b.volume - a.volume ||
      (a.senderKey < b.senderKey ? -1 : a.senderKey > b.senderKey ? 1 : 0),
  );
  const picks = groups.map((g) => evenlySpacedIndices(g.messages.length, perSender));
  const sampled = [];
  for (let r = 0; r < perSender && sampled.length < cap; r += 1) {
    let took = 0;
    for (let gi = 0; gi < groups.length && sampled.length < cap; gi += 1) {
      const idx = picks[gi][r];
      if (idx === undefined) continue;
      const m = groups[gi].messages[idx];
      groups[gi].sampled.push(m);
      sampled.push(m);
      took += 1;
    }
    if (took === 0) break;
  }
  return {
    groups,
    sampled,
    sampledCount: sampled.length,
    totalSenders: groups.length,
    coveredSenders: groups.filter((g) => g.sampled.length > 0).length,
    totalMessages: list.length,
  };
}

// ---- records ----------------------------------------------------------------------------

export function toClassificationStatus(classification) {
  const s = classification?.status;
  if (s === "timed_out" || s === "failed" || s === "parse_failed") return s;
  if (s === "budget_exceeded") return "failed";
  return "allowed";
}

// What callers pass as the status of a first evaluation.
export function initialStatusOf(decision, message) {
  const active = !!decision?.resolution?.activeRule;
  if (active || (hasLinks(message?.unsubscribeLinks) && decision?.route !== "blocked")) return "actionable";
  return toClassificationStatus(decision?.classification);
}

function ruleLabelOf(activeRule, route) {
  if (activeRule) {
    if (isCustomRule(activeRule)) return activeRule.title || activeRule.description || null;
    return activeRule.label ?? null;
  }
  return route === "blocked" ? "Blocked Sender" : null;
}

export function buildScanRecord({
  message,
  decision,
  classificationStatus,
  accountEmails,
  unsubscribeProtection,
  unsubscribedSenders,
  markAsReadNoMatterWhat,
  accountAutoUnsubscribeEnabled,
}) {
  const msg = message ?? {};
  const route = decision?.route ?? "evaluated";
  const resolution = decision?.resolution ?? null;
  const c = decision?.classification ?? null;
  const ok = c?.status === "ok";
  const history = resolveInboxCleanerHistoryAction({
    message: { from: msg.from, to: msg.to, listId: msg.listId },
    accountEmails,
    unsubscribeProtection,
    unsubscribedSenders,
  });
  const activeRule = resolution?.activeRule ?? null;
  const custom = isCustomRule(activeRule);
  const category = ok ? (c.category ?? "unknown") : "unknown";
  const confidence = ok ? (Number(c.confidence) || 0) : 0;

  const markAsRead =
    history.historySource === "keep" ? false : typeof resolution?.markAsRead === "boolean" ? resolution.markAsRead : !!markAsReadNoMatterWhat;

  let ruleAction;
  if (route === "blocked") ruleAction = "trash";
  else if (route === "allowlisted") ruleAction = resolution?.ruleAction ?? null;
  else ruleAction = (custom ? null : history.ruleAction) ?? resolution?.ruleAction ?? null;
  if (ruleAction !== null && !RULE_ACTIONS.has(ruleAction)) ruleAction = null;

  let shouldUnsubscribe = false;
  if (route !== "blocked" && route !== "allowlisted") {
    const threshold = !activeRule
      ? 0
      : custom
        ? (Number.isFinite(activeRule.threshold) ? activeRule.threshold : DEFAULT_CUSTOM_THRESHOLD)
        : (activeRule.threshold ?? 0);
    const actionConfidence = custom ? (c?.customRuleConfidence ?? threshold) : (c?.confidence ?? 0);
    shouldUnsubscribe =
      history.historySource !== "keep" &&
      !!accountAutoUnsubscribeEnabled &&
      UNSUBSCRIBE_CATEGORIES.has(category) &&
      !!resolution?.ruleAction &&
      actionConfidence >= threshold &&
      hasLinks(msg.unsubscribeLinks);
  }

  const actionable = ruleAction !== null || (markAsRead && !msg.isRead) || shouldUnsubscribe;
  const cleanAction = {
    ...messageRef(msg),
    isRead: !!msg.isRead,
    from: msg.from ?? "",
    sender: msg.sender,
    to: msg.to ?? "",
    cc: msg.cc,
    subject: msg.subject ?? "",
    body: msg.body ?? "",
    category,
    confidence,
    reasoning: ok ? (c.reasoning ?? null) : null,
    customRuleReasoning: ok ? (c.customRuleReasoning ?? null) : null,
    matchedRuleId: resolution?.matchedRuleId ?? null,
    ruleAction,
    folder: resolution?.folder ?? null,
    ruleLabel: ruleLabelOf(activeRule, route),
    markAsRead,
    shouldUnsubscribe,
    unsubscribeLinks: Array.isArray(msg.unsubscribeLinks) ? msg.unsubscribeLinks : [],
    oneClickUnsubscribeUrl: msg.oneClickUnsubscribeUrl ?? null,
    listId: msg.listId ?? null,
    inReplyTo: msg.inReplyTo,
    references: msg.references,
    // The inbound flags ride along, so a re-check of the record decides as the scan did.
    autoSubmitted: !!msg.autoSubmitted,
    bulk: !!msg.bulk,
    ...(typeof msg.inboundAuthenticated === "boolean" ? { inboundAuthenticated: msg.inboundAuthenticated } : {}),
    debugTrace: decision?.trace ?? null,
  };
  // A record with nothing to do is never "actionable", whatever the caller expected of it (a
  // kept list with links): it stands with the non-matching messages and counts there.
  const fallback = classificationStatus === "actionable" ? toClassificationStatus(c) : classificationStatus;
  const scannedMessage = {
    ...cleanAction,
    classificationStatus: actionable ? "actionable" : fallback,
    scanRoute: route,
  };
  return { scannedMessage, cleanAction: actionable ? cleanAction : null };
}

export function cleanActionOf(record) {
  if (!record) return null;
  const { classificationStatus: _s, scanRoute: _r, ...rest } = record;
  return rest;
}

// ---- saved scans ----------------------------------------------------------------------------

// The inboxes the scan could not read (fetchFailures) and those it read only in part
// (fetchShortfalls) ride along, so a plan reviewed later still says what it does not cover.
// Which scan wrote a stored scan: the Inbox Cleaner and the Subscriptions scan each store
// the other's plan too, and each "Last scan" card names the scan it shows.
export const SCAN_SOURCE_NAMES = Object.freeze({ inboxCleaner: "Inbox Cleaner", subscriptions: "subscription" });
export function lastScanText(source, fallback) {
  const name = SCAN_SOURCE_NAMES[source] ?? SCAN_SOURCE_NAMES[fallback];
  return `Review the most recent ${name} scan before applying changes.`;
}

export function buildSavedScan(scannedMessages, days, scannedAt, { fetchFailures = [], fetchShortfalls = [], source } = {}) {
  if (!Array.isArray(scannedMessages) || scannedMessages.length === 0) return null;
  const saved = {
    actions: scannedMessages.filter((r) => r?.classificationStatus === "actionable").map(cleanActionOf),
    scannedMessages,
    days,
    scannedAt,
  };
  if (SCAN_SOURCE_NAMES[source]) saved.source = source;
  if (fetchFailures.length > 0) saved.fetchFailures = fetchFailures;
  if (fetchShortfalls.length > 0) saved.fetchShortfalls = fetchShortfalls;
  return saved;
}

function bytesToBase64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += SLICE) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + SLICE));
  }
  return btoa(binary);
}

function base64ToBytes(text) {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
  return out;
}

async function pipeThrough(bytes, stream) {
  const writer = stream.writable.getWriter();
  const written = writer.write(bytes).then(() => writer.close());
  const reader = stream.readable.getReader();
  const chunks = [];
  let size = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    chunks.push(value);
    size += value.length;
  }
  await written;
  const out = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

// The envelope text; "raw" only where the page cannot compress.
export async function encodeStoredScan(snapshot) {
  const json = JSON.stringify(snapshot);
  if (typeof CompressionStream === "function") {
    try {
      const gz = await pipeThrough(new TextEncoder().encode(json), new CompressionStream("gzip"));
      return JSON.stringify({ encoding: "gzip", payload: bytesToBase64(gz) });
    } catch {
      // fall through to the uncompressed form
    }
  }
  return JSON.stringify({ encoding: "raw", payload: json });
}

const isSnapshot = (v) => !!v && typeof v === "object" && !Array.isArray(v) && (Array.isArray(v.actions) || Array.isArray(v.scannedMessages));

// The snapshot of an envelope, or of an older bare entry; anything unreadable is none.
export async function decodeStoredScan(text) {
  try {
    if (typeof text !== "string" || text === "") return null;
    const outer = JSON.parse(text);
    if (outer?.encoding === "raw" && typeof outer.payload === "string") {
      const v = JSON.parse(outer.payload);
      return isSnapshot(v) ? v : null;
    }
    if (outer?.encoding === "gzip" && typeof outer.payload === "string") {
      if (typeof DecompressionStream !== "function") return null;
      const bytes = await pipeThrough(base64ToBytes(outer.payload), new DecompressionStream("gzip"));
      const v = JSON.parse(new TextDecoder().decode(bytes));
      return isSnapshot(v) ? v : null;
    }
    return isSnapshot(outer) ? outer : null;
  } catch {
    return null;
  }
}

// ---- subscription candidates ------------------------------------------------------------

function fromAddress(from) {
  const text = String(from ?? "");
  const angled = angledMatch(text);
  const token = angled ? angled[1] : (text.trim().split(/[\s,;]+/)[0] ?? "");
  return token.trim().toLowerCase();
}

function toAddresses(to) {
  const text = String(to ?? "");
  const bracketed = angledMatches(text).map((m) => m[1]);
  const parts = bracketed.length > 0 ? bracketed : text.split(",");
  return parts.map((p) => p.trim().toLowerCase()).filter(isValidMailAddress);
}

export function buildSubscriptionCandidates(messages, accountEmails) {
  const own = accountEmails ?? new Set();
  const groups = new Map();
  for (const m of Array.isArray(messages) ? messages : []) {
    const links = Array.isArray(m?.unsubscribeLinks) ? m.unsubscribeLinks.filter((l) => String(l ?? "").trim()) : [];
    if (links.length === 0 && (Number(m?.subscriptionScore) || 0) < 50) continue;
    const address = fromAddress(m?.from);
    if (!isValidMailAddress(address)) continue;
    const display = parseAddress(m?.from).email ? (() => {
      const p = parseAddress(m.from);
      return p.display !== p.email ? p.display : "";
    })() : "";
    const listId = String(m?.listId ?? "").trim().toLowerCase();
    const recipients = toAddresses(m?.to);
    const group = recipients.find((a) => !own.has(a));
    let key;
    let kind;
    let name;
    if (listId) {
      key = listId;
      kind = "list";
      name = display || listId;
    } else if (group) {
      key = group;
      kind = "group";
      name = group;
    } else {
      key = address;
      kind = "direct";
      name = display || address;
    }
    const messageKey = feedMessageKey(m);
    const existing = groups.get(key);
    if (existing) {
      existing.count += 1;
      for (const l of links) if (!existing.unsubscribeLinks.includes(l)) existing.unsubscribeLinks.push(l);
      if (messageKey !== null) existing.messageKeys.push(messageKey);
      continue;
    }
    groups.set(key, {
      email: key,
      name,
      domain: key.includes("@") ? key.slice(key.lastIndexOf("@") + 1) : "",
      sampleSubject: m?.subject ?? "",
      sampleFrom: display ? `${display} <${address}>` : address,
      sampleTo: recipients[0] ?? key,
      count: 1,
      unsubscribeLinks: [...new Set(links)],
      deliveryKind: kind,
      isListSubscription: kind === "list",
      listId: listId || undefined,
      // The messages the candidate stands for, as the message record names them.
      messageKeys: messageKey !== null ? [messageKey] : [],
    });
  }
  // Array.prototype.sort is stable, so equal counts keep the order first met.
  return [...groups.values()].sort((a, b) => b.count - a.count);
}

export function buildSubscriptionSnapshot(scannedMessages, { scanDays, scannedAt, accountEmails, unsubscribeProtection, unsubscribedSenders, source = "inboxCleaner" }) {
  const withLinks = (scannedMessages ?? []).filter((r) => hasLinks(r?.unsubscribeLinks) && r?.scanRoute !== "blocked");
  const candidates = buildSubscriptionCandidates(withLinks, accountEmails).filter(
    (c) => !unsubscribedSenders?.has?.(c.email) && !isProtectedCandidate(c, unsubscribeProtection),
  );
  if (candidates.length === 0) return null;
  return { scanResults: candidates, assignments: candidates.map((c) => [c.email, "unsubscribe"]), scanDays, scannedAt, source };
}

// The candidates still worth offering, as the message record and the account list make them
// now: a candidate whose every message a view already acted on (the Inbox Cleaner archived
// them, the Subscriptions run trashed them), or whose mail all came from accounts no longer
// connected, leaves. A candidate that names no message (an old snapshot) stays. No account
// at all says nothing of which left (the list may not be read yet): nothing leaves then.
export function liveCandidatesOf(candidates, { acted, accountIds }) {
  const connected = (key) => !accountIds || accountIds.size === 0 || [...accountIds].some((id) => key.startsWith(`${id}:`));
  return (candidates ?? []).filter((c) => {
    const keys = Array.isArray(c?.messageKeys) ? c.messageKeys : [];
    if (keys.length === 0) return true;
    return keys.some((k) => connected(k) && !acted?.has(k));
  });
}

// ---- List-Id groups -------------------------------------------------------------------------

const listIdOf = (m) => String(m?.listId ?? "").trim();

export function groupByListId(messages) {
  const groups = [];
  const byList = new Map();
  for (const m of Array.isArray(messages) ? messages : []) {
    const id = listIdOf(m);
    if (id && byList.has(id)) {
      const g = byList.get(id);
      g.items.push(m);
      g.listGroupCount = g.items.length;
      continue;
    }
    const g = { representative: m, items: [m], listGroupCount: 1 };
    groups.push(g);
    if (id) byList.set(id, g);
  }
  return groups;
}

export function countListGroups(messages) {
  return groupByListId(messages).length;
}
