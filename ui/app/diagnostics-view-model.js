// Search, filters, order and chip counts of the Diagnostics view, as plain functions.
import { DIAGNOSTIC_KINDS, isSummedKind, kindLabel } from "./diagnostics.js";

export function entryMatches(entry, query) {
  if (!query) return true;
  const text = [entry.title, entry.detail, entry.accountEmail, kindLabel(entry.kind), entry.status]
    .filter((p) => p !== undefined && p !== null && p !== "")
    .join(" ")
    .toLowerCase();
  return text.includes(query);
}

const accountKey = (entry) => entry.accountEmail ?? "";

function passes(entry, query, kinds, accounts) {
  return (
    entryMatches(entry, query) &&
    (kinds.size === 0 || kinds.has(entry.kind)) &&
    (accounts.size === 0 || accounts.has(accountKey(entry)))
  );
}

// entries: newest first. kinds, accounts: Sets. Returns the rows to show, the chips and
// which empty-state text applies.
export function diagnosticsViewModel(entries, search, kinds, accounts) {
  const query = String(search ?? "").trim().toLowerCase();
  const shown = entries.filter((e) => passes(e, query, kinds, accounts));
  const summed = shown
    .filter((e) => isSummedKind(e.kind))
    .sort((a, b) => (b.firstPollAt ?? b.timestamp) - (a.firstPollAt ?? a.timestamp));
  const rows = [...summed, ...shown.filter((e) => !isSummedKind(e.kind))];

  const narrowing = query !== "" || kinds.size > 0 || accounts.size > 0;
  const accountKeys = [...new Set(entries.map(accountKey))].sort((a, b) => {
    if (a === "") return 1;
    if (b === "") return -1;
    return a < b ? -1 : a > b ? 1 : 0;
  });
  const accountChips = accountKeys.map((key) => {
    const total = entries.filter((e) => accountKey(e) === key).length;
    const matching = entries.filter(
      (e) => accountKey(e) === key && entryMatches(e, query) && (kinds.size === 0 || kinds.has(e.kind)),
    ).length;
    return { key, label: key === "" ? "(no account)" : key, count: narrowing ? `${matching} of ${total}` : `${total}` };
  });
  const kindChips = DIAGNOSTIC_KINDS.map(([kind, label]) => {
    const total = entries.filter((e) => e.kind === kind).length;
    const matching = entries.filter(
      (e) => e.kind === kind && entryMatches(e, query) && (accounts.size === 0 || accounts.has(accountKey(e))),
    ).length;
    return { key: kind, label, count: narrowing ? `${matching} of ${total}` : `${total}` };
  });

  let empty = null;
  if (entries.length === 0) empty = "none";
  else if (rows.length === 0) {
    const searchHidesAll = query !== "" && !entries.some((e) => entryMatches(e, query));
    empty = searchHidesAll ? "search" : "filters";
  }
  return { rows, accountChips, kindChips, empty, narrowing, total: entries.length };
}
