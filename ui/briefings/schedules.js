// The rules of the Briefings page for a schedule's name and time, the four starting points,
// and the patches and texts of schedule changes.
import { cleanSingleLine } from "./helpers.js";

export const BRIEFING_NAME_MAX = 60;
export const BRIEFING_TIME_PATTERN = /^([01]\d|2[0-3]):([0-5]\d)$/;

export const briefingSuggestions = Object.freeze([
  { id: "morning", name: "Morning", namePlaceholder: "Morning", time: "07:30", description: "What came in overnight, and what's still open from yesterday.", style: "primary" },
  { id: "midday", name: "Midday", namePlaceholder: "Midday", time: "12:30", description: "A check on what's arrived since this morning.", style: "primary" },
  { id: "evening", name: "Evening", namePlaceholder: "Evening", time: "20:30", description: "What's still unresolved before the day closes out.", style: "primary" },
  { id: "custom", name: "", namePlaceholder: "Custom", time: "09:00", description: "Name it whatever you like and pick your own time.", style: "ghost" },
]);

export function initialSuggestionDrafts() {
  return Object.fromEntries(briefingSuggestions.map((s) => [s.id, { name: s.name, time: s.time }]));
}

export function cleanBriefingName(t) {
  return cleanSingleLine(t).slice(0, BRIEFING_NAME_MAX);
}
export function isValidBriefingTime(t) {
  return typeof t === "string" && BRIEFING_TIME_PATTERN.test(t);
}
export function parseBriefingTime(t) {
  const m = typeof t === "string" ? BRIEFING_TIME_PATTERN.exec(t) : null;
  return m ? { hour: Number(m[1]), minute: Number(m[2]) } : null;
}
export function suggestionLabel(suggestion, name) {
  const cleaned = cleanBriefingName(name);
  if (cleaned) return cleaned;
  return suggestion.id === "custom" ? "Custom" : "";
}
export function suggestionDisplayName(suggestion) {
  return suggestion.id === "custom" ? "Custom" : suggestion.name;
}
export function canCreateFromSuggestion(suggestion, name, time) {
  return suggestionLabel(suggestion, name).trim() !== "" && isValidBriefingTime(time);
}
export function newBriefingScheduleId() {
  if (typeof globalThis.crypto?.randomUUID === "function") return globalThis.crypto.randomUUID();
  return `briefing_${Date.now()}_${Math.random().toString(36).slice(2)}`;
}
export function buildNewBriefingSchedule(suggestion, name, time) {
  if (!canCreateFromSuggestion(suggestion, name, time)) return null;
  const { hour, minute } = parseBriefingTime(time);
  return {
    id: newBriefingScheduleId(),
    label: suggestionLabel(suggestion, name),
    hour,
    minute,
    enabled: true,
    trayStatusEnabled: false,
    desktopNotificationsEnabled: false,
  };
}
export function sortSchedulesByTimeOfDay(list) {
  return list
    .map((s, i) => [s, i])
    .sort(([a, i], [b, j]) => a.hour * 60 + a.minute - (b.hour * 60 + b.minute) || i - j)
    .map(([s]) => s);
}
export function launchTabForSchedules(list) {
  return Array.isArray(list) && list.length > 0 ? "briefings" : "accounts";
}
const two = (n) => String(n).padStart(2, "0");
export function formatHourMinute24(h, m) {
  return `${two(h)}:${two(m)}`;
}
export function scheduleToDraft(s) {
  return { name: s.label, time: formatHourMinute24(s.hour, s.minute) };
}
export function canSaveScheduleEdit(s, name, time) {
  const cleaned = cleanBriefingName(name);
  const parsed = parseBriefingTime(time);
  if (!cleaned.trim() || !parsed) return false;
  return cleaned !== s.label || parsed.hour !== s.hour || parsed.minute !== s.minute;
}
export function buildSchedulePatch(s, name, time) {
  if (!canSaveScheduleEdit(s, name, time)) return null;
  const cleaned = cleanBriefingName(name);
  const { hour, minute } = parseBriefingTime(time);
  const patch = { id: s.id };
  if (cleaned !== s.label) patch.label = cleaned;
  if (hour !== s.hour) patch.hour = hour;
  if (minute !== s.minute) patch.minute = minute;
  return patch;
}
export const pausePatch = (s) => ({ id: s.id, enabled: !s.enabled });
export const trayStatusPatch = (s, on) => ({ id: s.id, trayStatusEnabled: on });
export const patchChangesEnabled = (p) => typeof p?.enabled === "boolean";

const errorText = (e) => (e instanceof Error ? e.message : String(e));
export function isScheduleMissingError(e) {
  return /no schedule with id/i.test(errorText(e));
}
export function scheduleSaveErrorText(e) {
  return isScheduleMissingError(e)
    ? "This briefing was deleted elsewhere, so this change wasn't saved."
    : "Couldn't save that change. Try again.";
}
export const scheduleDeleteErrorText = () => "Couldn't delete this briefing. Try again.";
export const scheduleDeletedText = () => "That briefing was deleted. Pick another one above, or create a new one.";
export function scheduleSummary(list) {
  if (!Array.isArray(list) || list.length === 0) return { kind: "empty" };
  return { kind: "configured", count: list.length, anyEnabled: list.some((s) => s.enabled) };
}
export function scheduleCountText(n) {
  return n === 1 ? "1 briefing configured" : `${n} briefings configured`;
}
export function scheduleActivityText(anyEnabled) {
  return anyEnabled
    ? "They generate on their own, in the background, while Tovrand is running. Tovrand stays silent: no alerts or notifications."
    : "They're paused right now, so nothing generates until you resume one. Tovrand stays silent either way: no alerts or notifications.";
}
