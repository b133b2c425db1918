// Shared by every briefing module of the page: the schedule command wrappers, the two text
// cleaners every sender, subject, schedule name and model text passes through before it is
// stored or shown, and the 12-hour form of a schedule's time. Holds no state.
import { invoke } from "../app/native.js";

const SCHEDULE_KEYS = ["id", "label", "hour", "minute", "enabled", "trayStatusEnabled", "desktopNotificationsEnabled"];

function pick(source, keys) {
  const out = {};
  for (const k of keys) if (source != null && Object.hasOwn(source, k) && source[k] !== undefined) out[k] = source[k];
  return out;
}

export function listBriefingSchedules() {
  return invoke("list_briefing_schedules", {});
}
export function createBriefingSchedule(s) {
  return invoke("create_briefing_schedule", pick(s, SCHEDULE_KEYS));
}
// Only the keys the patch carries are sent: the native side keeps the others.
export function updateBriefingSchedule(p) {
  return invoke("update_briefing_schedule", pick(p, SCHEDULE_KEYS));
}
export function deleteBriefingSchedule(id) {
  return invoke("delete_briefing_schedule", { id });
}

// White space as the single-line cleaner folds it (U+FEFF included, so a byte-order mark
// between words still leaves a space).
const WS_RUN = /[\t\n\v\f\r \u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000\uFEFF]+/g;
// Bidirectional controls could reorder what the user sees (a reversed file name or
// address); zero-width characters hide text between look-alike words.
const BIDI_ZW = /[\u202A-\u202E\u2066-\u2069\u200B-\u200D\uFEFF]/g;

export function cleanSingleLine(t) {
  return String(t ?? "")
    .replace(WS_RUN, " ")
    // eslint-disable-next-line no-control-regex
    .replace(/[\u0000-\u001F\u007F]/g, "")
    .replace(BIDI_ZW, "")
    .trim(); // the same white space as WS_RUN
}

export function cleanMultiLine(t) {
  return String(t ?? "")
    .replace(/\r\n?/g, "\n")
    // eslint-disable-next-line no-control-regex
    .replace(/[\u0000-\u0008\u000B-\u001F\u007F]/g, "")
    .replace(BIDI_ZW, "")
    .trim();
}

// Message text shown as it was stored still loses its direction overrides and invisible
// characters, so "txt.exe" can never display as "exe.txt".
export function withoutInvisibleControls(t) {
  return String(t ?? "").replace(BIDI_ZW, "");
}

export function formatScheduleTime(h, m) {
  const hour = Number(h);
  const shown = hour % 12 === 0 ? 12 : hour % 12;
  return `${shown}:${String(m).padStart(2, "0")} ${hour < 12 ? "AM" : "PM"}`;
}
