// Readable text of a raw MIME body (the record's `body`: boundaries, transfer encodings,
// HTML and attachments included) for prompts and briefings. The walk is bounded: at most
// MAX_DEPTH nested multiparts, and a boundary is guessed from the first GUESS_LINES lines
// only, so a hostile message cannot make it deep or long. Nothing here throws.
import {
  base64Bytes,
  decodeQuotedPrintable,
  decoderFor,
  isBase64Text,
  removeSoftLineBreaks,
} from "./codec.js";
import { sanitizeHtml } from "./sanitize-html.js";

export const MAX_DEPTH = 6;
export const GUESS_LINES = 100;
const USABLE_PLAIN_LENGTH = 30;
const PARAGRAPH = "\u0001";
const LINE = "\u0002";
const BREAK = "\u0003";

export const ENTITIES = {
  amp: "&",
  lt: "<",
  gt: ">",
  quot: '"',
  apos: "'",
  nbsp: " ",
  mdash: "\u2014",
  ndash: "\u2013",
  hellip: "\u2026",
  rsquo: "\u2019",
  lsquo: "\u2018",
  rdquo: "\u201d",
  ldquo: "\u201c",
  bull: "\u2022",
  middot: "\u00b7",
  copy: "\u00a9",
  reg: "\u00ae",
  trade: "\u2122",
  deg: "\u00b0",
  laquo: "\u00ab",
  raquo: "\u00bb",
  sbquo: "\u201a",
  bdquo: "\u201e",
  dagger: "\u2020",
  Dagger: "\u2021",
  permil: "\u2030",
  prime: "\u2032",
  Prime: "\u2033",
  euro: "\u20ac",
  pound: "\u00a3",
  yen: "\u00a5",
  cent: "\u00a2",
  sect: "\u00a7",
  para: "\u00b6",
  plusmn: "\u00b1",
  times: "\u00d7",
  divide: "\u00f7",
  frac12: "\u00bd",
  frac14: "\u00bc",
  frac34: "\u00be",
  larr: "\u2190",
  rarr: "\u2192",
  harr: "\u2194",
  darr: "\u2193",
  uarr: "\u2191",
  check: "\u2713",
  star: "\u2606",
  eacute: "\u00e9",
  egrave: "\u00e8",
  agrave: "\u00e0",
  ccedil: "\u00e7",
  uuml: "\u00fc",
  ouml: "\u00f6",
  auml: "\u00e4",
  szlig: "\u00df",
  ntilde: "\u00f1",
};
const ZERO_WIDTH_ENTITIES = new Set(["zwnj", "zwj", "shy", "lrm", "rlm", "zerowidthspace", "nobreak"]);

const PARAGRAPH_TAGS = "p|h[1-6]|blockquote|ul|ol|dl|section|article|header|footer|hr|pre";
const LINE_TAGS = "div|center|table|thead|tbody|tfoot|tr|td|th|li|dt|dd";

// ---- small text helpers ----------------------------------------------------------------

const splitLines = (text) => text.split(/\r?\n/);
const unfold = (text) => text.replace(/\r?\n[ \t]+/g, " ");
const isBlank = (line) => line.trim() === "";

// The lines before the first blank line.
function headerLines(text) {
  const lines = splitLines(text);
  const end = lines.findIndex(isBlank);
  return end < 0 ? lines : lines.slice(0, end);
}

// Replaces each <name …>…</name> element. Matching only runs up to the last closing tag,
// so an opening tag without a close cannot make the search scan the rest again and again.
function replaceElement(text, name, replacement) {
  const close = new RegExp(`</${name}\\s*>`, "gi");
  let lastEnd = -1;
  for (const m of text.matchAll(close)) lastEnd = m.index + m[0].length;
  if (lastEnd < 0) return text;
  const element = new RegExp(`<${name}\\b[\\s\\S]*?</${name}\\s*>`, "gi");
  return text.slice(0, lastEnd).replace(element, replacement) + text.slice(lastEnd);
}

function removeHiddenElements(text) {
  let out = text;
  for (const name of ["style", "script", "head"]) out = replaceElement(out, name, " ");
  return out;
}

// Applies a tag pattern ending in ">" only before the last ">", where every candidate can
// find its end.
function replaceTags(text, pattern, replacement) {
  const last = text.lastIndexOf(">");
  if (last < 0) return text;
  return text.slice(0, last + 1).replace(pattern, replacement) + text.slice(last + 1);
}

// Every tag (from "<" to the next ">") replaced.
function stripTags(text, replacement) {
  // ReDoS-checked: replaceTags applies it only before the last ">", so each match ends there.
  return replaceTags(text, /<[^>]*>/g, replacement);
}

