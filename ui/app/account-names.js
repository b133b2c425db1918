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
  let out = String(text ?? "");
  // Longer ids first, so an id that contains another is replaced whole.
  for (const id of [...byId.keys()].sort((a, b) => b.length - a.length)) out = out.split(id).join(byId.get(id));
  return out;
}
