// The one place that turns activity entries into local analytics events: each entry is
// recorded once per distinct analytics action it takes, and entries already stored when
// the page starts are not recorded again. A learning-mode preview did nothing and is not
// an outcome; an entry naming a message is recorded once per message and outcome, whichever
// view's entry it is (the mailbox area's message record keeps what was counted), and an
// action on a message counted as let through or failed stands in for that event.
import { useEffect, useRef } from "react";
import { serviceFor } from "../app/plugins.js";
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
      // A stored preview was not recorded: its later outcome is.
      if (a && entry?.id != null && entry.previewed !== true) recorded.set(String(entry.id), a);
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
export function recordNewActivity(activity, recorded, messageRecord = serviceFor("mailbox")?.messageRecord?.()) {
  for (const entry of activity ?? []) {
    const a = analyticsActionFor(entry);
    if (!a || entry?.id == null || entry.previewed === true) continue;
    const id = String(entry.id);
    if (recorded.get(id) === a) continue;
    recorded.set(id, a);
    const eventId = `${id}:${a}`;
    const counting = messageRecord ? messageRecord.count(entry, a, eventId) : { replaces: undefined };
    if (counting === null) continue;
    const event = { id: eventId, ts: timestampMs(entry.timestamp), action: a, activityItemId: id };
    // Mail Live let through (or failed on) and another view acted on later is one message
    // handled: the action names the event it stands in for, which the queries take back.
    if (counting.replaces) event.replaces = counting.replaces;
    for (const k of ["accountId", "matchedRuleId", "category", "confidence"]) {
      if (entry[k] !== undefined && entry[k] !== null) event[k] = entry[k];
    }
    // An item of the Subscriptions run names no mailbox of its own ("scanner"): its outcome,
    // done or failed, counts in the account the sender's mail came from, as its counters do.
    if (typeof entry.unsubscribeAccountId === "string" && entry.unsubscribeAccountId !== "") event.accountId = entry.unsubscribeAccountId;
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