// The text a reader would see of an HTML part, whitespace collapsed.
export function visibleText(html) {
  return stripTags(removeHiddenElements(String(html ?? "")), " ")
    .replace(/\s+/g, " ")
    .trim();
}

// ---- MIME structure -------------------------------------------------------------------

// The value of one parameter of a header line (quotes optional; ends at a double quote, a
// semicolon or the line end).
function parameter(line, name) {
  const m = new RegExp(`(?:^|[;\\s])${name}\\s*=\\s*"?([^";\\r\\n]*)`, "i").exec(line);
  return m ? m[1].trim() : "";
}

export function decodeTransferEncoding(text, encoding, charset) {
  const name = String(encoding ?? "").trim().toLowerCase();
  // The part's own charset where the platform knows it; UTF-8 otherwise.
  const decoder = decoderFor(charset) ?? decoderFor("utf-8");
  if (name === "base64") {
    const compact = text.replace(/\s+/g, "");
    if (!isBase64Text(compact)) return text;
    const bytes = base64Bytes(compact);
    return bytes ? decoder.decode(bytes) : text;
  }
  if (name === "quoted-printable") return decodeQuotedPrintable(removeSoftLineBreaks(text), decoder);
  return text;
}

export function findBoundary(text) {
  for (const line of unfold(headerLines(text).join("\n")).split("\n")) {
    if (!/^content-type:/i.test(line)) continue;
    const m = /(?:^|[;\s])boundary\s*=\s*(?:"([^"]*)"|([^\s;"]+))/i.exec(line);
    const boundary = m ? (m[1] ?? m[2]) : "";
    if (boundary) return boundary;
  }
  // No declared boundary: a "--token" line followed by a part header reveals one.
  const lines = splitLines(text).slice(0, GUESS_LINES);
  for (let i = 0; i < lines.length; i++) {
    if (!lines[i].startsWith("--")) continue;
    const rest = lines[i].slice(2).trimEnd();
    if (!rest || rest.endsWith("-")) continue;
    let j = i + 1;
    while (j < lines.length && isBlank(lines[j])) j += 1;
    if (j < lines.length && /^content-/i.test(lines[j])) return rest;
  }
  return null;
}

// The parts between the boundary lines ("--" boundary, optionally followed by "--").
function splitAtBoundary(text, boundary) {
  const open = `--${boundary}`;
  const close = `--${boundary}--`;
  const pieces = [];
  let current = [];
  for (const line of splitLines(text)) {
    const t = line.trimEnd();
    if (t === open || t === close) {
      pieces.push(current.join("\n"));
      current = [];
    } else {
      current.push(line);
    }
  }
  pieces.push(current.join("\n"));
  return pieces;
}

function headerValue(lines, name) {
  const re = new RegExp(`^${name}:\\s*(.*)$`, "i");
  for (const line of lines) {
    const m = re.exec(line);
    if (m) return m[1];
  }
  return null;
}

export function emptyCollection() {
  return { plain: null, html: null };
}

// Fills the collection with the first text/plain and the first text/html part.
export function walkMimeParts(text, depth, collection) {
  if (depth > MAX_DEPTH) return;
  const boundary = findBoundary(text);
  if (!boundary) return;
  for (const piece of splitAtBoundary(text, boundary)) {
    if (isBlank(piece)) continue;
    const headers = unfold(headerLines(piece).join("\n")).split("\n");
    const contentType = headerValue(headers, "content-type");
    if (contentType == null) continue;
    const type = contentType.split(";")[0].trim().toLowerCase();
    if (type.startsWith("multipart/")) {
      walkMimeParts(piece, depth + 1, collection);
      continue;
    }
    const blank = piece.search(/\r?\n[ \t]*\r?\n/);
    if (blank < 0) continue;
    const content = piece.slice(blank).replace(/^\s+/, "");
    const encoding = headerValue(headers, "content-transfer-encoding");
    const charset = parameter(contentType, "charset");
    if (type === "text/plain" && collection.plain == null) {
      collection.plain = decodeTransferEncoding(content, encoding, charset);
    } else if (type === "text/html" && collection.html == null) {
      collection.html = decodeTransferEncoding(content, encoding, charset);
    }
  }
}

function collect(body) {
  const c = emptyCollection();
  walkMimeParts(String(body ?? ""), 0, c);
  return c;
}

