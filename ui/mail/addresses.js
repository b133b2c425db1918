// Address operations on header text: quoted strings removed, addresses pulled out, and
// the check for a From that names more than one mailbox.

import { angledInsides } from "./header-address.js";

// The text without its double-quoted strings; inside one, a backslash escapes the next
// character. An unclosed quoted string removes the rest.
export function stripQuotedStrings(text) {
  const s = String(text ?? "");
  const kept = [];
  let from = 0;
  let quoted = false;
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (quoted) {
      if (ch === "\\") i += 1;
      else if (ch === '"') {
        quoted = false;
        from = i + 1;
      }
    } else if (ch === '"') {
      kept.push(s.slice(from, i));
      quoted = true;
    }
  }
  if (!quoted) kept.push(s.slice(from));
  return kept.join("");
}

// Addresses in angle brackets that hold "@"; when there are none, the comma-separated
// pieces that hold "@" and no space. Trimmed and lower-cased.
export function extractAddresses(text) {
  const s = String(text ?? "");
  const out = [];
  for (const inside of angledInsides(s)) {
    const a = inside.trim().toLowerCase();
    if (a.includes("@")) out.push(a);
  }
  if (out.length > 0) return out;
  for (const piece of s.split(",")) {
    const a = piece.trim().toLowerCase();
    if (a.includes("@") && !a.includes(" ")) out.push(a);
  }
  return out;
}

// A From is ambiguous when it, or it without quoted strings, names more than one
// address, or when the two readings disagree on the first one.
export function isAmbiguousFrom(text) {
  const raw = extractAddresses(text);
  const stripped = extractAddresses(stripQuotedStrings(text));
  if (raw.length > 1 || stripped.length > 1) return true;
  if (raw.length === 0 && stripped.length === 0) return false;
  return raw[0] !== stripped[0];
}
