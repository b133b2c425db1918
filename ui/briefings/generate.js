// A briefing is computed in the page from the records of a period and the open actions; the
// checkpoint it records keeps the period, counts and ids, so that it can be shown again.
import { invoke } from "../app/native.js";
import { listBriefingSchedules } from "./helpers.js";
import {
  latestBriefingCheckpoint,
  listOpenBriefingActions,
  queryBriefingRecords,
  recordBriefingCheckpoint,
} from "./native.js";

const DAY_MS = 86_400_000;
export const GATE_POLL_MS = 60_000;

const ACTION_ITEM_KEYS = [
  "accountId", "messageId", "threadId", "from", "subject", "category", "actionSummary", "actionType",
  "deadline", "importance", "evidence", "actionEvidence", "ts",
];
const FYI_ITEM_KEYS = ["accountId", "messageId", "threadId", "from", "subject", "category", "importance", "evidence", "ts"];

export function toActionItem(record) {
  return itemOf(record, ACTION_ITEM_KEYS);
}

function itemOf(record, keys) {
  const item = { recordId: record.id };
  for (const k of keys) if (record[k] !== undefined) item[k] = record[k];
  return item;
}

export function importanceRank(importance) {
  if (importance === "high") return 0;
  if (importance === "low") return 2;
  return 1;
}

const byImportanceThenAge = (a, b) => importanceRank(a.importance) - importanceRank(b.importance) || a.ts - b.ts;

export function briefingPeriod(previous, now) {
  const periodStart = previous && Number.isFinite(previous.periodEnd) ? previous.periodEnd : Math.max(0, now - DAY_MS);
  return { periodStart, periodEnd: now };
}

export function buildBriefing({ scheduleId, periodStart, periodEnd, records }) {
  // Later copies of an id replace earlier ones in the place the id was first seen.
  const merged = new Map();
  for (const r of records ?? []) if (r && typeof r.id === "string") merged.set(r.id, r);
  const all = [...merged.values()];
  const inPeriod = all.filter((r) => periodStart < r.ts && r.ts <= periodEnd);

  const needsAttention = inPeriod
    .filter((r) => r.needsAction === true && r.actionStatus === "open")
    .map((r) => itemOf(r, ACTION_ITEM_KEYS))
    .sort(byImportanceThenAge);
  const outstanding = all
    .filter((r) => r.actionStatus === "open" && r.ts <= periodStart)
    .map((r) => itemOf(r, ACTION_ITEM_KEYS))
    .sort(byImportanceThenAge);
  const fyi = inPeriod
    .filter((r) => r.needsAction !== true && r.importance === "high" && r.disposition === "allowed")
    .map((r) => itemOf(r, FYI_ITEM_KEYS))
    .sort((a, b) => a.ts - b.ts);

  let filtered = 0;
  let blocked = 0;
  const perCategory = new Map();
  for (const r of inPeriod) {
    if (r.disposition !== "filtered" && r.disposition !== "blocked") continue;
    if (r.disposition === "filtered") filtered += 1;
    else blocked += 1;
    const category = r.category ?? "unknown";
    perCategory.set(category, (perCategory.get(category) ?? 0) + 1);
  }
  const byCategory = [...perCategory.entries()]
    .map(([category, count]) => ({ category, count }))
    .sort((a, b) => b.count - a.count || a.category.localeCompare(b.category));

  return {
    scheduleId,
    periodStart,
    periodEnd,
    needsAttention,
    outstanding,
    fyi,
    handledQuietly: { filtered, blocked, byCategory },
    counts: { newActions: needsAttention.length, outstandingActions: outstanding.length, fyi: fyi.length, filtered, blocked },
    newRecordIds: inPeriod.map((r) => r.id),
    carriedOverActionIds: outstanding.map((i) => i.recordId),
  };
}

