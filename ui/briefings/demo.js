// Two complete, invented briefings for demo mode: a morning one of personal mail and an
// evening one of work mail. They live in page memory only and never reach the native side.
import { buildBriefing } from "./generate.js";
import { todayOccurrenceKey } from "./scheduler.js";

const DAY = 86_400_000;
const HOUR = 3_600_000;
const LOADED_AT = Date.now();

export function demoDeadline(n, from = LOADED_AT) {
  return new Date(from + n * DAY).toISOString().slice(0, 10);
}

export const demoSchedules = Object.freeze(
  [
    ["demo-morning", "Morning", 7, 30],
    ["demo-evening", "Evening", 20, 30],
  ].map(([id, label, hour, minute]) =>
    Object.freeze({
      id,
      label,
      hour,
      minute,
      enabled: true,
      trayStatusEnabled: false,
      desktopNotificationsEnabled: false,
      createdAt: LOADED_AT - 45 * DAY,
      updatedAt: LOADED_AT - 45 * DAY,
    }),
  ),
);

const action = (key, name, address, subject, category, actionType, days, importance, evidence, age, outstanding, summary, body) => ({
  key, name, address, subject, category, disposition: "allowed", needsAction: true, actionType, deadline: demoDeadline(days),
  importance, evidence, age, outstanding, actionSummary: summary, body,
});
const note = (key, name, address, subject, category, disposition, importance, age, body = "") => ({
  key, name, address, subject, category, disposition, needsAction: false, importance, age, outstanding: false, body,
});

const ENTRIES = {
  "demo-morning": [
    action("invoice", "Juniper Lane Studio", "billing@juniperlane.example", "Invoice #2041 for the brand refresh", "finance", "pay", 2, "high",
      "Matched rule: a known vendor and an invoice keyword in the subject", 3 * HOUR, false,
      "Pay Juniper Lane Studio's invoice of $1,240 within two days.",
      "Hi! Attached is invoice #2041 for the finished brand refresh: $1,240, payable within 15 days. Thank you for working with us."),
    action("lease", "Harbor Property Management", "leasing@harborpm.example", "Your lease renewal options", "housing", "decide", 9, "high",
      "Matched rule: your property manager and a renewal request in the body", 20 * HOUR, false,
      "Decide whether to renew the apartment lease, reply within nine days.",
      "Your lease ends soon. You can renew for 12 months at the current rate or 6 months at a slightly higher rate. Please let us know by the reply-by date."),
    action("soccer", "Eastside Youth Soccer", "coach@eastsidesoccer.example", "Reminder: uniform form due", "family", "submit", 1, "normal",
      "Matched rule: a league you have written to and a form deadline in the subject", 3 * DAY, true,
      "Submit the uniform size form for the league by tomorrow.",
      "Hi families, a reminder that the uniform size form is due tomorrow so we can place the order in time for the season."),
    note("dentist", "Brightsmile Dental", "frontdesk@brightsmile.example", "Appointment confirmed for Thursday", "health", "allowed", "high", 5 * HOUR,
      "Your cleaning is confirmed for Thursday at 9:00 AM."),
    note("newsletter1", "The Weekly Shelf", "news@weeklyshelf.example", "Five books for the long weekend", "newsletter", "filtered", "low", 8 * HOUR),
    note("promo1", "Trailhead Outfitters", "deals@trailhead.example", "48 hours only: 30% off packs", "promotions", "filtered", "low", 12 * HOUR),
    note("phish", "Account Security", "alert@secure-verify.example", "Unusual sign-in: verify now", "suspicious", "blocked", "low", 15 * HOUR),
  ],
  "demo-evening": [
    action("contract", "Dana Whitfield", "dana@northwindclient.example", "Signed contract, one change", "work", "confirm", 3, "high",
      "Matched rule: a known client and a contract keyword in the subject", 2 * HOUR, false,
      "Confirm the changed payment clause in Northwind's signed contract within three days.",
      "Here is the signed contract. We changed the payment terms from net 30 to net 45 in section 4; can you confirm that works?"),
    action("pto", "Sam Ortiz", "sam@yourteam.example", "Time off next month?", "work", "decide", 4, "normal",
      "Matched rule: a teammate and a request in the subject", 6 * HOUR, false,
      "Decide on Sam's request for three days off next month within four days.",
      "Hi, I'd like to take the 14th to the 16th off next month. Coverage is arranged with Priya. Does that work?"),
    action("review", "Keller & Moss LLP", "paralegal@kellermoss.example", "Redlined NDA for your review", "legal", "review", 7, "normal",
      "Matched rule: a law firm and a review request in the subject", 2 * DAY, true,
      "Review the redlined confidentiality agreement within a week.",
      "Attached is the redlined NDA. The main proposed change narrows the definition of confidential information. Please review and send comments."),
    note("standup", "Taskboard", "digest@taskboard.example", "Daily summary: 4 done, 2 blocked", "work", "allowed", "high", 9 * HOUR,
      "Today: 4 tasks done, 2 blocked, 7 in progress."),
    note("newsletter2", "Launch Notes", "hello@launchnotes.example", "This week in start-ups", "newsletter", "filtered", "low", 10 * HOUR),
    note("promo2", "DeskMart", "sale@deskmart.example", "Weekly deals on paper and ink", "promotions", "filtered", "low", 13 * HOUR),
    note("spam1", "Prize Desk", "winner@prize-desk.example", "You have been selected!", "spam", "blocked", "low", 18 * HOUR),
  ],
};

