// Small helpers for account changes: undoing optimistic ones, the text of a failure, and
// starting a browser sign-in.
import { invoke } from "../app/native.js";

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

// Starts a browser sign-in (`connect_gmail_account` or `connect_outlook_account`). The
// command answers at once; the outcome arrives later as "account:added" or a provider error
// event, so only a failure to start is shown here.
export function startOAuthConnect(command, { setError, setWaiting }) {
  setError(null);
  setWaiting(true);
  Promise.resolve(invoke(command)).catch((err) => {
    setError(errorText(err));
    setWaiting(false);
  });
}
