// The one place that turns activity entries into local analytics events: each entry is
// recorded once per distinct analytics action it takes, and entries already stored when
// the page starts are not recorded again.
import { useEffect, useRef } from "react";
import { analyticsActionFor } from "./model.js";
import { recordAnalyticsEvent } from "./api.js";
import { trackMessageProcessed } from "./product-analytics.js";

export const ACTIVITY_STORAGE_KEY = "tovrand:activity";

function storedActivity() {
  try {
    const list = JSON.parse(globalThis.localStorage?.getItem(ACTIVITY_STORAGE_KEY) ?? "[]");
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

export function seedRecorded(...lists) {
  const recorded = new Map();
  for (const list of lists) {
    for (const entry of list ?? []) {
      const a = analyticsActionFor(entry);
      if (a && entry?.id != null) recorded.set(String(entry.id), a);
    }
  }
  return recorded;
}

function timestampMs(ts) {
  if (typeof ts === "number") return Math.trunc(ts);
  if (ts instanceof Date) return ts.getTime();
  const parsed = typeof ts === "string" ? Date.parse(ts) : NaN;
  return Number.isFinite(parsed) ? parsed : Date.now();
}

// Records the entries of `activity` not yet recorded with their current action.
export function recordNewActivity(activity, recorded) {
  for (const entry of activity ?? []) {
    const a = analyticsActionFor(entry);
    if (!a || entry?.id == null) continue;
    const id = String(entry.id);
    if (recorded.get(id) === a) continue;
    recorded.set(id, a);
    const event = { id: `${id}:${a}`, ts: timestampMs(entry.timestamp), action: a, activityItemId: id };
    for (const k of ["accountId", "matchedRuleId", "category", "confidence"]) {
      if (entry[k] !== undefined && entry[k] !== null) event[k] = entry[k];
    }
    recordAnalyticsEvent(event);
    trackMessageProcessed(a === "error" ? "failure" : "success", a);
  }
}

// Run by the mail pipeline on its activity list.
export function useActivityRecording(activity) {
  const recorded = useRef(null);
  if (recorded.current === null) recorded.current = seedRecorded(storedActivity(), activity);
  useEffect(() => {
    recordNewActivity(activity, recorded.current);
  }, [activity]);
}
