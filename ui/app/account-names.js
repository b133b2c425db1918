// How a view names an account: by its e-mail, never by its id. A removed account keeps its
// e-mail in the aliases the native side records; one known to neither is "Unknown account".
export const UNKNOWN_ACCOUNT = "Unknown account";

// The account's e-mail, else the one its alias keeps, else null.
export function accountEmailFor(id, accounts, aliases) {
  const current = (accounts ?? []).find((a) => a?.id === id);
  if (current?.email) return current.email;
  const alias = aliases?.[id];
  return typeof alias === "string" && alias !== "" ? alias : null;
}

// A text (an error from the native side, such as "Account {id} not found") with every known
// account id in it replaced by that account's e-mail.
export function withAccountEmails(text, accounts, aliases) {
  const byId = new Map();
  for (const [id, email] of Object.entries(aliases ?? {})) if (id && typeof email === "string" && email) byId.set(id, email);
  for (const a of accounts ?? []) if (a?.id && a.email) byId.set(String(a.id), a.email);
  const text0 = String(text ?? "");
  if (byId.size === 0) return text0;
  // One pass over whole ids only (never a part of a word), the longest first, so an e-mail
  // put in never has an id found inside it.
  const escape = (id) => id.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const ids = [...byId.keys()].sort((a, b) => b.length - a.length).map(escape).join("|");
  return text0.replace(new RegExp(`(?<![\\w-])(?:${ids})(?![\\w-])`, "g"), (id) => byId.get(id));
}
