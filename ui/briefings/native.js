// The page's wrappers of the briefing record, body, checkpoint and tray commands. Writes the
// live mail pipeline makes resolve with the refusal's text, so that a failed write never
// stops the processing of mail and still reaches the message; reads whose result a caller
// needs pass the error on.
import { invoke } from "../app/native.js";
import { errorText } from "../app/errors.js";

// Members given as undefined or null are left out: the native side reads them as absent.
function args(members) {
  const out = {};
  for (const [k, v] of Object.entries(members)) if (v !== undefined && v !== null) out[k] = v;
  return out;
}

// null once the command is done, else the refusal's text (also logged).
async function refusalOf(call, name) {
  try {
    await call();
    return null;
  } catch (e) {
    console.error(`${name} failed:`, e);
    return errorText(e) || `${name} was refused`;
  }
}

// The command's boolean; a failure is logged and answers false.
async function loggedBoolean(call, prefix) {
  try {
    return (await call()) === true;
  } catch (e) {
    console.error(prefix, e);
    return false;
  }
}

// ---- bodies -----------------------------------------------------------------------------

// Resolves with null once stored, or with the refusal's text.
export function recordBriefingBody(id, ts, text, blocks = null) {
  return refusalOf(() => invoke("record_briefing_body", args({ id, ts, text, blocks })), "record_briefing_body");
}

export function getBriefingBody(id) {
  return invoke("get_briefing_body", { id }).then((body) => body ?? null);
}

// ---- records ----------------------------------------------------------------------------

// Resolves with null once stored, or with the refusal's text.
export function recordBriefingRecord(record) {
  return refusalOf(() => invoke("record_briefing_record", { record: JSON.parse(JSON.stringify(record)) }), "record_briefing_record");
}

export function queryBriefingRecords({ start, end, accountIds, dispositions, needsActionOnly } = {}) {
  return invoke("query_briefing_records", args({ start, end, accountIds, dispositions, needsActionOnly }));
}

export function listOpenBriefingActions(accountIds) {
  return invoke("list_open_briefing_actions", args({ accountIds }));
}

export async function getBriefingRecordsByIds(ids) {
  if (!Array.isArray(ids) || ids.length === 0) return [];
  return invoke("get_briefing_records_by_ids", { ids });
}

export function resolveBriefingAction(id, resolvedAt) {
  return loggedBoolean(() => invoke("resolve_briefing_action", args({ id, resolvedAt })), "resolve_briefing_action failed:");
}
export function dismissBriefingAction(id, dismissedAt) {
  return loggedBoolean(() => invoke("dismiss_briefing_action", args({ id, dismissedAt })), "dismiss_briefing_action failed:");
}
export function reopenBriefingAction(id) {
  return loggedBoolean(() => invoke("reopen_briefing_action", args({ id })), "reopen_briefing_action failed:");
}
// Each resolves with null once stored, or with the refusal's text.
export function applyBriefingExtraction(id, fields) {
  return refusalOf(() => invoke("apply_briefing_extraction", args({ id, fields })), "apply_briefing_extraction");
}
export function applyBriefingOutcome(id, outcome) {
  return refusalOf(() => invoke("apply_briefing_outcome", args({ id, outcome })), "apply_briefing_outcome");
}

// ---- checkpoints and tray ---------------------------------------------------------------

export async function recordBriefingCheckpoint(checkpoint) {
  await invoke("record_briefing_checkpoint", { checkpoint });
}

export function setBriefingCheckpointSummary(id, summary) {
  return loggedBoolean(
    () => invoke("set_briefing_checkpoint_summary", { id, summary }),
    "set_briefing_checkpoint_summary failed (summary will not survive reopening):",
  );
}

export function latestBriefingCheckpoint(scheduleId) {
  return invoke("latest_briefing_checkpoint", { scheduleId }).then((c) => c ?? null);
}

export function latestBriefingOccurrenceKey() {
  return invoke("latest_briefing_checkpoint_occurrence_key", {}).then((k) => k ?? null);
}

export async function clearTrayBriefingStatus(scheduleId) {
  await invoke("clear_tray_briefing_status", { scheduleId });
}
