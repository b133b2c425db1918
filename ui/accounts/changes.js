// Small helpers for optimistic changes: undoing them, and the text of a failure.

// A copy of `account` whose `members` are as they were in `before` (present with the old
// value, or absent again).
export function restoreMembers(account, before, members) {
  const out = { ...account };
  for (const m of members) {
    if (Object.hasOwn(before, m)) out[m] = before[m];
    else delete out[m];
  }
  return out;
}

// The text of a rejected call or an error event: commands reject with a message string.
export function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e ?? "");
}
