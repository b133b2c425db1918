// Small helpers for account changes: undoing optimistic ones and starting a browser sign-in.
import { invoke } from "../app/native.js";
import { errorText } from "../app/errors.js";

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

// Starts a browser sign-in for "gmail" (`connect_gmail_account`) or "outlook"
// (`connect_outlook_account`). The
// command answers at once; the outcome arrives later as "account:added" or a provider error
// event, so only a failure to start is shown here.
export function startOAuthConnect(provider, { setError, setWaiting }) {
  setError(null);
  setWaiting(true);
  const started = provider === "outlook" ? invoke("connect_outlook_account") : invoke("connect_gmail_account");
  Promise.resolve(started).catch((err) => {
    setError(errorText(err));
    setWaiting(false);
  });
}
