// The text of a failure as the page shows it: commands reject with a message string, the
// page's own code throws errors, and event payloads carry a text. Native texts name the
// operation and then carry the server's answer in the form the native log keeps (an IMAP
// error's kind around the server's words, an HTTP status line and the raw response body);
// readableError keeps the operation and puts the server's own words in their place.
import { withAccountEmails } from "./account-names.js";
export function errorText(e) {
  return readableError(rawErrorText(e));
}

// A refusal of a mail action whose message the provider no longer has carries `gone: true`
// (the native answer {message, gone}); what records the failure keeps that member beside
// its text.
export const goneOf = (e) => (e !== null && typeof e === "object" && e.gone === true ? { gone: true } : {});

// A refusal of a mail action that ended because the provider kept asking the account to slow
// down (the native answer {message, throttled}): its other messages would meet the same.
export const isThrottledRefusal = (e) => e !== null && typeof e === "object" && e.throttled === true;

export function rawErrorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e ?? "");
}

const MAX_SHOWN = 300;
// Kind("…") of the IMAP client, the detail a double-quoted, backslash-escaped text.
const IMAP_DETAIL = /\b(No|Bad|Io|TlsHandshake|Tls|Parse|Validate)\("((?:[^"\\]|\\.)*)"\)/g;
const IMAP_BARE = { ConnectionLost: "the connection to the server was lost", Append: "the server did not store the message" };
// "{operation} 429 Too Many Requests: {body}" as the HTTP error builders write it: the status
// always comes with its reason phrase ("<unknown status code>" for a code without one), so a
// bare number in other words ("Error at line 404: …") is never taken for a status.
// The operation may be absent (a download's own status line) and may end in a colon.
const HTTP_FAILURE = /^(?:(.*?):? )?([1-5]\d\d(?:(?: [A-Z][A-Za-z'-]*)+| <unknown status code>)): ([\s\S]*)$/;

// The words without the stops that end them, so the status can follow in brackets. A loop
// and not /[.!?…]+$/: that pattern retries from every stop of a long run that does not end
// the text.
function withoutClosingStops(text) {
  let end = text.length;
  while (end > 0 && ".!?…".includes(text[end - 1])) end--;
  return text.slice(0, end);
}

function unescapeDetail(text) {
  return text.replace(/\\u\{([0-9a-fA-F]+)\}|\\(.)/g, (_m, hex, ch) => {
    if (hex) return " ";
    return { n: " ", r: " ", t: " ", 0: " " }[ch] ?? ch;
  });
}

// The message a JSON error body carries: Google's and Graph's {error: {message}}, OAuth's
// {error, error_description}, and the plain {message} and {error: "…"} forms.
function bodyMessage(body) {
  let parsed;
  try {
    parsed = JSON.parse(body);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== "object") return null;
  const err = parsed.error;
  const candidates = [
    err && typeof err === "object" ? err.message : null,
    err && typeof err === "object" && Array.isArray(err.errors) ? err.errors[0]?.message : null,
    parsed.error_description,
    parsed.message,
    typeof err === "string" ? err : null,
    err && typeof err === "object" ? err.code : null,
  ];
  const found = candidates.find((c) => typeof c === "string" && c.trim());
  return found ? found.trim() : null;
}

const sentence = (text) => (/[.!?…]$/.test(text) ? text : `${text}.`);
const shorten = (text) => (text.length > MAX_SHOWN ? `${text.slice(0, MAX_SHOWN - 1).trimEnd()}…` : text);

export function readableError(text) {
  let out = String(text ?? "");
  if (!out) return out;
  let changed = false;
  out = out.replace(IMAP_DETAIL, (_m, kind, detail) => {
    changed = true;
    let words = unescapeDetail(detail).trim();
    // A response code in brackets is for programs; the words after it are the server's.
    if (kind === "No" || kind === "Bad") words = words.replace(/^\[[^\]]*\]\s*/, "") || words;
    return words;
  });
  out = out.replace(/: (ConnectionLost|Append)$/, (_m, kind) => {
    changed = true;
    return `: ${IMAP_BARE[kind]}`;
  });
  const http = HTTP_FAILURE.exec(out);
  if (http) {
    // The operation, then what the server said, its status beside it:
    // "History: Rate Limit Exceeded (429 Too Many Requests)".
    const [, operation, status, body] = http;
    const trimmed = body.trim();
    let words = null;
    if (trimmed.startsWith("{") || trimmed.startsWith("[")) words = bodyMessage(trimmed);
    else if (trimmed && !trimmed.startsWith("<")) words = trimmed; // an HTML error page says nothing a sentence can carry
    if (words) words = withoutClosingStops(words);
    const said = words ? `${words} (${status})` : status;
    out = operation ? `${operation}: ${said}` : said;
    changed = true;
  }
  return changed ? sentence(shorten(out.replace(/\s+/g, " ").trim())) : out;
}

// The line shown when a change to an account was refused and undone.
// The account is named by its e-mail, in the refusal's own text too ("Account {id} not found").
export function refusedChangeText(what, account, e) {
  const reason = withAccountEmails(errorText(e), account ? [account] : []).replace(/\.$/, "");
  return `Could not ${what} for ${account?.email || "this account"}: ${reason}. The change was undone.`;
}

// The line for a refused switch to Live mode ({account, error}, as the root reports it).
export function liveRefusedText(failure) {
  return refusedChangeText("switch to Live mode", failure.account, failure.error);
}
