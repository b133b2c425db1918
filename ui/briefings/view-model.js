// What the briefing view shows of a briefing object: rows, sections, sentences, and a past
// briefing rebuilt from its checkpoint and the records still found.
import { buildBriefing, toActionItem } from "./generate.js";
import {
  briefingFootnotes,
  briefingSummaryLine,
  coveringSinceLine,
  extractEmailAddress,
  formatDayAndTime,
  formatDueLabel,
  formatOpenSince,
  handledQuietlyLine,
  itemHeadline,
  itemSubject,
  noDeadlineText,
  senderDisplayName,
} from "./wording.js";

export function checkpointRecordIds(checkpoint) {
  return [...new Set([...(checkpoint?.newRecordIds ?? []), ...(checkpoint?.carriedOverActionIds ?? [])])];
}

export function countFoundRecords(ids, records) {
  const found = new Set((records ?? []).map((r) => r.id));
  const foundCount = ids.filter((id) => found.has(id)).length;
  return { requestedCount: ids.length, foundCount, missingCount: ids.length - foundCount, isPartial: foundCount < ids.length };
}

export function rebuildPastBriefing(checkpoint, records) {
  const ids = checkpointRecordIds(checkpoint);
  const wanted = new Set(ids);
  const briefing = buildBriefing({
    scheduleId: checkpoint.scheduleId,
    periodStart: checkpoint.periodStart,
    periodEnd: checkpoint.periodEnd,
    records,
  });
  const closedOutActions = {};
  const needsAttention = [...briefing.needsAttention];
  const outstanding = [...briefing.outstanding];
  for (const r of records ?? []) {
    if (!wanted.has(r.id) || Object.hasOwn(closedOutActions, r.id)) continue;
    if (r.actionStatus !== "completed" && r.actionStatus !== "dismissed") continue;
    if (typeof r.resolvedAt !== "number" || r.resolvedAt < checkpoint.generatedAt) continue;
    closedOutActions[r.id] = r.actionStatus === "dismissed" ? "dismiss" : "complete";
    if (r.ts > checkpoint.periodStart) needsAttention.push(toActionItem(r));
    else outstanding.push(toActionItem(r));
  }
  const filtered = checkpoint.counts?.filtered ?? 0;
  const blocked = checkpoint.counts?.blocked ?? 0;
  return {
    ...briefing,
    needsAttention,
    outstanding,
    handledQuietly: { filtered, blocked, byCategory: [] },
    counts: { ...briefing.counts, filtered, blocked },
    checkpointId: checkpoint.id,
    closedOutActions,
    recordAccounting: countFoundRecords(ids, records),
  };
}

export function actionItemView(item, outstanding, now) {
  const due = formatDueLabel(item.deadline);
  const openSince = outstanding && typeof item.ts === "number" ? formatOpenSince(item.ts, now) : null;
  return {
    recordId: item.recordId,
    headline: itemHeadline(item),
    senderName: senderDisplayName(item.from),
    senderAddress: extractEmailAddress(item.from),
    subject: itemSubject(item),
    whenLabel: due ?? openSince ?? noDeadlineText,
    whenTone: due ? "due" : "neutral",
    openSinceLabel: due ? openSince : null,
    receivedLabel: formatDayAndTime(item.ts),
  };
}

export function fyiItemView(item) {
  return {
    recordId: item.recordId,
    subject: itemSubject(item),
    senderName: senderDisplayName(item.from),
    senderAddress: extractEmailAddress(item.from),
    receivedLabel: formatDayAndTime(item.ts),
  };
}

export function isQuietBriefing(b) {
  return (
    b.needsAttention.length === 0 &&
    b.outstanding.length === 0 &&
    b.fyi.length === 0 &&
    (b.handledQuietly?.filtered ?? 0) === 0 &&
    (b.handledQuietly?.blocked ?? 0) === 0
  );
}

export function briefingViewModel({ briefing, provider, generatedAt, now }) {
  const filtered = briefing.handledQuietly?.filtered ?? 0;
  const blocked = briefing.handledQuietly?.blocked ?? 0;
  return {
    generatedLine: coveringSinceLine(generatedAt, briefing.periodStart),
    summaryLine: briefingSummaryLine({
      needsAttention: briefing.needsAttention.length,
      outstanding: briefing.outstanding.length,
      fyi: briefing.fyi.length,
      filtered,
      blocked,
    }),
    needsYou: briefing.needsAttention.map((i) => actionItemView(i, false, now)),
    stillWaiting: briefing.outstanding.map((i) => actionItemView(i, true, now)),
    worthKnowing: briefing.fyi.map(fyiItemView),
    handledQuietly: { filtered, blocked, total: filtered + blocked, line: handledQuietlyLine(filtered, blocked), byCategory: briefing.handledQuietly?.byCategory ?? [] },
    quiet: isQuietBriefing(briefing),
    footerLines: briefingFootnotes(provider, generatedAt, briefing.needsAttention.length + briefing.outstanding.length + briefing.fyi.length > 0),
  };
}

const QUIET_TEXT =
  "Nothing needed your attention in this window, nothing is outstanding, and Tovrand didn't filter or block anything either. That's a genuinely quiet period.";

export function briefingAnnouncement(b) {
  if (!b) return "";
  if (isQuietBriefing(b)) return QUIET_TEXT;
  const n = b.needsAttention.length;
  const o = b.outstanding.length;
  const f = b.fyi.length;
  const q = (b.handledQuietly?.filtered ?? 0) + (b.handledQuietly?.blocked ?? 0);
  return (
    `${n} ${n === 1 ? "item needs" : "items need"} attention, ` +
    `${o} ${o === 1 ? "item is" : "items are"} outstanding, ` +
    `${f} ${f === 1 ? "item is" : "items are"} FYI, and ` +
    `${q} ${q === 1 ? "message was" : "messages were"} handled quietly.`
  );
}
export const quietText = QUIET_TEXT;

export function missingRecordsText({ missingCount, requestedCount }) {
  return `${missingCount} of ${requestedCount} ${requestedCount === 1 ? "record" : "records"} from this briefing ${missingCount === 1 ? "is" : "are"} no longer available. Older records are cleaned up periodically to save space.`;
}
