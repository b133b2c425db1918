// The native queries and the recording command of the local analytics log.
import { invoke } from "../app/native.js";

export function queryAnalytics({ start, end, accountIds, actions }) {
  const args = { start, end };
  if (accountIds !== undefined) args.accountIds = accountIds;
  if (actions !== undefined) args.actions = actions;
  return invoke("query_analytics", args);
}

export function fetchLifetimeSummary() {
  return invoke("lifetime_analytics_summary", {});
}

export function listAccountAliases() {
  return invoke("list_account_aliases", {});
}

// Never rejects: a lost event is only written to the console.
export function recordAnalyticsEvent(event) {
  const keys = ["id", "ts", "accountId", "action", "matchedRuleId", "category", "confidence", "activityItemId", "replaces"];
  const args = {};
  for (const k of keys) if (event[k] !== undefined && event[k] !== null) args[k] = event[k];
  return Promise.resolve()
    .then(() => invoke("record_analytics_event", args))
    .catch((e) => console.error("record_analytics_event failed:", e));
}
