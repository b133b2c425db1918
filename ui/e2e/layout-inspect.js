// The layout inspector, run in the page by the browser tests (ui/e2e/layout.mjs) and by the
// real-window tests (tests/gtk), which read this file and call inspectLayout(): it returns every
// layout fault of what the page shows now, as text. Self-contained: no imports, no globals.
// Elements that are not rendered, or hidden for screen readers only, are left out.
export function inspectLayout() {
  const faults = [];
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  const SLACK = 1;
  const name = (el) => {
    const cls = typeof el.className === "string" && el.className.trim() ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
    const text = (el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 40);
    return `<${el.tagName.toLowerCase()}${cls}>${text ? ` "${text}"` : ""}`;
  };
  const shown = (el) => {
    if (el.closest("[hidden], .visually-hidden, [aria-hidden='true'].is-invisible")) return false;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) return false;
    if (r.width <= 1 && r.height <= 1) return false; // hidden for screen readers only
    const s = getComputedStyle(el);
    return s.visibility !== "hidden" && s.display !== "contents" && s.clip !== "rect(0px, 0px, 0px, 0px)";
  };
  // An element that moves on purpose (the indeterminate bar, a spinner, a stamp that turns
  // in) is left to its own container.
  const moving = (el) => el.closest(".progress-slider, .stamp-layer, .spinner");
  const clips = (s) => s.overflowX !== "visible" || s.overflowY !== "visible";
  const clipOf = (el) => {
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
      if (getComputedStyle(p).position === "fixed" && !clips(getComputedStyle(p))) return null;
      if (clips(getComputedStyle(p))) return p;
    }
    return null;
  };
  const all = [...document.body.querySelectorAll("*")].filter(
    (el) => !(el.closest("svg") && el.tagName !== "svg") && el.id !== "__layout_bare",
  );
  const reported = new Set();
  const report = (el, text) => {
    for (let p = el.parentElement; p; p = p.parentElement) if (reported.has(p)) return;
    reported.add(el);
    faults.push(`${name(el)}: ${text}`);
  };

  // 1. Boxes past the viewport or pushed out sideways.
  if (document.documentElement.scrollWidth > vw + SLACK) faults.push(`the page scrolls sideways by ${document.documentElement.scrollWidth - vw}px`);
  for (const el of all) {
    if (!shown(el) || moving(el)) continue;
    const s = getComputedStyle(el);
    if (clips(s) && el.scrollWidth > el.clientWidth + SLACK && !(s.textOverflow === "ellipsis" && el.children.length === 0)) {
      report(el, `holds ${el.scrollWidth}px in ${el.clientWidth}px (cut or scrolled sideways)`);
    }
    // Text that spills out of a box that does not clip (a text rule inherited from elsewhere,
    // nowrap in a dialog opened from a table cell) runs over whatever stands beside it.
    if (!clips(s) && !s.display.startsWith("inline") && el.scrollWidth > el.clientWidth + SLACK &&
        [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== "")) {
      report(el, `its text runs ${el.scrollWidth - el.clientWidth}px past its ${el.clientWidth}px box`);
    }
    const r = el.getBoundingClientRect();
    const box = `box ${Math.round(r.left)},${Math.round(r.top)}–${Math.round(r.right)},${Math.round(r.bottom)}`;
    const clip = clipOf(el);
    if (!clip && s.position !== "fixed") {
      if (r.left < -SLACK || r.top < -SLACK || r.right > vw + SLACK || r.bottom > vh + SLACK) {
        report(el, `${box} passes the ${vw}x${vh} viewport`);
      }
    } else if (clip && s.position !== "fixed") {
      // A container that clips without scrolling hides what passes its edge for good.
      const cs = getComputedStyle(clip);
      const c = clip.getBoundingClientRect();
      const cutX = !/auto|scroll/.test(cs.overflowX) && (r.left < c.left - SLACK || r.right > c.right + SLACK);
      const cutY = !/auto|scroll/.test(cs.overflowY) && (r.top < c.top - SLACK || r.bottom > c.bottom + SLACK);
      if ((cutX || cutY) && r.width > 0 && r.height > 0 && !(r.right <= c.left || r.left >= c.right || r.bottom <= c.top || r.top >= c.bottom && !cutX)) {
        report(el, `${box} cut by ${name(clip)} (${Math.round(c.left)},${Math.round(c.top)}–${Math.round(c.right)},${Math.round(c.bottom)}), which does not scroll`);
      }
    }
  }

  // 2. Images and icons no larger than what holds them.
  for (const el of document.body.querySelectorAll("img, svg, [role='img']")) {
    if (el.parentElement?.closest("svg") || !shown(el) || moving(el)) continue;
    const r = el.getBoundingClientRect();
    let box = el.parentElement;
    while (box && getComputedStyle(box).display === "contents") box = box.parentElement;
    const p = box.getBoundingClientRect();
    if (r.width > p.width + SLACK || r.height > p.height + SLACK) {
      report(el, `${Math.round(r.width)}x${Math.round(r.height)} image in a ${Math.round(p.width)}x${Math.round(p.height)} container ${name(box)}`);
    }
    // A picture meant as an icon (a chart may be wide) never takes half the window.
    const iconLike = el.tagName === "IMG" || el.classList.contains("icon");
    if (iconLike && (r.width > vw / 2 || r.height > vh / 2)) report(el, `${Math.round(r.width)}x${Math.round(r.height)} image`);
  }

  // 3. Text cut with an ellipsis keeps a way to read it.
  for (const el of all) {
    if (!shown(el)) continue;
    const s = getComputedStyle(el);
    if (s.textOverflow !== "ellipsis" || s.overflowX === "visible" || el.scrollWidth <= el.clientWidth + SLACK) continue;
    const text = el.textContent.trim();
    const holder = el.closest("[title]");
    if (!holder || !holder.getAttribute("title").includes(text)) report(el, "text cut with an ellipsis and no title holding it");
  }

  // 3b. No missing glyph: each symbol outside ASCII drawn in its element's font differs from
  // the box a font draws for a character it lacks.
  const canvas = document.createElement("canvas");
  canvas.width = 48;
  canvas.height = 48;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const draw = (font, ch) => {
    ctx.clearRect(0, 0, 48, 48);
    ctx.font = font;
    ctx.fillText(ch, 4, 36);
    return ctx.getImageData(0, 0, 48, 48).data.join(",");
  };
  const missing = new Map();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const el = t.parentElement;
    if (!el || !shown(el) || !/[^\x00-\x7f\u00a0-\u00ff\u2000-\u206f]/.test(t.data)) continue;
    const s = getComputedStyle(el);
    const font = `${s.fontStyle} ${s.fontWeight} 32px ${s.fontFamily}`;
    const notdef = draw(font, "\u{10FFFD}");
    for (const ch of new Set([...t.data].filter((c) => /[^\x00-\x7f\u00a0-\u00ff\u2000-\u206f]/.test(c)))) {
      const key = `${font}|${ch}`;
      if (!missing.has(key)) missing.set(key, draw(font, ch) === notdef);
      if (missing.get(key)) report(el, `"${ch}" (U+${ch.codePointAt(0).toString(16).toUpperCase()}) has no glyph in the page's fonts`);
    }
  }

  // 4. Controls in the app's styles: compared with the same control in a page without styles.
  let bare = document.getElementById("__layout_bare");
  if (!bare) {
    bare = document.createElement("iframe");
    bare.id = "__layout_bare";
    bare.style.cssText = "position:absolute;left:-10000px;top:0;width:400px;height:200px;border:0";
    document.body.appendChild(bare);
  }
  const doc = bare.contentDocument;
  const uaStyle = (el) => {
    const twin = doc.createElement(el.tagName);
    if (el.tagName === "INPUT") twin.type = el.type;
    doc.body.appendChild(twin);
    const s = getComputedStyle(twin);
    const out = { bg: s.backgroundColor, border: `${s.borderTopStyle} ${s.borderTopWidth} ${s.borderTopColor}`, radius: s.borderTopLeftRadius, accent: s.accentColor, appearance: s.appearance };
    twin.remove();
    return out;
  };
  for (const el of document.body.querySelectorAll("button, input, select, textarea")) {
    if (!shown(el) || el.type === "hidden" || el.type === "file") continue;
    const s = getComputedStyle(el);
    const ua = uaStyle(el);
    if (el.type === "checkbox" || el.type === "radio" || el.type === "range") {
      if (s.appearance === ua.appearance && s.accentColor === ua.accent) report(el, "a browser-default control (no accent colour, no own look)");
      continue;
    }
    const own = { bg: s.backgroundColor, border: `${s.borderTopStyle} ${s.borderTopWidth} ${s.borderTopColor}`, radius: s.borderTopLeftRadius };
    if (own.bg === ua.bg && own.border === ua.border && own.radius === ua.radius) report(el, `browser-default ${el.tagName.toLowerCase()} (${own.bg}, ${own.border})`);
  }

  // 5. Nothing crosses an open dialog: every point of its box hits the dialog.
  for (const dialog of document.querySelectorAll("[role='dialog'], [role='alertdialog']")) {
    if (!shown(dialog)) continue;
    const r = dialog.getBoundingClientRect();
    const hits = [];
    for (let i = 0; i <= 8; i++) {
      for (let j = 0; j <= 8; j++) {
        // 16px in from the edges: clear of the rounded corners.
        const x = Math.min(vw - 1, Math.max(0, r.left + 16 + ((r.width - 32) * i) / 8));
        const y = Math.min(vh - 1, Math.max(0, r.top + 16 + ((r.height - 32) * j) / 8));
        const hit = document.elementFromPoint(x, y);
        if (hit && !dialog.contains(hit)) hits.push(`${name(hit)} at ${Math.round(x)},${Math.round(y)}`);
      }
    }
    if (hits.length > 0) report(dialog, `crossed by ${[...new Set(hits)].slice(0, 3).join("; ")}`);
    if (r.bottom > vh + SLACK || r.right > vw + SLACK || r.top < -SLACK || r.left < -SLACK) report(dialog, "the dialog passes the window");
  }
  // 6. No box's edge lies under a scroll area's vertical scrollbar. The window's engine draws
  // its scrollbars over the content, a thin bar that widens to the full 13 px under the
  // pointer, and browser tests run with scrollbars hidden: neither picture shows where the
  // bar goes, so the strip is reckoned here. Rows and backgrounds may run under it, as in any
  // list; a border ending there reads as a box cut by the scroll area's edge.
  const BAR = 13;
  const visibleRightBorder = (s) =>
    s.borderRightStyle !== "none" && s.borderRightStyle !== "hidden" && parseFloat(s.borderRightWidth) > 0 && !/rgba\(.*,\s*0\)$|transparent/.test(s.borderRightColor);
  for (const scroller of all) {
    if (!shown(scroller)) continue;
    const ss = getComputedStyle(scroller);
    if (!/auto|scroll/.test(ss.overflowY) || scroller.scrollHeight <= scroller.clientHeight + SLACK) continue;
    const sr = scroller.getBoundingClientRect();
    const left = parseFloat(ss.borderLeftWidth) || 0;
    const right = parseFloat(ss.borderRightWidth) || 0;
    // A scrollbar that takes room of its own keeps the content out of its way.
    if (sr.width - left - right - scroller.clientWidth > SLACK) continue;
    const edge = sr.right - right;
    for (const el of scroller.querySelectorAll("*")) {
      if (!shown(el) || moving(el)) continue;
      const s = getComputedStyle(el);
      if (s.position === "fixed" || !visibleRightBorder(s)) continue;
      const r = el.getBoundingClientRect();
      if (r.right <= edge - BAR + SLACK || r.left >= edge) continue;
      report(el, `its right edge at ${Math.round(r.right)} lies under the scrollbar of ${name(scroller)} (${Math.round(edge - BAR)}–${Math.round(edge)})`);
    }
  }
  // 7. A status dot sits on its label's line, before it: a dot drawn above its word reads
  // as a separate mark.
  for (const dot of document.querySelectorAll(".account-dot, .status-dot, .scan-dot")) {
    if (!shown(dot)) continue;
    let label = dot.nextElementSibling;
    while (label && !shown(label)) label = label.nextElementSibling;
    if (!label || !label.textContent.trim()) continue;
    const d = dot.getBoundingClientRect();
    const w = label.getBoundingClientRect();
    const middle = d.top + d.height / 2;
    if (middle < w.top - SLACK || middle > w.bottom + SLACK || d.right > w.left + SLACK) {
      report(dot, `the status dot is not on the line of ${name(label)} (dot ${Math.round(d.left)},${Math.round(d.top)}, label ${Math.round(w.left)},${Math.round(w.top)})`);
    }
  }
  // 8. Text keeps off the border of the box it sits in: a card or panel with a border and no
  // inner room of its own draws its text (a heading, a line) against that border.
  const visibleLeftBorder = (s) =>
    s.borderLeftStyle !== "none" && s.borderLeftStyle !== "hidden" && parseFloat(s.borderLeftWidth) > 0 && !/rgba\(.*,\s*0\)$|transparent/.test(s.borderLeftColor);
  const range = document.createRange();
  for (const box of all) {
    if (!shown(box) || moving(box) || /^(BUTTON|INPUT|SELECT|TEXTAREA)$/.test(box.tagName)) continue;
    const s = getComputedStyle(box);
    if (s.display.startsWith("inline") || !visibleLeftBorder(s) || parseFloat(s.paddingLeft) >= 2) continue;
    const b = box.getBoundingClientRect();
    const inner = b.left + parseFloat(s.borderLeftWidth);
    const texts = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let t = texts.nextNode(); t; t = texts.nextNode()) {
      if (!t.data.trim() || !t.parentElement || !shown(t.parentElement) || t.parentElement.closest("button, input, select, textarea")) continue;
      range.selectNodeContents(t);
      const r = range.getBoundingClientRect();
      if (r.width > 0 && r.left >= b.left - SLACK && r.left < inner + 2 && r.top >= b.top && r.bottom <= b.bottom) {
        report(box, `its text "${t.data.trim().slice(0, 30)}" starts against its left border (${Math.round(r.left)}, border at ${Math.round(b.left)})`);
        break;
      }
    }
  }
  // 9. A control in a dialog keeps off the dialog's side edges (a bar across it may span it).
  for (const dialog of document.querySelectorAll("[role='dialog'], [role='alertdialog']")) {
    if (!shown(dialog)) continue;
    const d = dialog.getBoundingClientRect();
    for (const el of dialog.querySelectorAll("button, input, select, textarea, [role='tab']")) {
      if (!shown(el) || el.type === "hidden" || el.type === "file") continue;
      const r = el.getBoundingClientRect();
      if (r.width >= d.width - 8) continue;
      if (r.left - d.left < 4 || d.right - r.right < 4) report(el, `sits on the edge of its dialog (${Math.round(r.left)}–${Math.round(r.right)} in ${Math.round(d.left)}–${Math.round(d.right)})`);
    }
  }
  // 11. Boxes stacked one under another keep a gap: a framed box whose top edge lies on the
  // bottom edge of the framed box above it reads as one box drawn over the other.
  const framed = (s) =>
    parseFloat(s.borderTopLeftRadius) > 0 && ["Top", "Bottom", "Left", "Right"].every((side) => s[`border${side}Style`] !== "none" && parseFloat(s[`border${side}Width`]) > 0);
  for (const el of all) {
    if (!shown(el) || moving(el)) continue;
    const kids = [...el.children].filter((c) => shown(c) && framed(getComputedStyle(c)) && getComputedStyle(c).position !== "absolute" && getComputedStyle(c).position !== "fixed");
    for (let i = 1; i < kids.length; i++) {
      const a = kids[i - 1].getBoundingClientRect();
      const b = kids[i].getBoundingClientRect();
      const gap = b.top - a.bottom;
      if (gap > -SLACK && gap < 2 && b.left < a.right && b.right > a.left) report(kids[i], `touches the framed box above it (${name(kids[i - 1])})`);
    }
  }
  // 10. A search field with a clear button of its own does not also show the engine's built-in
  // one: two crosses side by side. The built-in one shows while the field holds text, unless a
  // style rule sets its appearance to none.
  const hidesCancel = (input) =>
    [...document.styleSheets].some((sheet) => {
      let rules;
      try {
        rules = [...sheet.cssRules];
      } catch {
        return false;
      }
      return rules.some(
        (rule) =>
          rule.selectorText?.includes("::-webkit-search-cancel-button") &&
          /none/.test(rule.style.getPropertyValue("appearance") || rule.style.getPropertyValue("-webkit-appearance")) &&
          rule.selectorText.split(/,(?![^(]*\))/).some((sel) => {
            const base = sel.replace(/::-webkit-search-cancel-button/g, "").trim();
            try {
              return input.matches(base || "*");
            } catch {
              return false;
            }
          }),
      );
    });
  for (const input of document.querySelectorAll("input[type='search']")) {
    if (!shown(input) || !input.value) continue;
    const own = [...(input.parentElement?.children ?? [])].find((c) => c !== input && c.getAttribute("aria-label") === "Clear search" && shown(c));
    if (own && !hidesCancel(input)) report(input, "shows the engine's clear button beside its own \"Clear search\" button");
  }
  return faults;
}
