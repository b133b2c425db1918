// The address of a header text, read in one pass: a crafted header (tens of thousands of
// "<" or blanks) must not freeze the page, so nothing here backtracks.

const str = (v) => (typeof v === "string" ? v : v == null ? "" : String(v));
// The white space of JavaScript patterns (\s), U+FEFF included.
const isBlank = (ch) => /\s/.test(ch);

// The text between the first "<" and the next ">" after it; null when there is none.
export function firstAngled(text) {
  const s = str(text);
  const lt = s.indexOf("<");
  if (lt < 0) return null;
  const gt = s.indexOf(">", lt + 1);
  return gt < 0 ? null : s.slice(lt + 1, gt);
}

// Every "<…>" pair whose inside holds no "<" or ">", in order: [start, end) of the inside.
export function angledPairs(text) {
  const s = str(text);
  const out = [];
  let open = -1;
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (ch === "<") open = i;
    else if (ch === ">" && open >= 0) {
      out.push([open + 1, i]);
      open = -1;
    }
  }
  return out;
}

// The first run without blanks around an "@" (the run of the first "@"); "" when none.
export function blankFreeRunAroundAt(text) {
  const s = str(text);
  const at = s.indexOf("@");
  if (at < 0) return "";
  let start = at;
  while (start > 0 && !isBlank(s[start - 1])) start--;
  let end = at + 1;
  while (end < s.length && !isBlank(s[end])) end++;
  return s.slice(start, end);
}

const runChar = (ch, stops) => ch !== undefined && !isBlank(ch) && !stops.includes(ch);

// The first run of characters other than blanks and `stops` that holds an "@" with a
// character of the run on each side ("" when none); as /[^\s<stops>]+@[^\s<stops>]+/ finds.
export function firstRunWithInnerAt(text, stops = "") {
  const s = str(text);
  let i = 0;
  while (i < s.length) {
    while (i < s.length && !runChar(s[i], stops)) i++;
    const start = i;
    let inner = false;
    while (i < s.length && runChar(s[i], stops)) {
      if (s[i] === "@" && i > start && runChar(s[i + 1], stops)) inner = true;
      i++;
    }
    if (inner) return s.slice(start, i);
  }
  return "";
}

// Every "name@host" of runs without blanks, "@" and `stops`, in order and not overlapping;
// as /[^\s@<stops>]+@[^\s@<stops>]+/g finds them.
export function atSeparatedAddresses(text, stops = "") {
  const s = str(text);
  const stop = stops + "@";
  const out = [];
  let i = 0;
  while (i < s.length) {
    while (i < s.length && !runChar(s[i], stop)) i++;
    const start = i;
    while (i < s.length && runChar(s[i], stop)) i++;
    if (i === start || s[i] !== "@") continue;
    let end = i + 1;
    while (end < s.length && runChar(s[end], stop)) end++;
    if (end === i + 1) continue;
    out.push(s.slice(start, end));
    i = end;
  }
  return out;
}

// The address of a header: inside the first angle brackets when there are some, else the
// first run without blanks around an "@"; trimmed and lower-cased ("" when none).
export function headerAddress(text) {
  const angled = firstAngled(text);
  return (angled ?? blankFreeRunAroundAt(text)).trim().toLowerCase();
}

// The insides of every "<…>" with at least one character, in order, each from a "<" to the
// next ">" (so an inside may hold "<"); as /<([^>]+)>/g finds them.
export function angledInsides(text) {
  const s = str(text);
  const out = [];
  let i = s.indexOf("<");
  while (i >= 0) {
    const gt = s.indexOf(">", i + 1);
    if (gt < 0) break;
    if (gt > i + 1) {
      out.push(s.slice(i + 1, gt));
      i = s.indexOf("<", gt + 1);
    } else {
      i = s.indexOf("<", i + 1);
    }
  }
  return out;
}

// As /<([^>]*)>/.exec(text): [whole, inside] with its index, or null.
export function angledMatch(text) {
  const s = str(text);
  const lt = s.indexOf("<");
  if (lt < 0) return null;
  const gt = s.indexOf(">", lt + 1);
  if (gt < 0) return null;
  const m = [s.slice(lt, gt + 1), s.slice(lt + 1, gt)];
  m.index = lt;
  return m;
}

// As [...text.matchAll(/<([^>]*)>/g)]: every "<" to the next ">", not overlapping.
export function angledMatches(text) {
  const s = str(text);
  const out = [];
  let lt = s.indexOf("<");
  while (lt >= 0) {
    const gt = s.indexOf(">", lt + 1);
    if (gt < 0) break;
    const m = [s.slice(lt, gt + 1), s.slice(lt + 1, gt)];
    m.index = lt;
    out.push(m);
    lt = s.indexOf("<", gt + 1);
  }
  return out;
}

// Text without a trailing run of the characters that `drop` accepts.
export function trimEndWhere(text, drop) {
  const s = str(text);
  let end = s.length;
  while (end > 0 && drop(s[end - 1])) end--;
  return s.slice(0, end);
}

// Every block from a match of `begin` to the first match of `end` after it replaced, in one
// pass (once a block has no end, no later one has). Both patterns need the "g" flag.
export function replaceBlocks(text, begin, end, replacement) {
  const s = str(text);
  let out = "";
  let pos = 0;
  for (;;) {
    begin.lastIndex = pos;
    const b = begin.exec(s);
    if (!b) break;
    end.lastIndex = b.index + b[0].length;
    const e = end.exec(s);
    if (!e) break;
    out += s.slice(pos, b.index) + replacement;
    pos = e.index + e[0].length;
  }
  return pos === 0 ? s : out + s.slice(pos);
}
