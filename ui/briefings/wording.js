// The fixed English wording of briefings: dates and times in the page's local time, item
// headlines and sender names, section titles, the sentences on a briefing's counts, the
// schedule status pill and the footnote on where a briefing was made.

const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const MONTHS = [
  "January", "February", "March", "April", "May", "June",
  "July", "August", "September", "October", "November", "December",
];
const DAY_MS = 86_400_000;

export function ordinalSuffix(n) {
  const whole = Math.trunc(Math.abs(n));
  const mod100 = whole % 100;
  if (mod100 >= 11 && mod100 <= 13) return "th";
  switch (whole % 10) {
    case 1:
      return "st";
    case 2:
      return "nd";
    case 3:
      return "rd";
    default:
      return "th";
  }
}

export function formatDayLong(t) {
  const d = new Date(t);
  const day = d.getDate();
  return `${WEEKDAYS[d.getDay()]}, ${MONTHS[d.getMonth()]} ${day}${ordinalSuffix(day)}`;
}

export function formatClockTime(t) {
  const d = new Date(t);
  const h = d.getHours();
  const shown = h % 12 === 0 ? 12 : h % 12;
  return `${shown}:${String(d.getMinutes()).padStart(2, "0")} ${h < 12 ? "AM" : "PM"}`;
}

export function formatDayAndTime(t) {
  return `${formatDayLong(t)}, ${formatClockTime(t)}`;
}

export function formatShortDate(t) {
  const d = new Date(t);
  return `${MONTHS[d.getMonth()].slice(0, 3)} ${d.getDate()}`;
}

export function formatShortDateTime(t) {
  return `${formatShortDate(t)}, ${formatClockTime(t)}`;
}

export function briefingTitle(t) {
  return `${formatDayLong(t)} @ ${formatClockTime(t)}`;
}

export function isSameLocalDay(a, b) {
  const x = new Date(a);
  const y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}

export function coveringSinceLine(generatedAt, periodStart) {
  return `Covering since ${isSameLocalDay(generatedAt, periodStart) ? formatClockTime(periodStart) : formatDayAndTime(periodStart)}`;
}

function localMidnight(t) {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// Rounded, so a day of 23 or 25 hours still counts as one.
export function localDaysBetween(a, b) {
  return Math.max(0, Math.round((localMidnight(b) - localMidnight(a)) / DAY_MS));
}

export function parseLocalDate(text) {
  if (typeof text !== "string") return null;
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return null;
  const date = new Date(y, mo - 1, d);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  return date.getTime();
}

// ---- items ------------------------------------------------------------------------------

export const noSubjectText = "(no subject)";
export const noDeadlineText = "No deadline given";

const trimmed = (v) => (typeof v === "string" ? v.trim() : "");

export function itemHeadline(item) {
  return trimmed(item?.actionSummary) || trimmed(item?.subject) || noSubjectText;
}

export function itemSubject(item) {
  return trimmed(item?.subject) || noSubjectText;
}

const SINGLE_ADDRESS = /^[^\s<>@]+@[^\s<>@]+$/;

export function extractEmailAddress(from) {
  const text = String(from ?? "");
  for (const m of text.matchAll(/<([^<>]*)>/g)) {
    if (m[1].includes("@") && !/[\s<>]/.test(m[1])) return m[1];
  }
  const t = text.trim();
  return SINGLE_ADDRESS.test(t) ? t : null;
}

export function senderDisplayName(from) {
  const t = String(from ?? "").trim();
  const lt = t.indexOf("<");
  if (lt > 0) {
    let name = t.slice(0, lt).trim();
    if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1).trim();
    if (name) return name;
  }
  return extractEmailAddress(from) ?? (t || "Unknown sender");
}

export function formatDueLabel(deadline) {
  if (deadline == null) return null;
  const t = parseLocalDate(deadline);
  return t == null ? null : `Due ${formatDayLong(t)}`;
}

export function formatOpenSince(since, now) {
  const n = localDaysBetween(since, now);
  const base = `Open since ${formatDayLong(since)}`;
  return n > 0 ? `${base} \u00B7 ${n} ${n === 1 ? "day" : "days"}` : base;
}

