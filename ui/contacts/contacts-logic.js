// The Contacts view's pure rules: error messages, progress, ordering, the manual badges
// and the sender lists' normalisation and relations.

const PROVIDER_NAMES = { gmail: "Google", icloud: "iCloud", outlook: "Outlook" };

export function describeContactSyncError(error, provider) {
  if (error == null || error === "") return null;
  const text = String(error);
  if (text === "not_implemented" || text === "disabled") return null;
  if (text === "AUTH_EXPIRED") return "Sign-in expired. Reauthorize this account.";
  if (text === "INSUFFICIENT_SCOPE")
    return 'Contacts permission wasn\'t granted. Click Grant access and make sure "See and download your contacts" stays checked on Google\'s consent screen.';
  if (text === "PEOPLE_API_DISABLED")
    return "Google's People API is disabled on the Tovrand OAuth project. This is a server-side configuration issue. Please report it.";
  if (text === "ABORTED") return "Sync was canceled.";
  if (text === "account_not_found") return "Account no longer exists.";
  if (text === "CardDAV: no address book collections found")
    return "iCloud returned no address books. Check that Contacts is enabled in iCloud settings.";
  for (const prefix of ["PROPFIND ", "GET vcard "]) {
    if (!text.startsWith(prefix)) continue;
    const m = / (\d{3})/.exec(text.slice(prefix.length + 1));
    if (m) return `iCloud CardDAV error (${m[1]}).`;
  }
  const people = /^People API (\d{3}):/.exec(text);
  if (people) return `Google People API error (${people[1]}).`;
  if (["People API: ", "People API client:", "PROPFIND ", "CardDAV client:"].some((p) => text.startsWith(p)))
    return `Network error reaching ${PROVIDER_NAMES[provider] ?? provider}. Check your connection.`;
  if (text.startsWith("Parse connections:")) return "Couldn't read contacts response. Try again later.";
  return text.length > 140 ? `${text.slice(0, 137)}...` : text;
}

export function formatSyncedAgo(unixSeconds, nowMs = Date.now()) {
  const secs = Math.max(0, Math.floor(nowMs / 1000) - Number(unixSeconds));
  if (secs < 60) return "just now";
  if (secs < 3600) return `${Math.floor(secs / 60)}m ago`;
  if (secs < 86400) return `${Math.floor(secs / 3600)}h ago`;
  return `${Math.floor(secs / 86400)}d ago`;
}

export function contactInitials(contact) {
  const name = (contact?.name ?? "").trim();
  if (name) {
    return name
      .split(/\s+/)
      .slice(0, 2)
      .map((w) => Array.from(w)[0] ?? "")
      .join("")
      .toUpperCase();
  }
  const first = contact?.emails?.[0];
  return first ? (Array.from(first)[0] ?? "?").toUpperCase() : "?";
}

export function manualOverrideFor(contact, allowlist, blocked) {
  const emails = new Set(contact?.emails ?? []);
  const find = (list) => (list ?? []).find((e) => emails.has(String(e?.domain ?? "").toLowerCase()));
  const b = find(blocked);
  if (b) return { kind: "block", entry: b.domain };
  const a = find(allowlist);
  if (a) return { kind: "allow", entry: a.domain };
  return null;
}

// Enabled, sync on, and able to read contacts (iCloud needs no grant).
export function isSyncableAccount(a) {
  return a?.enabled !== false && a?.contactsSyncEnabled !== false && (a?.provider === "icloud" || a?.contactsScopeGranted === true);
}

// The run's share done, 0..100 before the never-down rule.
export function syncPercent(progress) {
  const total = progress?.total ?? 0;
  const completed = progress?.completed ?? 0;
  const fetched = progress?.currentFetched ?? 0;
  const scanTotal = progress?.currentTotal ?? null;
  let share = 0;
  if (completed < total) {
    if (scanTotal != null && scanTotal > 0) share = Math.min(1, fetched / scanTotal);
    else if (fetched > 0) share = 1 - 1 / (1 + fetched / 100);
  }
  if (total <= 0) return 0;
  return Math.min(100, Math.round(((completed + share) / total) * 100));
}

const grouped = (n) => Number(n).toLocaleString();
const noun = (n, word) => `${word}${n === 1 ? "" : "s"}`;