export function demoRecord(scheduleId, entry, base) {
  const record = {
    id: `${scheduleId}:${entry.key}`,
    ts: base - entry.age,
    accountId: "demo-account",
    messageId: `${scheduleId}:${entry.key}:msg`,
    from: `${entry.name} <${entry.address}>`,
    subject: entry.subject,
    disposition: entry.disposition,
    unsubscribed: false,
    category: entry.category,
    needsAction: entry.needsAction,
    importance: entry.importance,
    analysisSource: "deterministic",
    schemaVersion: 2,
  };
  if (entry.needsAction) {
    Object.assign(record, {
      actionSummary: entry.actionSummary,
      actionType: entry.actionType,
      deadline: entry.deadline,
      evidence: entry.evidence,
      actionStatus: "open",
    });
  }
  return record;
}

const states = new Map();

function demoState(scheduleId) {
  let state = states.get(scheduleId);
  if (state) return state;
  const schedule = demoSchedules.find((s) => s.id === scheduleId);
  const now = Date.now();
  const periodStart = now - DAY;
  const records = (ENTRIES[scheduleId] ?? []).map((e) => demoRecord(scheduleId, e, e.outstanding ? periodStart : now));
  const bodies = Object.fromEntries((ENTRIES[scheduleId] ?? []).map((e) => [`${scheduleId}:${e.key}`, e.body]));
  const b = buildBriefing({ scheduleId, periodStart, periodEnd: now, records });
  state = {
    records,
    bodies,
    latest: {
      id: `${scheduleId}:demo-baseline`,
      scheduleId,
      generatedAt: now,
      periodStart,
      periodEnd: now,
      counts: b.counts,
      newRecordIds: b.newRecordIds,
      carriedOverActionIds: b.carriedOverActionIds,
      schemaVersion: 1,
      occurrenceKey: schedule ? todayOccurrenceKey(schedule, now) : undefined,
    },
  };
  states.set(scheduleId, state);
  return state;
}

// Tests only.
export function resetDemoState() {
  states.clear();
}

export async function demoLatestCheckpoint(scheduleId) {
  return demoState(scheduleId).latest;
}
export async function demoRecordsByIds(scheduleId, ids) {
  const byId = new Map(demoState(scheduleId).records.map((r) => [r.id, r]));
  return ids.filter((id) => byId.has(id)).map((id) => ({ ...byId.get(id) }));
}
export async function demoQueryRecords(scheduleId, start, end) {
  return demoState(scheduleId).records.filter((r) => r.ts > start && r.ts <= end).map((r) => ({ ...r }));
}
export async function demoOpenActions(scheduleId) {
  return demoState(scheduleId).records.filter((r) => r.actionStatus === "open").map((r) => ({ ...r }));
}
export async function demoGetBody(scheduleId, id) {
  const state = demoState(scheduleId);
  const record = state.records.find((r) => r.id === id);
  const text = state.bodies[id];
  if (!record || !text) return null;
  return { id, ts: record.ts, text, blocks: null, schemaVersion: 1 };
}
function setStatus(scheduleId, id, status, at) {
  const record = demoState(scheduleId).records.find((r) => r.id === id);
  if (!record) return false;
  record.actionStatus = status;
  if (at === undefined) delete record.resolvedAt;
  else record.resolvedAt = at;
  return true;
}
export async function demoResolveAction(scheduleId, id, at) {
  return setStatus(scheduleId, id, "completed", at);
}
export async function demoDismissAction(scheduleId, id, at) {
  return setStatus(scheduleId, id, "dismissed", at);
}
export async function demoReopenAction(scheduleId, id) {
  return setStatus(scheduleId, id, "open", undefined);
}
export async function demoGenerateBriefing(scheduleId, now = Date.now(), occurrenceKey = undefined) {
  const state = demoState(scheduleId);
  const periodStart = state.latest.periodEnd;
  const briefing = buildBriefing({ scheduleId, periodStart, periodEnd: now, records: state.records });
  const id = `${scheduleId}:demo-${now}`;
  state.latest = {
    id,
    scheduleId,
    generatedAt: now,
    periodStart,
    periodEnd: now,
    counts: briefing.counts,
    newRecordIds: briefing.newRecordIds,
    carriedOverActionIds: briefing.carriedOverActionIds,
    schemaVersion: 1,
    occurrenceKey,
  };
  return { ...briefing, checkpointId: id };
}
