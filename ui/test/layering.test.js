// Imports run one way: the frame (app/) imports no area, except areas.js loading each
// area's register module; an area imports only the frame, the message helpers (mail/) and
// itself. One area reaches another only through a service registered with the frame.
// A sub-area is a folder that only its parent area uses: the parent imports it, and it
// imports nothing of the parent, nor of any other area.
import { describe, expect, it } from "vitest";
import { dirname, join, normalize } from "node:path";
import { pageSources } from "./page-sources.mjs";

const IMPORT = /(?:^|[\s;])(?:import|export)\s(?:[^"';]*?\sfrom\s)?["']([^"']+)["']|\bimport\(\s*["']([^"']+)["']\s*\)/g;

// The rule model and the rule editors (rules/) serve the triage area alone.
const PARENT_OF_SUB_AREA = { rules: "triage" };

export function folderOf(path) {
  return path.split("/")[0];
}

// [{from, to}] for every relative import that crosses the allowed directions.
export function layeringViolations(sources) {
  const out = [];
  for (const { path, text } of sources) {
    const own = folderOf(path);
    for (const m of text.matchAll(IMPORT)) {
      const spec = m[1] ?? m[2];
      if (!spec.startsWith(".")) continue; // packages
      const target = normalize(join(dirname(path), spec)).split("\\").join("/");
      const folder = folderOf(target);
      let allowed;
      if (own === "app") allowed = folder === "app" || (path === "app/areas.js" && target.endsWith("/register.js"));
      else allowed = folder === own || folder === "app" || folder === "mail" || PARENT_OF_SUB_AREA[folder] === own;
      if (!allowed) out.push({ from: path, to: target });
    }
  }
  return out;
}

describe("page layering", () => {
  it("the page's own modules import only in the allowed directions", () => {
    const sources = pageSources();
    expect(sources.some((s) => s.path.startsWith("accounts/"))).toBe(true);
    expect(layeringViolations(sources)).toEqual([]);
  });

  it.each([
    ["an area importing another area", "accounts/x.js", 'import { y } from "../triage/y.js";', [{ from: "accounts/x.js", to: "triage/y.js" }]],
    ["a re-export from another area", "accounts/x.js", 'export { y } from "../triage/y.js";', [{ from: "accounts/x.js", to: "triage/y.js" }]],
    ["a dynamic import of another area", "triage/x.js", 'const m = await import("../accounts/m.js");', [{ from: "triage/x.js", to: "accounts/m.js" }]],
    ["the frame importing an area", "app/App.jsx", 'import "../accounts/AccountsPage.jsx";', [{ from: "app/App.jsx", to: "accounts/AccountsPage.jsx" }]],
    ["areas.js loading a register module", "app/areas.js", 'import "../triage/register.js";', []],
    ["an area using the frame and the message helpers", "triage/x.js", 'import { a } from "../app/a.js";\nimport { b } from "../mail/b.js";\nimport c from "./c.css";', []],
    ["packages", "triage/x.js", 'import { useState } from "react";', []],
    ["an area using its sub-area", "triage/x.js", 'import { p } from "../rules/packs.js";\nimport { q } from "../rules/explain/q.js";', []],
    ["a sub-area using the frame, the message helpers and itself", "rules/explain/x.js", 'import { a } from "../../app/a.js";\nimport { b } from "../../mail/b.js";\nimport { c } from "../c.js";', []],
    ["a sub-area importing its parent", "rules/explain/x.js", 'import { v } from "../../triage/vocabulary.js";', [{ from: "rules/explain/x.js", to: "triage/vocabulary.js" }]],
    ["a sub-area importing another area", "rules/x.js", 'import { y } from "../accounts/y.js";', [{ from: "rules/x.js", to: "accounts/y.js" }]],
    ["another area importing a sub-area", "mailbox/x.js", 'import { p } from "../rules/packs.js";', [{ from: "mailbox/x.js", to: "rules/packs.js" }]],
  ])("%s", (_name, path, text, expected) => {
    expect(layeringViolations([{ path, text }])).toEqual(expected);
  });
});