export function progressText(progress, { canceling = false, scanned = true } = {}) {
  if (canceling) return "Canceling…";
  if (!progress || !progress.total) return "Starting…";
  const { completed = 0, total, currentAccount } = progress;
  if (!currentAccount) return `${completed} of ${total} synced`;
  const n = completed < total ? completed + 1 : completed;
  let text = `Syncing ${n} of ${total}: ${currentAccount}`;
  const fetched = progress.currentFetched ?? 0;
  if (fetched > 0) {
    const valid = progress.currentValid ?? 0;
    text += ` · ${grouped(valid)} ${noun(valid, "contact")}`;
    if (scanned) {
      const scanTotal = progress.currentTotal;
      text += scanTotal > 0 ? ` · ${grouped(fetched)} of ${grouped(scanTotal)} scanned` : ` · ${grouped(fetched)} scanned`;
    }
  }
  return text;
}

const STATE_RANK = { blocked: 0, rules: 1, allowed: 2 };
// Made on first sort: a collator loads ICU's collation tables, which nothing needs at start.
let collator;
const compareText = (a, b) => (collator ??= new Intl.Collator()).compare(a, b);

export function visibleContacts(contacts, { search, filter, sortKey, sortDir, fading }) {
  const q = (search ?? "").trim().toLowerCase();
  const list = (contacts ?? []).filter((c) => {
    if (q && !(c.name ?? "").toLowerCase().includes(q) && !(c.emails ?? []).some((e) => e.includes(q))) return false;
    return filter === "all" || c.state === filter || fading?.has(c.id);
  });
  const dir = sortDir === "desc" ? -1 : 1;
  const first = (c) => c.emails?.[0] ?? "";
  const cmp = {
    name: (a, b) => compareText(a.name ?? "", b.name ?? "") || compareText(first(a), first(b)),
    email: (a, b) => compareText(first(a), first(b)),
    state: (a, b) => (STATE_RANK[a.state] ?? 1) - (STATE_RANK[b.state] ?? 1) || compareText(a.name ?? "", b.name ?? ""),
  }[sortKey] ?? (() => 0);
  return list.sort((a, b) => dir * cmp(a, b));
}

// ---- Sender lists -------------------------------------------------------------------------

export function normalizeSenderEntry(text) {
  let s = String(text ?? "").trim().toLowerCase();
  if (s.startsWith(".") || s.startsWith("@")) s = s.slice(1);
  if (s.startsWith("http://")) s = s.slice(7);
  else if (s.startsWith("https://")) s = s.slice(8);
  return s;
}

const LABEL = "[a-z0-9](?:[a-z0-9-]*[a-z0-9])?";
const VALID = new RegExp(`^(?:[a-z0-9._%+-]+@)?${LABEL}(?:\\.${LABEL})+$`, "i");

export function isValidSenderEntry(text) {
  return VALID.test(normalizeSenderEntry(text));
}

export function newSenderEntryId(now = Date.now()) {
  return `domain_${now}_${Math.random().toString(36).slice(2)}`;
}

function compareForm(text) {
  let s = String(text ?? "").toLowerCase();
  if (s.startsWith(".") || s.startsWith("@")) s = s.slice(1);
  return s.trim();
}
const domainPart = (s) => (s.includes("@") ? s.slice(s.indexOf("@") + 1) : s);

export function computeSenderRelations(allowlist, blocked) {
  const allowed = new Map();
  const blockedOut = new Map();
  const add = (map, id, rel) => map.set(id, [...(map.get(id) ?? []), rel]);
  for (const a of allowlist ?? []) {
    const at = compareForm(a.domain);
    for (const b of blocked ?? []) {
      const bt = compareForm(b.domain);
      if (domainPart(at) !== domainPart(bt)) continue;
      const aAddr = at.includes("@");
      const bAddr = bt.includes("@");
      if (at === bt) {
        // The triage looks at allowed addresses before blocked ones: allow wins.
        const outcome = "allow wins";
        add(allowed, a.id, { role: "conflict", peer: b.domain, outcome });
        add(blockedOut, b.id, { role: "conflict", peer: a.domain, outcome });
      } else if (!aAddr && bAddr) {
        add(allowed, a.id, { role: "overridden", peer: b.domain, outcome: "block wins" });
        add(blockedOut, b.id, { role: "overrides", peer: a.domain, outcome: "block wins" });
      } else if (aAddr && !bAddr) {
        add(allowed, a.id, { role: "overrides", peer: b.domain, outcome: "allow wins" });
        add(blockedOut, b.id, { role: "overridden", peer: a.domain, outcome: "allow wins" });
      }
    }
  }
  return { allowed, blocked: blockedOut };
}

export function relationBadgeText(rel) {
  if (rel.role === "conflict") return `⚠ Conflict. ${rel.outcome}`;
  if (rel.role === "overrides") return `↑ Overrides ${rel.outcome === "block wins" ? "allow" : "block"} of ${rel.peer}`;
  return `${rel.peer} ${rel.outcome === "block wins" ? "is blocked" : "is allowed"}`;
}
