// The text of a failure as the page shows it: commands reject with a message string, the
// page's own code throws errors, and event payloads carry a text.
export function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e ?? "");
}

// The line shown when a change to an account was refused and undone.
export function refusedChangeText(what, account, e) {
  return `Could not ${what} for ${account?.email || account?.id}: ${errorText(e)}. The change was undone.`;
}

// The line for a refused switch to Live mode ({account, error}, as the root reports it).
export function liveRefusedText(failure) {
  return refusedChangeText("switch to Live mode", failure.account, failure.error);
}
