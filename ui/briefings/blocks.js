// The structured form of a message's HTML that a briefing keeps beside the plain text:
// paragraphs, headings, list items, quotations, table rows and rules made of text, link and
// emphasis nodes. Nothing of the markup survives as markup, and links only ever point at
// web or mail addresses. The scanner makes one forward pass: mail is hostile input, and a
// search that restarts from every "<" would let one message freeze the page.

export const MAX_HTML_UNITS = 200_000;
export const MAX_BLOCKS = 2_000;
export const MAX_ROW_CELLS = 64;
export const MAX_JSON_UNITS = 60_000;
const MAX_EMPHASIS = 8;
const MAX_READ_DEPTH = 8;
const MAX_LIST_DEPTH = 6;

const WS_RUN = /\s+/g;
const ONLY_WS = /^\s*$/;

export function safeLinkHref(candidate) {
  if (typeof candidate !== "string" || candidate === "") return null;
  const lower = candidate.toLowerCase();
  if (lower.startsWith("http://") || lower.startsWith("https://") || lower.startsWith("mailto:")) return candidate;
  if (!candidate.includes(":") && candidate.includes("@")) return `mailto:${candidate}`;
  return null;
}

// ---- conversion -------------------------------------------------------------------------

const REMOVED_ELEMENTS = /<(style|script|head|title|noscript)(?![A-Za-z0-9_])/gi;

// Elements whose content is never text for the reader go, with their content, when they
// are closed; an unclosed one stays (its text then shows, which loses nothing).
function removeHiddenElements(html) {
  let nextGt = -2; // first ">" at or after the last asked position; -1: none left
  const gtAfter = (pos) => {
    if (nextGt === -1) return -1;
    if (nextGt < pos) nextGt = html.indexOf(">", pos);
    return nextGt;
  };
  // Per word, the first closing tag found so far; searches only move forward.
  const closes = new Map();
  const closeAfter = (word, pos) => {
    let c = closes.get(word);
    if (c && (c.at === -1 || c.at >= pos)) return c.at;
    const re = new RegExp(`</${word}>`, "gi");
    re.lastIndex = pos;
    const m = re.exec(html);
    c = { at: m ? m.index : -1 };
    closes.set(word, c);
    return c.at;
  };
  let out = "";
  let copied = 0;
  REMOVED_ELEMENTS.lastIndex = 0;
  let m;
  while ((m = REMOVED_ELEMENTS.exec(html)) !== null) {
    const word = m[1].toLowerCase();
    const gt = gtAfter(m.index + m[0].length);
    if (gt < 0) break; // no ">" is left, so no later opening can complete either
    const close = closeAfter(word, gt + 1);
    if (close < 0) continue;
    out += `${html.slice(copied, m.index)} `;
    copied = close + word.length + 3;
    REMOVED_ELEMENTS.lastIndex = copied;
  }
  return copied === 0 ? html : out + html.slice(copied);
}

const EMPHASIS_TAGS = { strong: true, b: true, th: true, em: false, i: false, cite: false, dfn: false };
const BLOCK_TAGS = new Set([
  "p", "div", "section", "article", "header", "footer", "main", "aside", "ul", "ol", "li", "dl", "dt", "dd",
  "blockquote", "pre", "center", "table", "thead", "tbody", "tfoot", "tr", "td", "h1", "h2", "h3", "h4", "h5", "h6",
]);
const DISSOLVES_ROW = new Set([
  "p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "dl", "dt", "dd", "blockquote", "pre", "table", "center",
]);
const HEADING_LEVEL = { h1: 1, h2: 2, h3: 3, h4: 3, h5: 3, h6: 3 };

const ATTRIBUTE = {
  href: /(?:^|[\s/])href\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+))/i,
  alt: /(?:^|[\s/])alt\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+))/i,
};

function attributeValue(attrs, name) {
  const m = ATTRIBUTE[name].exec(attrs);
  if (!m) return null;
  return m[1] ?? m[2] ?? m[3] ?? "";
}

