// A raw message dropped on the page turned into the record the Dropzone classifies:
// headers unfolded into a map (first occurrence wins), decoded display fields, the raw
// body, list and thread identifiers, unsubscribe candidates and the subscription score.
// Parsing never throws: what cannot be read is left empty or out.
import { decodeHeaderWords } from "./header-words.js";
import { isValidMessageId } from "./message-id.js";
import { extractUnsubscribeLinks } from "./unsubscribe.js";
import { subscriptionScore } from "./score.js";
import { angledMatch } from "./header-address.js";

// Where the body starts: after the first CR LF CR LF, else LF LF, else CR CR; else none.
function bodyStart(s) {
  for (const sep of ["\r\n\r\n", "\n\n", "\r\r"]) {
    const at = s.indexOf(sep);
    if (at >= 0) return at + sep.length;
  }
  return -1;
}

// The text after the header block; else "".
export function splitBody(raw) {
  const s = String(raw ?? "");
  const at = bodyStart(s);
  return at < 0 ? "" : s.slice(at);
}

// The header block with the blank line that ends it (the whole text when it has no body).
export function headerBlock(raw) {
  const s = String(raw ?? "");
  const at = bodyStart(s);
  return at < 0 ? s : s.slice(0, at);
}

// Lower-case header name to its trimmed, unfolded value.
export function headerMap(raw) {
  const text = String(raw ?? "").replace(/\r\n/g, "\n").replace(/\r/g, "\n");
  const end = text.indexOf("\n\n");
  const block = (end < 0 ? text : text.slice(0, end)).replace(/\n[ \t]+/g, " ");
  const map = Object.create(null);
  for (const line of block.split("\n")) {
    const colon = line.indexOf(":");
    if (colon < 1) continue;
    const name = line.slice(0, colon).trim().toLowerCase();
    if (!Object.hasOwn(map, name)) map[name] = line.slice(colon + 1).trim();
  }
  return map;
}

function stripOneBracketPair(value) {
  let v = value;
  if (v.startsWith("<")) v = v.slice(1);
  if (v.endsWith(">")) v = v.slice(0, -1);
  return v.trim();
}

function listIdOf(value) {
  const inner = angledMatch(value);
  return (inner ? inner[1] : value).trim().toLowerCase();
}

function threadIdOf(headers) {
  const value = (headers["x-gm-thrid"] || headers["x-gmail-thread-id"] || "").trim();
  return /^[0-9A-Fa-f]{1,32}$/.test(value) ? value : "";
}

function deliveredToOf(headers) {
  const value =
    headers["delivered-to"] ||
    headers["x-original-to"] ||
    (headers["original-recipient"] ?? "").replace(/^rfc822;\s*/i, "");
  return (value ?? "").trim();
}

export function parseRawMessage(raw) {
  const headers = headerMap(raw);
  const get = (name) => headers[name] ?? "";
  const from = decodeHeaderWords(get("from"));
  const sender = decodeHeaderWords(get("sender"));
  const subject = decodeHeaderWords(get("subject"));
  const deliveredTo = deliveredToOf(headers);
  const to = decodeHeaderWords(get("to")) || deliveredTo;
  const cc = decodeHeaderWords(get("cc"));
  const listId = listIdOf(get("list-id"));
  const body = splitBody(raw).trim();
  const messageIdHeader = get("message-id");
  const inReplyTo = stripOneBracketPair(get("in-reply-to"));
  const references = get("references").trim();
  const threadId = threadIdOf(headers);

  const record = { from };
  if (sender && sender.toLowerCase() !== from.toLowerCase()) record.sender = sender;
  record.subject = subject;
  record.to = to;
  if (cc) record.cc = cc;
  if (listId) record.listId = listId;
  record.body = body;
  if (isValidMessageId(messageIdHeader)) record.messageId = stripOneBracketPair(messageIdHeader);
  if (threadId) record.threadId = threadId;
  if (inReplyTo) record.inReplyTo = inReplyTo;
  if (references) record.references = references;
  if (deliveredTo) record.deliveredTo = deliveredTo;
  record.unsubscribeLinks = extractUnsubscribeLinks(raw);
  record.subscriptionScore = subscriptionScore(headers, subject, body);
  return record;
}
