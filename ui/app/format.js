// Short texts for times and durations shown across the page.

function toMs(date) {
  return date instanceof Date ? date.getTime() : Number(date);
}

// "just now", "5m ago", "3h ago", "2d ago"; a date in the future reads "just now".
export function formatRelativeTime(date, now = Date.now()) {
  const minutes = Math.floor((now - toMs(date)) / 60000);
  if (!(minutes >= 1)) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  if (minutes < 1440) return `${Math.floor(minutes / 60)}h ago`;
  return `${Math.floor(minutes / 1440)}d ago`;
}

// "45s", "2m 5s", "1h 3m".
export function formatDuration(ms) {
  const s = Math.max(0, Math.round((Number(ms) || 0) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

// 24-hour local time of day, HH:MM:SS.
export function formatClock(date) {
  const d = new Date(toMs(date));
  const two = (n) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// "1 message", "3 messages".
export function plural(count, word) {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}