function isBlank(nodes) {
  for (const n of nodes) {
    if (n.kind === "text") {
      if (!ONLY_WS.test(n.text)) return false;
    } else if (n.kind === "emphasis") {
      if (!isBlank(n.children)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Without a regular expression: "\s+$" retried from every space of a long run is quadratic.
function trimEndWhiteSpace(text) {
  let end = text.length;
  while (end > 0 && /\s/.test(text[end - 1])) end--;
  return text.slice(0, end);
}

function tidy(list) {
  let nodes = list;
  if (nodes.length > 1) {
    nodes = nodes.filter((n) => n.kind !== "text" || !ONLY_WS.test(n.text));
    const first = nodes[0];
    if (first?.kind === "text") nodes[0] = { kind: "text", text: first.text.replace(/^\s+/, "") };
    const last = nodes[nodes.length - 1];
    if (last?.kind === "text") nodes[nodes.length - 1] = { kind: "text", text: trimEndWhiteSpace(last.text) };
  } else if (nodes.length === 1 && nodes[0].kind === "text") {
    nodes = [{ kind: "text", text: trimEndWhiteSpace(nodes[0].text.replace(/^\s+/, "")) }];
  }
  return nodes;
}

class Converter {
  constructor(decode) {
    this.decode = decode;
    this.blocks = [];
    this.inline = [];
    this.emphasis = [];
    this.listStack = [];
    this.inQuote = 0;
    this.pendingCells = null;
    this.linkHref = null;
    this.linkText = "";
    this.linkOpen = false;
    this.level = null;
  }

  target() {
    return this.emphasis.length > 0 ? this.emphasis[this.emphasis.length - 1].children : this.inline;
  }

  appendText(text) {
    if (!text) return;
    if (this.linkOpen) {
      this.linkText += text;
      return;
    }
    const t = this.target();
    const last = t[t.length - 1];
    if (last && last.kind === "text") last.text += text;
    else t.push({ kind: "text", text });
  }

  openLink(href) {
    this.closeLink();
    this.linkOpen = href != null;
    this.linkHref = href;
    this.linkText = "";
  }

  closeLink() {
    if (!this.linkOpen) return;
    const text = this.linkText.replace(WS_RUN, " ").trim();
    const href = this.linkHref;
    this.linkOpen = false;
    this.linkHref = null;
    this.linkText = "";
    if (text) this.target().push({ kind: "link", text, href });
  }

  flushInline(level = null) {
    this.closeLink();
    while (this.emphasis.length > 0) {
      const e = this.emphasis.pop();
      if (e.children.length > 0) this.target().push({ kind: "emphasis", strong: e.strong, children: e.children });
    }
    const nodes = tidy(this.inline);
    this.inline = [];
    const rowOpen = this.pendingCells !== null;
    if ((!rowOpen && isBlank(nodes)) || (rowOpen && nodes.length === 0)) return;
    if (rowOpen) this.pendingCells.push(nodes);
    else if (level != null) this.blocks.push({ kind: "heading", level, children: nodes });
    else if (this.listStack.length > 0) {
      const list = this.listStack[this.listStack.length - 1];
      this.blocks.push({ kind: "listItem", ordered: list.ordered, depth: this.listStack.length - 1, children: nodes });
    } else if (this.inQuote > 0) this.blocks.push({ kind: "quote", children: nodes });
    else this.blocks.push({ kind: "paragraph", children: nodes });
  }

  flushRow() {
    if (this.pendingCells === null) return;
    this.flushInline();
    const cells = this.pendingCells.filter((c) => c.length > 0 && !isBlank(c));
    this.pendingCells = null;
    if (cells.length > 0) this.blocks.push({ kind: "row", cells });
  }

  rowToParagraphs() {
    if (this.pendingCells === null) return;
    this.flushInline();
    const cells = this.pendingCells;
    this.pendingCells = null;
    for (const c of cells) if (c.length > 0 && !isBlank(c)) this.blocks.push({ kind: "paragraph", children: c });
  }

  // Ends the current line with the heading level in force, which then lapses.
  endLine() {
    this.flushInline(this.level);
    this.level = null;
  }

  text(run) {
    if (run) this.appendText(this.decode(run).replace(WS_RUN, " "));
  }

  tag(closing, name, attrs) {
    if (name === "br") return this.endLine();
    if (name === "hr") {
      this.endLine();
      this.blocks.push({ kind: "rule" });
      return;
    }
    if (name === "img") {
      if (closing) return;
      const alt = attributeValue(attrs, "alt");
      if (alt != null) {
        const text = this.decode(alt.trim());
        if (text) this.appendText(text);
      }
      return;
    }
    if (name === "a") {
      if (closing) return this.closeLink();
      const raw = attributeValue(attrs, "href");
      const trimmed = raw == null ? "" : raw.trim();
      this.openLink(trimmed ? safeLinkHref(this.decode(trimmed)) : null);
      return;
    }
    if (Object.hasOwn(EMPHASIS_TAGS, name)) return this.emphasisTag(closing, name);
    if (BLOCK_TAGS.has(name)) return this.blockTag(closing, name);
    // Any other tag (span, font, u…) is transparent.
  }

  emphasisTag(closing, name) {
    if (name === "th" && !closing) this.flushInline();
    if (closing) {
      let at = -1;
      for (let i = this.emphasis.length - 1; i >= 0; i--) {
        if (this.emphasis[i].tag === name) {
          at = i;
          break;
        }
      }
      if (at >= 0) {
        const entry = this.emphasis[at];
        this.emphasis.length = at;
        if (entry.children.length > 0) this.target().push({ kind: "emphasis", strong: entry.strong, children: entry.children });
      }
    } else if (this.emphasis.length < MAX_EMPHASIS) {
      this.emphasis.push({ tag: name, strong: EMPHASIS_TAGS[name], children: [] });
    }
    if (name === "th" && closing) this.flushInline();
  }

  blockTag(closing, name) {
    if (!closing && this.pendingCells !== null && DISSOLVES_ROW.has(name)) this.rowToParagraphs();
    switch (name) {
      case "tr":
        this.flushRow();
        if (!closing) this.pendingCells = [];
        return;
      case "table":
      case "thead":
      case "tbody":
      case "tfoot":
        return this.flushRow();
      case "td":
        return this.flushInline();
      case "ul":
      case "ol":
        this.endLine();
        if (closing) this.listStack.pop();
        else this.listStack.push({ ordered: name === "ol" });
        return;
      case "blockquote":
        this.flushInline();
        if (closing) this.inQuote = Math.max(0, this.inQuote - 1);
        else this.inQuote += 1;
        return;
      default:
        if (Object.hasOwn(HEADING_LEVEL, name)) {
          this.flushInline(this.level);
          this.level = closing ? null : HEADING_LEVEL[name];
          return;
        }
        this.endLine();
    }
  }
}

const isLetter = (c) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
const isDigit = (c) => c >= 48 && c <= 57;

export function htmlToBlocks(html, decode) {
  const source = removeHiddenElements(String(html ?? "").slice(0, MAX_HTML_UNITS));
  const conv = new Converter(typeof decode === "function" ? decode : (s) => s);
  let runStart = 0;
  let pos = 0;
  let nextGt = -2;
  while (pos < source.length) {
    const lt = source.indexOf("<", pos);
    if (lt < 0) break;
    let i = lt + 1;
    const closing = source.charCodeAt(i) === 47; // "/"
    if (closing) i++;
    if (!isLetter(source.charCodeAt(i))) {
      pos = lt + 1;
      continue;
    }
    const nameStart = i;
    while (i < source.length && (isLetter(source.charCodeAt(i)) || isDigit(source.charCodeAt(i)))) i++;
    if (source.charCodeAt(i) === 95) {
      pos = lt + 1;
      continue;
    }
    if (nextGt !== -1 && nextGt < i) nextGt = source.indexOf(">", i);
    if (nextGt === -1) break; // nothing after this can be a tag
    conv.text(source.slice(runStart, lt));
    conv.tag(closing, source.slice(nameStart, i).toLowerCase(), source.slice(i, nextGt));
    pos = runStart = nextGt + 1;
  }
  conv.text(source.slice(runStart));
  if (conv.pendingCells !== null) conv.flushRow();
  else conv.flushInline(conv.level);
  return conv.blocks;
}

// ---- stored form ------------------------------------------------------------------------

export function blocksToJson(blocks) {
  if (!Array.isArray(blocks) || blocks.length === 0) return null;
  let list = blocks
    .slice(0, MAX_BLOCKS)
    .map((b) => (b.kind === "row" && b.cells.length > MAX_ROW_CELLS ? { ...b, cells: b.cells.slice(0, MAX_ROW_CELLS) } : b));
  let text = JSON.stringify(list);
  while (text.length > MAX_JSON_UNITS && list.length > 1) {
    list = list.slice(0, Math.floor(list.length / 2));
    text = JSON.stringify(list);
  }
  return text.length > MAX_JSON_UNITS ? null : text;
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

export function readInlineNode(value, depth) {
  if (depth > MAX_READ_DEPTH || !isObject(value)) return null;
  switch (value.kind) {
    case "text":
      return typeof value.text === "string" ? { kind: "text", text: value.text } : null;
    case "link": {
      if (typeof value.text !== "string" || typeof value.href !== "string") return null;
      const href = safeLinkHref(value.href);
      return href ? { kind: "link", text: value.text, href } : { kind: "text", text: value.text };
    }
    case "emphasis": {
      if (!Array.isArray(value.children)) return null;
      const children = value.children.map((c) => readInlineNode(c, depth + 1)).filter(Boolean);
      if (children.length === 0) return null;
      return { kind: "emphasis", strong: value.strong === true, children };
    }
    default:
      return null;
  }
}

export function readInlineNodes(value) {
  if (!Array.isArray(value)) return [];
  return value.map((v) => readInlineNode(v, 0)).filter(Boolean);
}

export function readBlock(value) {
  if (!isObject(value)) return null;
  switch (value.kind) {
    case "rule":
      return { kind: "rule" };
    case "heading": {
      const children = readInlineNodes(value.children);
      if (children.length === 0) return null;
      const level = value.level === 1 || value.level === 2 || value.level === 3 ? value.level : 3;
      return { kind: "heading", level, children };
    }
    case "listItem": {
      const children = readInlineNodes(value.children);
      if (children.length === 0) return null;
      const d = value.depth;
      const depth = typeof d === "number" && d >= 0 ? Math.min(MAX_LIST_DEPTH, Math.floor(d)) : 0;
      return { kind: "listItem", ordered: value.ordered === true, depth, children };
    }
    case "quote":
    case "paragraph": {
      const children = readInlineNodes(value.children);
      return children.length === 0 ? null : { kind: value.kind, children };
    }
    case "row": {
      if (!Array.isArray(value.cells)) return null;
      const cells = value.cells.map(readInlineNodes).filter((c) => c.length > 0);
      return cells.length === 0 ? null : { kind: "row", cells };
    }
    default:
      return null;
  }
}

export function parseBlocksJson(text) {
  if (text == null || text === "") return null;
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(value)) return null;
  const blocks = value.map(readBlock).filter(Boolean);
  return blocks.length === 0 ? null : blocks;
}
