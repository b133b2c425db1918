// Byte-level decoding shared by the message parsers: base64, quoted-printable escapes and
// charset labels. Nothing here throws; text that does not decode is reported as null so
// callers can keep it as it was.

const utf8 = new TextDecoder("utf-8");

// A decoder for a charset label the WHATWG Encoding standard knows, else null.
const decoders = new Map();
export function decoderFor(label) {
  const key = String(label ?? "").trim().toLowerCase();
  if (!key) return null;
  if (decoders.has(key)) return decoders.get(key);
  let decoder = null;
  try {
    decoder = new TextDecoder(key);
  } catch {
    decoder = null;
  }
  decoders.set(key, decoder);
  return decoder;
}

export function utf8Lossy(bytes) {
  return utf8.decode(bytes);
}

// Bytes of base64 text, or null when it is not base64 (the browser's forgiving decoder:
// whitespace ignored, padding optional).
export function base64Bytes(text) {
  let binary;
  try {
    binary = atob(text);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

const BASE64_ONLY = /^[A-Za-z0-9+/=]+$/;
export function isBase64Text(text) {
  return text.length > 0 && BASE64_ONLY.test(text);
}

const HEX_PAIR = /^[0-9A-Fa-f]{2}$/;
export function isHexPair(text) {
  return HEX_PAIR.test(text);
}

// Every run of "=XX" escapes becomes the bytes it names, read with the decoder (UTF-8
// with replacement unless another is given); all other characters stay.
const QP_RUN = /(?:=[0-9A-Fa-f]{2})+/g;
export function decodeQuotedPrintable(text, decoder = utf8) {
  return String(text).replace(QP_RUN, (run) => {
    const bytes = new Uint8Array(run.length / 3);
    for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(run.slice(i * 3 + 1, i * 3 + 3), 16);
    return decoder.decode(bytes);
  });
}

// Removes "=" before a line break (a quoted-printable soft line break).
export function removeSoftLineBreaks(text) {
  return String(text).replace(/=\r?\n/g, "");
}
