// Matching a sender, address or list identifier against the user's sender entries: allowed
// and blocked senders ({domain}) and unsubscribe protection ({key}). A key holding "@" is
// one address; any other key is a domain that also covers its subdomains.

import { headerAddress } from "./header-address.js";

const normKey = (v) => String(v ?? "").trim().toLowerCase().replace(/^[.@]/, "");


// The address of a header text (inside angle brackets, else the first run without blanks
// around an "@"), when it holds an "@".
export function addressOf(text) {
  const a = headerAddress(text);
  return a.includes("@") ? a : "";
}

export function keyMatches(fromOrAddress, rawKey) {
  const key = normKey(rawKey);
  if (!key) return false;
  const address = addressOf(fromOrAddress);
  if (!address) {
    const value = normKey(fromOrAddress);
    if (!value || /\s/.test(value) || key.includes("@")) return false;
    return value === key || value.endsWith(`.${key}`);
  }
  if (key.includes("@")) return address === key;
  const domain = address.slice(address.lastIndexOf("@") + 1);
  return domain === key || domain.endsWith(`.${key}`);
}

export function entryMatches(fromOrAddress, entry) {
  return keyMatches(fromOrAddress, entry?.domain);
}

export function matchesAnyEntry(from, entries) {
  return Array.isArray(entries) && entries.some((e) => entryMatches(from, e));
}

export function matchesProtection(value, protectionEntries) {
  return Array.isArray(protectionEntries) && protectionEntries.some((e) => keyMatches(value, e?.key));
}
