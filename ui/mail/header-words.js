// Header text with RFC 2047 encoded words turned into plain text. Any charset the
// platform's decoder knows is decoded; an unknown charset or bad base64 leaves the word
// as it stands.
import { base64Bytes, decoderFor, isHexPair } from "./codec.js";

const WHITESPACE = /\s/;

// Bytes of Q-encoded text: "_" is a space, "=XX" a byte, anything else its own code.
function qBytes(text) {
  const out = [];
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (ch === "_") {
      out.push(0x20);
    } else if (ch === "=" && isHexPair(text.slice(i + 1, i + 3))) {
      out.push(parseInt(text.slice(i + 1, i + 3), 16));
      i += 2;
    } else {
      out.push(text.charCodeAt(i) & 0xff);
    }
  }
  return Uint8Array.from(out);
}

// indexOf over one text for queries whose start only moves forward: each answer is kept
// and reused while it still lies ahead, so all the searches of one walk together read the
// text about once. Without it every "=?" of a long header whose words are never closed
// searched to the end again.
function forwardFinder(s, needle) {
  let from = -1;
  let found = -1;
  return (start) => {
    if (start >= from && (found === -1 ? from >= 0 : start <= found)) return found;
    from = start;
    found = s.indexOf(needle, start);
    return found;
  };
}

// The encoded word that starts at `at` ("=?"), as {text, end}, or null.
function readEncodedWord(s, at, find) {
  const charsetEnd = find.charsetEnd(at + 2);
  if (charsetEnd < 0) return null;
  const encodingEnd = find.encodingEnd(charsetEnd + 1);
  if (encodingEnd < 0) return null;
  const textEnd = find.textEnd(encodingEnd + 1);
  if (textEnd < 0) return null;
  const decoder = decoderFor(s.slice(at + 2, charsetEnd));
  if (!decoder) return null;
  const encoding = s.slice(charsetEnd + 1, encodingEnd);
  let bytes;
  if (encoding.toLowerCase() === "b") {
    // A "?" is never base64; checking first keeps a failed word from being decoded whole.
    const question = find.insideText(encodingEnd + 1);
    if (question >= 0 && question < textEnd) return null;
    bytes = base64Bytes(s.slice(encodingEnd + 1, textEnd));
    if (!bytes) return null;
  } else {
    bytes = qBytes(s.slice(encodingEnd + 1, textEnd));
  }
  return { text: decoder.decode(bytes), end: textEnd + 2 };
}

export function decodeHeaderWords(text) {
  const s = String(text ?? "");
  const find = {
    charsetEnd: forwardFinder(s, "?"),
    encodingEnd: forwardFinder(s, "?"),
    textEnd: forwardFinder(s, "?="),
    insideText: forwardFinder(s, "?"),
  };
  // Pieces are joined once at the end: asking a growing string about its end flattens it
  // each time, which is quadratic on a long header.
  const out = [];
  let endsWithSpace = false;
  const append = (piece) => {
    if (piece === "") return;
    out.push(piece);
    endsWithSpace = piece.endsWith(" ");
  };
  let afterWord = false;
  let i = 0;
  let plainStart = 0; // start of the run of ordinary characters not yet appended
  const flushPlain = (end) => {
    if (end > plainStart) append(s.slice(plainStart, end));
  };
  while (i < s.length) {
    if (s.startsWith("=?", i)) {
      const word = readEncodedWord(s, i, find);
      if (word) {
        flushPlain(i);
        append(word.text);
        i = word.end;
        plainStart = i;
        afterWord = true;
        continue;
      }
    }
    if (WHITESPACE.test(s[i])) {
      flushPlain(i);
      let j = i + 1;
      while (j < s.length && WHITESPACE.test(s[j])) j += 1;
      i = j;
      plainStart = j;
      // Whitespace between two encoded words is not part of the text.
      if (afterWord && s.startsWith("=?", j)) continue;
      if (out.length > 0 && !endsWithSpace) append(" ");
      afterWord = false;
      continue;
    }
    afterWord = false;
    i += 1;
  }
  flushPlain(s.length);
  return out.join("").trim();
}
