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

// The encoded word that starts at `at` ("=?"), as {text, end}, or null.
function readEncodedWord(s, at) {
  const charsetEnd = s.indexOf("?", at + 2);
  if (charsetEnd < 0) return null;
  const encodingEnd = s.indexOf("?", charsetEnd + 1);
  if (encodingEnd < 0) return null;
  const textEnd = s.indexOf("?=", encodingEnd + 1);
  if (textEnd < 0) return null;
  const decoder = decoderFor(s.slice(at + 2, charsetEnd));
  if (!decoder) return null;
  const encoding = s.slice(charsetEnd + 1, encodingEnd);
  const encoded = s.slice(encodingEnd + 1, textEnd);
  let bytes;
  if (encoding.toLowerCase() === "b") {
    bytes = base64Bytes(encoded);
    if (!bytes) return null;
  } else {
    bytes = qBytes(encoded);
  }
  return { text: decoder.decode(bytes), end: textEnd + 2 };
}

export function decodeHeaderWords(text) {
  const s = String(text ?? "");
  let out = "";
  let afterWord = false;
  let i = 0;
  while (i < s.length) {
    if (s.startsWith("=?", i)) {
      const word = readEncodedWord(s, i);
      if (word) {
        out += word.text;
        i = word.end;
        afterWord = true;
        continue;
      }
    }
    const ch = s[i];
    if (WHITESPACE.test(ch)) {
      let j = i + 1;
      while (j < s.length && WHITESPACE.test(s[j])) j += 1;
      i = j;
      // Whitespace between two encoded words is not part of the text.
      if (afterWord && s.startsWith("=?", j)) continue;
      if (out.length > 0 && !out.endsWith(" ")) out += " ";
      afterWord = false;
      continue;
    }
    out += ch;
    afterWord = false;
    i += 1;
  }
  return out.trim();
}
