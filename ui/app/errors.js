// The text of a failure as the page shows it: commands reject with a message string, the
// page's own code throws errors, and event payloads carry a text.
export function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e ?? "");
}