// A first block made only of header lines that names the content is not text to read.
const HEADER_LINE = /^[A-Za-z][A-Za-z0-9-]*:\s/;
function withoutLeadingMimeHeaders(body) {
  const lines = splitLines(body);
  let end = 0;
  let describesContent = false;
  while (end < lines.length && !isBlank(lines[end])) {
    const line = lines[end];
    const continuation = /^[ \t]/.test(line) && end > 0;
    if (!continuation && !HEADER_LINE.test(line)) return body;
    if (/^content-(type|disposition|transfer-encoding):/i.test(line)) describesContent = true;
    end += 1;
  }
  if (end === 0 || !describesContent) return body;
  return lines.slice(end).join("\n").replace(/^\s+/, "");
}

export function selectPromptSource(body) {
  const c = collect(body);
  if (c.plain != null && c.plain.trim().length > USABLE_PLAIN_LENGTH) return c.plain;
  if (c.html) return c.html;
  return String(body ?? "");
}

function htmlWins(c) {
  if (!c.html) return false;
  const visible = visibleText(c.html).length;
  return visible > 0 && visible * 3 >= (c.plain ?? "").trim().length;
}

export function selectReadableSource(body) {
  const c = collect(body);
  if (htmlWins(c)) return c.html;
  if (c.plain != null) return c.plain;
  if (c.html != null) return c.html;
  return withoutLeadingMimeHeaders(String(body ?? ""));
}

// ---- attachments and notes ------------------------------------------------------------

const BASE64_BLOCK = /^[A-Za-z0-9+/]{40,}={0,2}[ \t]*$(?:\r?\n[A-Za-z0-9+/]+={0,2}[ \t]*$)*/gm;

function hasReadableText(source) {
  let text = source.replace(/^content-[\w-]*:.*$/gim, " ");
  text = text.replace(BASE64_BLOCK, " ");
  text = text.replace(/^--.*$/gm, " ");
  text = stripTags(removeHiddenElements(text), " ");
  text = text.replace(/&(?:#x[0-9a-f]+|#[0-9]+|[a-z][a-z0-9]*);/gi, " ");
  return /\p{L}{2}/u.test(text);
}

export function describeAttachments(body, source) {
  const lines = unfold(String(body ?? "")).split(/\r?\n/);
  const names = [];
  const add = (name) => {
    if (name && !names.includes(name)) names.push(name);
  };
  let dispositions = 0;
  for (const line of lines) {
    if (!/^content-disposition:\s*attachment/i.test(line)) continue;
    dispositions += 1;
    add(parameter(line, "filename"));
  }
  for (const line of lines) {
    if (/^content-type:\s*text\/calendar/i.test(line)) add(parameter(line, "name"));
  }
  let hasImage = false;
  for (const line of lines) {
    if (!/^content-type:\s*image\//i.test(line)) continue;
    hasImage = true;
    add(parameter(line, "name"));
  }
  while (names.length < dispositions) names.push("unnamed");
  const hasCalendar =
    lines.some((line) => /^content-type:\s*text\/calendar/i.test(line)) || String(source).includes("BEGIN:VCALENDAR");
  const readable = hasReadableText(String(source ?? ""));
  return {
    attachmentNames: names,
    hasCalendar,
    imageOnly: hasImage && !readable,
    emptyBody: !hasImage && !readable,
  };
}

function notesOf(description, withAttachments) {
  const notes = [];
  if (description.hasCalendar) notes.push("This email is a calendar invitation.");
  if (description.imageOnly) notes.push("This email has no readable text; its entire content is an image.");
  if (description.emptyBody) notes.push("This email has no readable text and no image; the body is empty.");
  const n = description.attachmentNames.length;
  if (withAttachments && n > 0) {
    notes.push(`[${n} attachment${n === 1 ? "" : "s"}: ${description.attachmentNames.join(", ")}]`);
  }
  return notes;
}

// ---- HTML to text ---------------------------------------------------------------------

// Every calendar block, from "BEGIN:VCALENDAR" to the first "END:VCALENDAR" after it (any
// case), replaced by one blank. One pass: once a begin has no end after it, no later one has.
function stripCalendarBlocks(text) {
  const begin = /BEGIN:VCALENDAR/gi;
  const end = /END:VCALENDAR/gi;
  let out = "";
  let pos = 0;
  for (;;) {
    begin.lastIndex = pos;
    const b = begin.exec(text);
    if (!b) break;
    end.lastIndex = b.index + b[0].length;
    const e = end.exec(text);
    if (!e) break;
    out += text.slice(pos, b.index) + " ";
    pos = e.index + e[0].length;
  }
  return pos === 0 ? text : out + text.slice(pos);
}

export function cleanRawHtml(text) {
  let out = stripCalendarBlocks(String(text ?? ""));
  out = out.replace(/^[A-Za-z0-9+/]{40,}={0,2}[ \t]*(?:\r?\n|$)/gm, "");
  out = decodeQuotedPrintable(removeSoftLineBreaks(out));
  return removeHiddenElements(out);
}

export function decodeHtmlEntities(text) {
  return String(text ?? "").replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z][a-z0-9]*);/gi, (whole, ref) => {
    if (ref[0] === "#") {
      const code = ref[1] === "x" || ref[1] === "X" ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
      if (code > 0x10ffff) return whole;
      if ((code < 32 && code !== 9 && code !== 10) || code === 127) return "";
      return String.fromCodePoint(code);
    }
    if (ZERO_WIDTH_ENTITIES.has(ref.toLowerCase())) return "";
    if (Object.hasOwn(ENTITIES, ref)) return ENTITIES[ref];
    const lower = ref.toLowerCase();
    if (Object.hasOwn(ENTITIES, lower)) return ENTITIES[lower];
    return whole;
  });
}