export async function generateBriefing(scheduleId, now = Date.now(), occurrenceKey = undefined) {
  const previous = await latestBriefingCheckpoint(scheduleId);
  const { periodStart, periodEnd } = briefingPeriod(previous, now);
  const [periodRecords, openActions] = await Promise.all([
    queryBriefingRecords({ start: periodStart, end: periodEnd }),
    listOpenBriefingActions(undefined),
  ]);
  const briefing = buildBriefing({ scheduleId, periodStart, periodEnd, records: [...(openActions ?? []), ...(periodRecords ?? [])] });
  const checkpointId = `${scheduleId}:${periodEnd}:${now}`;
  const checkpoint = {
    id: checkpointId,
    scheduleId,
    generatedAt: now,
    periodStart,
    periodEnd,
    counts: briefing.counts,
    newRecordIds: briefing.newRecordIds,
    carriedOverActionIds: briefing.carriedOverActionIds,
    schemaVersion: 1,
  };
  if (occurrenceKey !== undefined && occurrenceKey !== null) checkpoint.occurrenceKey = occurrenceKey;
  await recordBriefingCheckpoint(checkpoint);
  return { ...briefing, checkpointId };
}

export function withoutAction(briefing, recordId) {
  const needsAttention = briefing.needsAttention.filter((i) => i.recordId !== recordId);
  const outstanding = briefing.outstanding.filter((i) => i.recordId !== recordId);
  return {
    ...briefing,
    needsAttention,
    outstanding,
    counts: { ...briefing.counts, newActions: needsAttention.length, outstandingActions: outstanding.length },
    carriedOverActionIds: briefing.carriedOverActionIds.filter((id) => id !== recordId),
  };
}

export function trayText(n) {
  if (n <= 0) return "All caught up";
  if (n === 1) return "1 item needs attention";
  return `${n} need attention`;
}

const errorText = (e) => (e instanceof Error ? e.message : String(e));

export async function surfaceBriefing(schedule, briefing) {
  const result = { trayAttempted: schedule?.trayStatusEnabled === true, trayUpdated: false, trayError: null };
  if (result.trayAttempted) {
    const n = (briefing?.counts?.newActions ?? 0) + (briefing?.counts?.outstandingActions ?? 0);
    try {
      await invoke("set_tray_briefing_status", { scheduleId: schedule.id, detail: trayText(n) });
      result.trayUpdated = true;
    } catch (e) {
      result.trayError = errorText(e);
    }
    return result;
  }
  try {
    await invoke("refresh_briefing_tray", {});
  } catch (e) {
    console.error("Failed to refresh the tray after a briefing generated:", e);
  }
  return result;
}

// Whether any briefing schedule is enabled, read for every new message before the pipeline
// spends model calls or storage on briefing capture. Closed until the first refresh and
// after a failed one.
export class BriefingScheduleGate {
  constructor(fetchSchedules, clock = Date.now, pollIntervalMs = GATE_POLL_MS) {
    this.fetchSchedules = fetchSchedules;
    this.clock = clock;
    this.pollIntervalMs = pollIntervalMs;
    this.cached = false;
    this.lastRefresh = 0;
    this.refreshing = null;
    this.dirty = false;
  }

  isOpen() {
    if (this.clock() - this.lastRefresh >= this.pollIntervalMs) this.refresh();
    return this.cached;
  }

  refresh() {
    if (this.refreshing) {
      this.dirty = true;
      return this.refreshing;
    }
    this.refreshing = this.runRefreshLoop();
    return this.refreshing;
  }

  async runRefreshLoop() {
    try {
      do {
        this.dirty = false;
        try {
          const schedules = await this.fetchSchedules();
          this.cached = Array.isArray(schedules) && schedules.some((s) => s?.enabled === true);
        } catch (e) {
          this.cached = false;
          console.error("BriefingScheduleGate refresh failed:", e);
        }
        this.lastRefresh = this.clock();
      } while (this.dirty);
    } finally {
      this.refreshing = null;
    }
  }
}

export const briefingScheduleGate = new BriefingScheduleGate(() => listBriefingSchedules());

export function refreshBriefingScheduleGate() {
  return briefingScheduleGate.refresh();
}
