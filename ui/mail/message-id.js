// The Message-ID rule of the page: an optional pair of angle brackets around local part,
// "@" and domain, each made of the characters an RFC 5322 dot-atom allows.

const ATOM_TEXT = /^[A-Za-z0-9!#$%&'*+\-/=?^_`{|}~.]+$/;

export function isValidMessageId(text) {
  let s = String(text ?? "");
  if (s.length >= 2 && s.startsWith("<") && s.endsWith(">")) {
    s = s.slice(1, -1);
    if (s.startsWith("<") || s.endsWith(">")) return false;
  }
  if (s.length < 1 || s.length > 998) return false;
  const at = s.indexOf("@");
  if (at <= 0 || at === s.length - 1) return false;
  return ATOM_TEXT.test(s.slice(0, at)) && ATOM_TEXT.test(s.slice(at + 1));
}