// Opening anchors become their link with a space on each side.
function anchorsToLinks(text) {
  // ReDoS-checked: replaceTags applies it only before the last ">", so each match ends there.
  return replaceTags(text, /<a\b[^>]*>/gi, (tag) => {
    const m = /href\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+))/i.exec(tag);
    const href = m ? (m[1] ?? m[2] ?? m[3]) : "";
    return href ? ` ${href} ` : " ";
  });
}

export function readableBodyText(body) {
  const source = selectReadableSource(body);
  const description = describeAttachments(body, source);
  let text = cleanRawHtml(source).replace(/[\u0001-\u0003]/g, "");
  // Line breaks: each tag marked first, then runs of two or more marks become a paragraph.
  // ReDoS-checked: replaceTags applies it only before the last ">", so each match ends there.
  text = replaceTags(text, /<br\b[^>]*>/gi, BREAK);
  text = text.replace(/\u0003\s*(?:\u0003\s*)+/g, PARAGRAPH);
  text = replaceTags(text, new RegExp(`</?(?:${PARAGRAPH_TAGS})\\b[^>]*>`, "gi"), PARAGRAPH);
  text = text.replace(/\u0003/g, LINE);
  text = replaceTags(text, new RegExp(`</?(?:${LINE_TAGS})\\b[^>]*>`, "gi"), LINE);
  text = decodeHtmlEntities(stripTags(anchorsToLinks(text), " "));
  text = text.replace(/[\u0001\u0002][\s\u0001\u0002]*/g, (run) => (run.includes(PARAGRAPH) ? "\n\n" : "\n"));
  text = text
    .replace(/[^\S\n]+/g, " ")
    .split("\n")
    .map((line) => line.trim())
    .join("\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
  const notes = notesOf(description, false);
  if (notes.length === 0) return text;
  return text ? `${notes.join("\n")}\n\n${text}` : notes.join("\n");
}

export function promptBodyText(body) {
  const source = selectPromptSource(body);
  const description = describeAttachments(body, source);
  let text = stripTags(anchorsToLinks(cleanRawHtml(source)), " ");
  text = text.replace(/&(?:#x[0-9a-f]+|#[0-9]+|[a-z][a-z0-9]*);/gi, " ");
  text = text.replace(/\s+/g, " ").trim();
  const notes = notesOf(description, true);
  const out = notes.length === 0 ? text : text ? `${notes.join("\n")}\n\n${text}` : notes.join("\n");
  return {
    body: out,
    attachments: description.attachmentNames,
    imageOnly: description.imageOnly,
    emptyBody: description.emptyBody,
  };
}

// The HTML of a body worth rendering as a structured briefing, cleaned but not yet
// sanitized: the briefing block converter reads image alternative texts and the original
// markup, and emits no markup itself. Null when the plain text says more.
export function extractMessageHtml(body) {
  const text = String(body ?? "");
  const c = collect(text);
  let html = c.html;
  if (html == null) {
    const headers = unfold(headerLines(text).join("\n")).split("\n");
    const contentType = headerValue(headers, "content-type");
    if (contentType != null && contentType.split(";")[0].trim().toLowerCase() === "text/html") {
      const blank = text.search(/\r?\n[ \t]*\r?\n/);
      const content = blank < 0 ? "" : text.slice(blank).replace(/^\s+/, "");
      html = decodeTransferEncoding(
        content,
        headerValue(headers, "content-transfer-encoding"),
        parameter(contentType, "charset"),
      );
    }
  }
  if (!html || !htmlWins({ html, plain: c.plain })) return null;
  return cleanRawHtml(html);
}

// The same HTML passed through the allow-list sanitizer (mail never reaches the page as
// live markup).
export function briefingHtmlSource(body) {
  const html = extractMessageHtml(body);
  return html == null ? null : sanitizeHtml(html);
}
