// The analytics view's fixed tables and pure helpers: actions, ranges on the local
// calendar, time-saved texts, chart labels and the maps between account ids and e-mails.

export const ANALYTICS_ACTIONS = Object.freeze([
  "archived",
  "trashed",
  "moved",
  "quarantined",
  "labeled",
  "unsubscribed",
  "allowed",
  "blocked",
  "error",
]);

export const ANALYTICS_ACTION_LABELS = Object.freeze({
  archived: "Archive",
  trashed: "Trash",
  moved: "Move",
  quarantined: "Quarantine",
  labeled: "Label",
  unsubscribed: "Unsubscribe",
  allowed: "Allowed",
  blocked: "Blocked",
  error: "Error",
  label: "Label",
});

export const ANALYTICS_ACTION_COLORS = Object.freeze({
  archived: "#f97316",
  trashed: "#dc2626",
  moved: "#14b8a6",
  quarantined: "#8b5cf6",
  labeled: "#0ea5e9",
  unsubscribed: "#06b6d4",
  allowed: "#10b981",
  blocked: "#737373",
  error: "#ef4444",
  label: "#3b82f6",
});

export const actionLabel = (a) => (Object.hasOwn(ANALYTICS_ACTION_LABELS, a) ? ANALYTICS_ACTION_LABELS[a] : String(a));
export const actionColor = (a) => (Object.hasOwn(ANALYTICS_ACTION_COLORS, a) ? ANALYTICS_ACTION_COLORS[a] : "#888");

export const ANALYTICS_RANGES = Object.freeze([
  { id: "today", label: "Today" },
  { id: "7d", label: "Last 7 days" },
  { id: "30d", label: "Last 30 days" },
  { id: "90d", label: "Last 90 days" },
  { id: "this_month", label: "This month" },
  { id: "all_time", label: "All time" },
  { id: "custom", label: "Custom range" },
]);

const DAY_MS = 86_400_000;

// YYYY-MM-DD of the local calendar date of an instant: the value of a date input.
export function localDateText(ms) {
  const d = new Date(ms);
  const pad = (n, w = 2) => String(n).padStart(w, "0");
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// A date input's value as {y, m (0-based), d}; null when empty or not a date.
function parseDateText(text) {
  const m = /^(\d{4,})-(\d{2})-(\d{2})$/.exec(typeof text === "string" ? text : "");
  if (!m) return null;
  return { y: Number(m[1]), m: Number(m[2]) - 1, d: Number(m[3]) };
}

const startOfLocalDay = (y, m, d) => new Date(y, m, d, 0, 0, 0, 0).getTime();
const endOfLocalDay = (y, m, d) => new Date(y, m, d, 23, 59, 59, 999).getTime();

// {start, end} in ms for a range id; days are counted on the local calendar, so a range
// across a daylight-saving change is an hour longer or shorter than whole days of 86,400 s.
export function rangeBounds(rangeId, fromText, toText, now = Date.now()) {
  const t = new Date(now);
  const [y, m, d] = [t.getFullYear(), t.getMonth(), t.getDate()];
  const end = endOfLocalDay(y, m, d);
  switch (rangeId) {
    case "today":
      return { start: startOfLocalDay(y, m, d), end };
    case "7d":
      return { start: startOfLocalDay(y, m, d - 6), end };
    case "30d":
      return { start: startOfLocalDay(y, m, d - 29), end };
    case "90d":
      return { start: startOfLocalDay(y, m, d - 89), end };
    case "this_month":
      return { start: startOfLocalDay(y, m, 1), end };
    case "all_time":
      return { start: 0, end };
    default: {
      const from = parseDateText(fromText) ?? { y, m, d };
      const to = parseDateText(toText) ?? { y, m, d };
      return { start: startOfLocalDay(from.y, from.m, from.d), end: endOfLocalDay(to.y, to.m, to.d) };
    }
  }
}

export function initialFromText(now = Date.now()) {
  return localDateText(now - 29 * DAY_MS);
}

export function formatSavedTime(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0) return "0m";
  const s = Math.floor(seconds);
  const d = Math.floor(s / 86_400);
  const h = Math.floor((s % 86_400) / 3_600);
  const m = Math.floor((s % 3_600) / 60);
  if (d > 0) return h > 0 ? `${d}d ${h}h` : `${d}d`;
  if (h > 0) return m > 0 ? `${h}h ${m}m` : `${h}h`;
  if (m > 0) return `${m}m`;
  return `${s}s`;
}

