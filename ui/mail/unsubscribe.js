// Unsubscribe candidates of a raw message: web links from List-Unsubscribe lines, from
// plain text near an unsubscribe phrase, and from anchors whose text holds one. Each link
// is taken once, in order of discovery.
import { base64Bytes, decodeQuotedPrintable, isBase64Text, removeSoftLineBreaks, utf8Lossy } from "./codec.js";

export const UNSUBSCRIBE_PHRASES = [
  "unsubscribe",
  "opt-out",
  "opt out",
  "manage preferences",
  "email preferences",
  "stop receiving",
  "remove me",
  "subscription preferences",
  "manage subscription",
  "update preferences",
  "email settings",
];

// How far around a plain-text link a phrase may stand, in characters.
const PHRASE_WINDOW = 500;

export function hasUnsubscribePhrase(lowerText) {
  return UNSUBSCRIBE_PHRASES.some((p) => lowerText.includes(p));
}

export function isLinkHost(host) {
  return host.length > 0 && host.includes(".") && /^[A-Za-z0-9.:-]+$/.test(host);
}

// `found` is a Set: it keeps the order links were first met in, and a link met again
// costs one lookup however many came before it.
export function pushLinkCandidate(found, candidate) {
  let link = String(candidate).trim();
  if (/^[<"',(]/.test(link)) link = link.slice(1);
  if (/[>"',;)]$/.test(link)) link = link.slice(0, -1);
  const scheme = link.startsWith("https://") ? 8 : link.startsWith("http://") ? 7 : 0;
  if (!scheme) return;
  const rest = link.slice(scheme);
  const hostEnd = rest.search(/[/?#]/);
  const authority = hostEnd < 0 ? rest : rest.slice(0, hostEnd);
  const host = authority.slice(authority.lastIndexOf("@") + 1);
  if (!isLinkHost(host)) return;
  found.add(link);
}

export function findPlainTextLinks(text, found, phraseRequired) {
  if (phraseRequired && !hasUnsubscribePhrase(text.toLowerCase())) return;
  const linkStart = /https?:\/\//g;
  const linkEnd = /[\s<>"'()]/g;
  let m;
  while ((m = linkStart.exec(text))) {
    const start = m.index;
    linkEnd.lastIndex = start;
    const endMatch = linkEnd.exec(text);
    const end = endMatch ? endMatch.index : text.length;
    if (phraseRequired) {
      const window = text.slice(Math.max(0, start - PHRASE_WINDOW), end + PHRASE_WINDOW).toLowerCase();
      if (!hasUnsubscribePhrase(window)) {
        linkStart.lastIndex = start + m[0].length;
        continue;
      }
    }
    pushLinkCandidate(found, text.slice(start, end));
    linkStart.lastIndex = Math.max(end, start + 8);
  }
}

const ANCHOR_OPEN = /<a\b/gi;
const ANCHOR_CLOSE = /<\/a\s*>/gi;
const HREF = /href\s*=\s*(?:"([^"']*)"|'([^"']*)'|([^\s"'>]+))/i;

// Every anchor: its attributes (up to the first ">") and its inner text (up to the first
// closing tag after it). One pass: an anchor without an end means no later one has one.
function anchorsOf(text) {
  const out = [];
  let pos = 0;
  for (;;) {
    ANCHOR_OPEN.lastIndex = pos;
    const open = ANCHOR_OPEN.exec(text);
    if (!open) break;
    const gt = text.indexOf(">", open.index + open[0].length);
    if (gt < 0) break;
    ANCHOR_CLOSE.lastIndex = gt + 1;
    const close = ANCHOR_CLOSE.exec(text);
    if (!close) break;
    out.push({ attributes: text.slice(open.index + open[0].length, gt), inner: text.slice(gt + 1, close.index) });
    pos = close.index + close[0].length;
  }
  return out;
}

// Every tag of the text (from "<" to the next ">") replaced by a blank, in one pass.
function tagsToBlanks(text) {
  let out = "";
  let pos = 0;
  for (let lt = text.indexOf("<"); lt >= 0; lt = text.indexOf("<", pos)) {
    const gt = text.indexOf(">", lt + 1);
    if (gt < 0) break;
    out += text.slice(pos, lt) + " ";
    pos = gt + 1;
  }
  return out + text.slice(pos);
}

export function findAnchorLinks(text, found) {
  for (const { attributes, inner } of anchorsOf(text)) {
    if (!hasUnsubscribePhrase(tagsToBlanks(inner).toLowerCase())) continue;
    const href = HREF.exec(attributes);
    if (href) pushLinkCandidate(found, href[1] ?? href[2] ?? href[3]);
  }
}

// The decoded text of every base64 part whose Content-Transfer-Encoding line starts a
// line; a part that does not decode keeps its lines.
export function decodeBase64Parts(text) {
  const lines = text.split(/\r?\n/);
  const out = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i++];
    out.push(line);
    if (!/^content-transfer-encoding:\s*base64/i.test(line)) continue;
    while (i < lines.length) {
      const headerLine = lines[i++];
      out.push(headerLine);
      if (headerLine.trim() === "") break;
    }
    const collected = [];
    while (i < lines.length) {
      const t = lines[i].trim();
      if (t === "" || t.startsWith("--") || !isBase64Text(t)) break;
      collected.push(lines[i]);
      i += 1;
    }
    if (collected.length === 0) continue;
    const bytes = base64Bytes(collected.map((l) => l.trim()).join(""));
    if (bytes) out.push(utf8Lossy(bytes));
    else out.push(...collected);
  }
  return out.join("\n");
}

export function extractUnsubscribeLinks(raw) {
  const found = new Set();
  const text = String(raw ?? "");
  const s = removeSoftLineBreaks(text);
  // Base64 parts are decoded before soft line breaks are joined: the last line of a part
  // usually ends in "=" padding, and joining it to the boundary line would lose the part.
  const d = removeSoftLineBreaks(decodeBase64Parts(text));
  // The message's header block is not quoted-printable: "=42" in a List-Unsubscribe query
  // would otherwise turn into "B" and add a broken copy of the link.
  const headerEnd = d.indexOf("\n\n");
  const q = headerEnd < 0 ? decodeQuotedPrintable(d) : d.slice(0, headerEnd) + decodeQuotedPrintable(d.slice(headerEnd));
  const unfolded = s.replace(/\r?\n[ \t]+/g, " ");
  for (const line of unfolded.split(/\r?\n/)) {
    if (line.toLowerCase().includes("list-unsubscribe")) findPlainTextLinks(line, found, false);
  }
  findPlainTextLinks(q, found, true);
  findAnchorLinks(q, found);
  return [...found];
}
