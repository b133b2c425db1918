// Links in plain message text and the labels they are shown with. Separate from the
// components so that the scanning can be measured and tested on its own.
import { safeLinkHref } from "./blocks.js";

// An address starts only where a run of address characters starts: a later start in the
// same run could only find the same "@", and retrying from every character of a long run
// without one would take quadratic time.
const LINK_OR_ADDRESS =
  /(?:https?:\/\/|mailto:)[^\s<>"']+|(?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+/gi;
const TRAILING = new Set([".", ",", ";", ":", "!", "?", ")", "]", "}", "'", '"']);

function stripTrailing(match) {
  let end = match.length;
  while (end > 0 && TRAILING.has(match[end - 1])) end--;
  return match.slice(0, end);
}
const PLAIN_HOST = /^[A-Za-z0-9.-]+(?::[0-9]+)?$/;
const BARE_ADDRESS = /^[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+$/;
const LABEL_LIMIT = 56;

export function externalLinkProps(href, opener) {
  const open = (e) => {
    e.preventDefault();
    opener?.(href);
  };
  return { href, rel: "noopener noreferrer", onClick: open, onAuxClick: open };
}

function hostOf(href) {
  const rest = href.replace(/^https?:\/\//i, "");
  const end = rest.search(/[/?#]/);
  return { host: end < 0 ? rest : rest.slice(0, end), after: end < 0 ? "" : rest.slice(end) };
}

export function linkLabel(text, href) {
  if (text.length <= LABEL_LIMIT || /^mailto:/i.test(href)) return text;
  if (!/^https?:\/\//i.test(href)) return text;
  const { host, after } = hostOf(href);
  if (!PLAIN_HOST.test(host)) return text;
  const shown = host.replace(/^www\./i, "");
  return after === "" || after === "/" ? shown : `${shown}/...`;
}

export function linkHostHint(text, href) {
  if (/^mailto:/i.test(href) || !/^https?:\/\//i.test(href)) return null;
  let { host } = hostOf(href);
  if (PLAIN_HOST.test(host)) host = host.replace(/^www\./i, "");
  if (!host || String(text).toLowerCase().includes(host.toLowerCase())) return null;
  return host;
}

export function linkifyText(text) {
  const source = String(text ?? "");
  const segments = [];
  let last = 0;
  LINK_OR_ADDRESS.lastIndex = 0;
  let m;
  while ((m = LINK_OR_ADDRESS.exec(source)) !== null) {
    const stripped = stripTrailing(m[0]);
    const href = stripped ? safeLinkHref(stripped) : null;
    if (!href) continue;
    if (m.index > last) segments.push({ text: source.slice(last, m.index) });
    segments.push({ text: stripped, href, label: linkLabel(stripped, href) });
    last = m.index + stripped.length;
    LINK_OR_ADDRESS.lastIndex = last;
  }
  if (last < source.length) segments.push({ text: source.slice(last) });
  return segments;
}

export function unflattenQuotedText(text) {
  const t = String(text ?? "");
  if (t.includes("\n")) return t;
  if (!/^\s*>/.test(t) && !/\s> >/.test(t)) return t;
  const marker = / >(?=[ >]|$)/g;
  const count = (t.match(marker) ?? []).length;
  return count < 3 ? t : t.replace(marker, "\n>");
}

export function senderMailtoHref(address) {
  const a = String(address ?? "").trim();
  if (!a || /[\s<>"']/.test(a) || !BARE_ADDRESS.test(a)) return null;
  return safeLinkHref(a);
}