export function formatAverageSaved(total, count) {
  if (!count) return "0.0s";
  return `${(total / count).toFixed(1)}s`;
}

export const formatCount = (n) => (typeof n === "number" ? n : 0).toLocaleString();

export function bucketAxisLabel(ts, bucket) {
  const d = new Date(ts);
  if (bucket === "hour") return d.toLocaleTimeString(undefined, { hour: "numeric" });
  return d.toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

export function bucketTooltipTitle(ts, bucket) {
  const md = (ms) => new Date(ms).toLocaleDateString(undefined, { month: "short", day: "numeric" });
  if (bucket === "hour") return new Date(ts).toLocaleString(undefined, { month: "short", day: "numeric", hour: "numeric" });
  if (bucket === "week") return `${md(ts)} – ${md(ts + 518_400_000)}`;
  return new Date(ts).toLocaleDateString(undefined, { dateStyle: "medium" });
}

const pointTotal = (p) => Object.values(p?.counts ?? {}).reduce((a, n) => a + (Number(n) || 0), 0);

// The chart's legend: actions of the table, in order, counted in at least one point.
export function legendActions(series) {
  return ANALYTICS_ACTIONS.filter((a) => (series ?? []).some((p) => (p?.counts?.[a] ?? 0) > 0));
}

// The tallest stack: every action of a point counts, also those without a legend entry.
export function seriesMax(series) {
  return (series ?? []).reduce((max, p) => Math.max(max, pointTotal(p)), 0);
}

// id -> e-mail (aliases first, current accounts over them) and e-mail -> ids.
export function accountMaps(aliases, accounts) {
  const idToEmail = new Map();
  for (const [id, email] of Object.entries(aliases ?? {})) {
    if (typeof email === "string") idToEmail.set(id, email);
  }
  for (const a of accounts ?? []) {
    if (a?.id != null && typeof a.email === "string") idToEmail.set(a.id, a.email);
  }
  const emailToIds = new Map();
  for (const [id, email] of idToEmail) {
    if (!emailToIds.has(email)) emailToIds.set(email, []);
    emailToIds.get(email).push(id);
  }
  return { idToEmail, emailToIds };
}

// The query's arguments from the filters.
export function queryArgs({ start, end, accountFilter, selectedActions, accounts, emailToIds }) {
  const args = { start, end };
  if (accountFilter !== "all") {
    const account = (accounts ?? []).find((a) => a.id === accountFilter);
    const ids = account?.email ? emailToIds.get(account.email) : null;
    args.accountIds = ids && ids.length > 0 ? [...ids] : [accountFilter];
  }
  if (!ANALYTICS_ACTIONS.every((a) => selectedActions.includes(a))) {
    args.actions = ANALYTICS_ACTIONS.filter((a) => selectedActions.includes(a));
  }
  return args;
}

// "By account": ids mapped to e-mails of connected accounts, same e-mails added together,
// largest time saved first (a stable sort keeps the result's order for equal values).
export function byAccountRows(perAccount, idToEmail, accounts) {
  const connected = new Set((accounts ?? []).map((a) => a.email));
  const rows = [];
  const byEmail = new Map();
  for (const e of perAccount ?? []) {
    const email = idToEmail.get(e.accountId);
    if (!email || !connected.has(email)) continue;
    let row = byEmail.get(email);
    if (!row) {
      row = { email, count: 0, totalSec: 0 };
      byEmail.set(email, row);
      rows.push(row);
    }
    row.count += e.count ?? 0;
    row.totalSec += e.totalSec ?? 0;
  }
  return rows.sort((a, b) => b.totalSec - a.totalSec);
}

const RECORDED_ACTIONS = new Set(["archived", "trashed", "moved", "quarantined", "labeled", "label", "unsubscribed", "allowed", "error"]);

// The analytics action an activity entry stands for, or null.
export function analyticsActionFor(entry) {
  if (!entry || typeof entry !== "object") return null;
  if (entry.category === "blocked") return "blocked";
  return RECORDED_ACTIONS.has(entry.action) ? entry.action : null;
}
