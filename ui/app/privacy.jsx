// Personal data in the page: masking, and marking with the "private" class so that demo
// mode can blur names, addresses, subjects and domains.

// Every character but "@", "." and whitespace becomes a bullet.
export function maskAddress(text) {
  if (!text) return text;
  return String(text).replace(/[^@.\s]/gu, "\u2022");
}

const LABEL = "[\\p{L}\\p{N}_-]+";
const WORD_CHAR = "[\\p{L}\\p{N}_]";
const EMAIL = `[\\p{L}\\p{N}_.+-]+@${LABEL}(?:\\.${LABEL})+`;
const DOTTED = `(?<!${WORD_CHAR})${LABEL}(?:\\.${LABEL})+(?!${WORD_CHAR})`;
const QUOTED = `"[^"]*"`;

// Splits text into pieces: {text, private} in order.
function splitBy(text, pattern) {
  const out = [];
  const re = new RegExp(pattern, "gu");
  let last = 0;
  for (const m of text.matchAll(re)) {
    if (m[0].length === 0) continue;
    if (m.index > last) out.push({ text: text.slice(last, m.index), private: false });
    out.push({ text: m[0], private: true });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ text: text.slice(last), private: false });
  return out;
}

export function privateTokenPieces(text) {
  return splitBy(String(text), `${EMAIL}|${DOTTED}`);
}

// [start, end) of each run after a word "suggested" and white space, from its first
// character that is neither blank nor an arrow up to the white space before the next "→";
// one pass (the next arrow is found once for all the runs before it).
function suggestedRuns(t) {
  const out = [];
  const word = /(?<![\p{L}\p{N}_])suggested\s+/gu;
  let arrow = -1;
  for (let m = word.exec(t); m; m = word.exec(t)) {
    const start = m.index + m[0].length;
    if (start >= t.length || t[start] === "\u2192") continue;
    if (arrow < start) arrow = t.indexOf("\u2192", start);
    if (arrow < 0) break;
    let end = arrow;
    while (end > start && /\s/.test(t[end - 1])) end--;
    if (end === arrow || end === start) continue;
    out.push([start, end]);
    word.lastIndex = end;
  }
  return out;
}

// Spans of an explanation text: addresses, quoted strings and dotted names, then the
// run after each "suggested" up to the arrow, unless it overlaps a span already marked.
export function privateDetailPieces(text) {
  const t = String(text);
  const spans = [];
  for (const m of t.matchAll(new RegExp(`${EMAIL}|${QUOTED}|${DOTTED}`, "gu"))) {
    if (m[0].length) spans.push([m.index, m.index + m[0].length]);
  }
  const marked = spans.slice();
  for (const [start, end] of suggestedRuns(t)) {
    if (!marked.some(([a, b]) => start < b && a < end)) spans.push([start, end]);
  }
  spans.sort((a, b) => a[0] - b[0]);
  const out = [];
  let last = 0;
  for (const [a, b] of spans) {
    if (a > last) out.push({ text: t.slice(last, a), private: false });
    out.push({ text: t.slice(a, b), private: true });
    last = b;
  }
  if (last < t.length) out.push({ text: t.slice(last), private: false });
  return out;
}

function render(pieces) {
  return pieces.map((p, i) =>
    p.private ? (
      <span key={i} className="private">
        {p.text}
      </span>
    ) : (
      p.text
    ),
  );
}

export function markPrivateTokens(text) {
  if (!text) return text;
  return render(privateTokenPieces(text));
}

export function markPrivateDetail(text) {
  if (!text) return text;
  return render(privateDetailPieces(text));
}