// ---- briefing wording -------------------------------------------------------------------

export const briefingSectionTitles = Object.freeze({
  needsYou: "Needs you",
  stillWaiting: "Still waiting",
  worthKnowing: "Worth knowing",
  handledQuietly: "Handled quietly",
});

const NUMBER_WORDS = ["no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve"];

export function numberWord(n) {
  return Number.isInteger(n) && n >= 0 && n <= 12 ? NUMBER_WORDS[n] : String(n);
}

const plural = (n, word) => `${word}${n === 1 ? "" : "s"}`;

export function briefingSummaryLine({ needsAttention = 0, outstanding = 0, fyi = 0, filtered = 0, blocked = 0 } = {}) {
  const quiet = filtered + blocked;
  const handled =
    quiet === 0 ? "Tovrand didn't filter or block anything." : `Tovrand handled ${quiet} ${plural(quiet, "message")} without asking.`;
  if (needsAttention === 0 && outstanding === 0 && fyi === 0 && quiet === 0) {
    return "Nothing needed you in this window, and Tovrand had nothing to handle quietly either.";
  }
  if (needsAttention === 0 && outstanding === 0) return handled;
  let first;
  if (needsAttention === 0) first = "Nothing new needs you";
  else {
    const word = numberWord(needsAttention);
    first = `${word[0].toUpperCase()}${word.slice(1)} ${plural(needsAttention, "thing")} need${needsAttention === 1 ? "s" : ""} you`;
  }
  if (outstanding > 0) first += `, and ${numberWord(outstanding)} ${outstanding === 1 ? "has" : "have"} been waiting`;
  return `${first}. ${handled}`;
}

export function handledQuietlyLine(filtered, blocked) {
  const total = filtered + blocked;
  if (total === 0) return "Nothing was filtered or blocked in this window.";
  return `${total} ${plural(total, "message")} never reached you. ${filtered} filtered by your rules, ${blocked} blocked outright.`;
}

const PROVIDER_NAMES = { anthropic: "Anthropic", openai: "OpenAI", ollama: "Ollama" };

export function providerDisplayName(provider) {
  return Object.hasOwn(PROVIDER_NAMES, provider) ? PROVIDER_NAMES[provider] : provider;
}

// textSent: whether any message of the briefing went to the model. Its items are the
// messages whose text was read by the model; a briefing without items (an account in
// Learning mode records none) made no such call and must not say it did.
export function privacyFootnote(provider, generatedAt, textSent = true) {
  const time = formatClockTime(generatedAt);
  if (provider === "ollama") {
    return `Generated entirely on your machine by Tovrand at ${time}. Nothing in this briefing left your computer.`;
  }
  if (!textSent) {
    return `Assembled on your machine by Tovrand at ${time} and stored only on this machine. No message text was sent to an AI provider for this briefing.`;
  }
  return `Assembled on your machine by Tovrand at ${time} and stored only on this machine. To write the summaries above, the text of these messages was sent to ${providerDisplayName(provider)}, the AI provider you configured.`;
}

export function briefingFootnotes(provider, generatedAt, textSent = true) {
  return [privacyFootnote(provider, generatedAt, textSent)];
}

// state: {kind: "loading" | "error" | "loaded", checkpoint}
export function scheduleStatusPill(schedule, state, now) {
  if (schedule?.enabled === false) return { text: "Paused", tone: "paused" };
  if (state?.kind === "loading") return { text: "Checking\u2026", tone: "loading" };
  if (state?.kind === "error") return { text: "Status unavailable", tone: "error" };
  const checkpoint = state?.checkpoint;
  if (!checkpoint) return { text: "No briefing yet", tone: "never" };
  const n = (checkpoint.counts?.newActions ?? 0) + (checkpoint.counts?.outstandingActions ?? 0);
  if (n > 0) return { text: `${n} ${n === 1 ? "needs" : "need"} attention`, tone: "attention" };
  const when = isSameLocalDay(checkpoint.generatedAt, now) ? "Ran today" : `Last ran ${formatDayLong(checkpoint.generatedAt)}`;
  return { text: `${when} \u00B7 nothing outstanding`, tone: "clear" };
}
