// Months, day keys and the checkpoint reads of the briefing calendar. Days are local
// calendar days; the native side turns times into days with the offset of the moment of
// each request.
import { invoke } from "../app/native.js";

const MONTHS = [
  "January", "February", "March", "April", "May", "June",
  "July", "August", "September", "October", "November", "December",
];
const two = (n) => String(n).padStart(2, "0");

export function timezoneOffsetMinutes() {
  return -new Date().getTimezoneOffset();
}

export async function loadBriefingRunDays(startMs, endMs) {
  const days = await invoke("briefing_run_days", { startMs, endMs, tzOffsetMinutes: timezoneOffsetMinutes() });
  return new Set(Array.isArray(days) ? days : []);
}

export async function loadCheckpointsOnDay(day) {
  const list = await invoke("briefing_checkpoints_on_day", { day, tzOffsetMinutes: timezoneOffsetMinutes() });
  return Array.isArray(list) ? list : [];
}

export async function loadEarliestCheckpointMs() {
  const ms = await invoke("earliest_briefing_checkpoint_ms", {});
  return typeof ms === "number" ? ms : null;
}

export function localDayKey(t) {
  const d = new Date(t);
  return `${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

export function monthStart(yearOrTime, month) {
  if (month === undefined) {
    const d = new Date(yearOrTime);
    return new Date(d.getFullYear(), d.getMonth(), 1).getTime();
  }
  return new Date(yearOrTime, month - 1, 1).getTime();
}

export function addMonths(t, n) {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth() + n, 1).getTime();
}

export function monthRange(t) {
  return { startMs: monthStart(t), endMs: addMonths(t, 1) };
}

export function monthIndex(t) {
  const d = new Date(t);
  return d.getFullYear() * 12 + d.getMonth();
}

export function formatLocaleDateTime(t) {
  const d = new Date(t);
  return `${d.toLocaleDateString()} ${d.toLocaleTimeString([], { hour: "numeric", minute: "2-digit" })}`;
}

export function briefingCalendarMonth(anchor, now, earliest, runDays, selectedDay) {
  const a = new Date(anchor);
  const year = a.getFullYear();
  const monthZero = a.getMonth();
  const todayKey = localDayKey(now);
  const cell = (y, m, d, inCurrentMonth) => {
    const date = new Date(y, m, d);
    const key = localDayKey(date.getTime());
    const hasRun = runDays?.has(key) === true;
    return {
      key,
      day: date.getDate(),
      inCurrentMonth,
      hasRun,
      isToday: key === todayKey,
      isSelected: key === selectedDay,
      isDisabled: !inCurrentMonth || !hasRun,
    };
  };
  const cells = [];
  const lead = new Date(year, monthZero, 1).getDay();
  for (let i = lead; i > 0; i--) cells.push(cell(year, monthZero, 1 - i, false));
  const days = new Date(year, monthZero + 1, 0).getDate();
  for (let d = 1; d <= days; d++) cells.push(cell(year, monthZero, d, true));
  for (let d = 1; cells.length % 7 !== 0; d++) cells.push(cell(year, monthZero + 1, d, false));
  const weeks = [];
  for (let i = 0; i < cells.length; i += 7) weeks.push(cells.slice(i, i + 7));
  return {
    year,
    month: monthZero + 1,
    label: `${MONTHS[monthZero]} ${year}`,
    weeks,
    canGoNext: monthIndex(anchor) < monthIndex(now),
    canGoPrev: earliest == null ? true : monthIndex(anchor) > monthIndex(earliest),
  };
}

export function runsForDay(checkpoints, labels) {
  return (checkpoints ?? [])
    .map((c) => ({
      checkpointId: c.id,
      scheduleId: c.scheduleId,
      scheduleLabel: Object.hasOwn(labels ?? {}, c.scheduleId) ? labels[c.scheduleId] : "Deleted briefing",
      generatedAt: c.generatedAt,
    }))
    .sort((a, b) => b.generatedAt - a.generatedAt);
}

// The cell index a key moves the focus to, or null for keys that do not move it.
export function calendarKeyTarget(key, index, count) {
  const rowStart = 7 * Math.floor(index / 7);
  switch (key) {
    case "ArrowRight":
      return Math.min(count - 1, index + 1);
    case "ArrowLeft":
      return Math.max(0, index - 1);
    case "ArrowDown":
      return index + 7 < count ? index + 7 : index;
    case "ArrowUp":
      return index - 7 >= 0 ? index - 7 : index;
    case "Home":
      return rowStart;
    case "End":
      return rowStart + 6;
    default:
      return null;
  }
}
