// Mail HTML made safe to show: an allow-list of formatting elements and attributes, and
// nothing that runs, submits, frames or loads. The input is parsed in an inert document
// (no scripts run, nothing is fetched) and written out again from scratch, so only what
// the lists allow can reach the page.

const KEEP = new Set([
  "a", "abbr", "b", "bdi", "bdo", "blockquote", "br", "caption", "center", "cite", "code", "col",
  "colgroup", "dd", "del", "dfn", "div", "dl", "dt", "em", "font", "h1", "h2", "h3", "h4", "h5", "h6",
  "hr", "i", "ins", "kbd", "li", "mark", "ol", "p", "pre", "q", "s", "samp", "small", "span", "strike",
  "strong", "sub", "sup", "table", "tbody", "td", "tfoot", "th", "thead", "tr", "tt", "u", "ul", "var",
]);

// Dropped together with everything inside them.
const DROP = new Set([
  "script", "style", "iframe", "frame", "frameset", "object", "embed", "applet", "form", "input",
  "button", "select", "option", "optgroup", "textarea", "template", "noscript", "svg", "math", "link",
  "meta", "base", "title", "head", "audio", "video", "source", "track", "canvas", "picture", "img",
  "image", "map", "area", "portal", "dialog",
]);

const VOID = new Set(["br", "hr", "col"]);
const ATTRIBUTES = new Set(["title", "dir", "align", "valign", "colspan", "rowspan", "scope", "abbr"]);
const LINK_SCHEMES = /^(?:https?:|mailto:)/i;

function escapeText(text) {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}
function escapeAttribute(text) {
  return escapeText(text).replace(/"/g, "&quot;");
}

// A link target only when it is a web or mail address (control characters and
// whitespace, which browsers ignore inside a scheme, are removed before the check).
export function safeHref(value) {
  const compact = String(value ?? "").replace(/[\u0000-\u0020\u007f]/g, "");
  return LINK_SCHEMES.test(compact) ? compact : null;
}

function writeNode(node, out) {
  if (node.nodeType === 3) {
    out.push(escapeText(node.nodeValue ?? ""));
    return;
  }
  if (node.nodeType !== 1) return; // comments, processing instructions
  const tag = node.localName;
  if (DROP.has(tag)) return;
  if (!KEEP.has(tag)) {
    for (const child of node.childNodes) writeNode(child, out);
    return;
  }
  let attrs = "";
  for (const { name, value } of [...node.attributes]) {
    if (ATTRIBUTES.has(name)) attrs += ` ${name}="${escapeAttribute(value)}"`;
  }
  if (tag === "a") {
    const href = safeHref(node.getAttribute("href"));
    if (href) attrs += ` href="${escapeAttribute(href)}" rel="noopener noreferrer"`;
  }
  out.push(`<${tag}${attrs}>`);
  if (VOID.has(tag)) return;
  for (const child of node.childNodes) writeNode(child, out);
  out.push(`</${tag}>`);
}

export function sanitizeHtml(html) {
  const text = String(html ?? "");
  if (typeof DOMParser === "undefined") return escapeText(text);
  const doc = new DOMParser().parseFromString(text, "text/html");
  const out = [];
  for (const child of doc.body.childNodes) writeNode(child, out);
  return out.join("");
}
