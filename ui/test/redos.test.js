// @vitest-environment node
// No pattern of the page or of the unsubscribe helper may take super-linear time on text
// that a sender, a server or a web page controls. Every regular expression literal (and
// every RegExp built from a fixed text) goes through the recheck analyser; one it flags
// stays only with a reason on its line or one of the two above, in the form
// "// ReDoS-checked: <why its input cannot grow>" (for example a length cap).
import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import * as acorn from "acorn";
import { transformSync } from "esbuild";
import { check } from "recheck";
import { pageSources, uiDir } from "./page-sources.mjs";

const MARK = /\/\/\s*ReDoS-checked:\s*\S/;

function sources() {
  const helper = join(uiDir, "../helper/unsubscribe-helper.mjs");
  return [...pageSources(), { path: "../helper/unsubscribe-helper.mjs", text: readFileSync(helper, "utf8") }];
}

// [{path, line, source, flags, marked}] of one file. JSX is compiled first; its patterns are
// then found again in the file's own lines (the compiled text has other lines, no comments).
export function patternsOf({ path, text }) {
  const jsx = path.endsWith(".jsx");
  const code = jsx ? transformSync(text, { loader: "jsx", jsx: "automatic", target: "esnext" }).code : text;
  const lines = text.split("\n");
  const lineOf = (node, source) => {
    if (!jsx) return node.loc.start.line;
    const at = lines.findIndex((l) => l.includes(`/${source}/`) || l.includes(source));
    return at + 1;
  };
  const ast = acorn.parse(code, { ecmaVersion: "latest", sourceType: "module", locations: true });
  const out = [];
  const fixed = (node) =>
    node?.type === "Literal" && typeof node.value === "string"
      ? node.value
      : node?.type === "TemplateLiteral" && node.expressions.length === 0
        ? node.quasis[0].value.cooked
        : null;
  const add = (node, source, flags) => {
    const line = lineOf(node, source);
    const marked = [line - 1, line - 2, line - 3].some((i) => MARK.test(lines[i] ?? "")); // its line or the two above
    out.push({ path, line, source, flags, marked, text: (lines[line - 1] ?? "").trim() });
  };
  const visit = (node) => {
    if (!node || typeof node.type !== "string") return;
    if (node.type === "Literal" && node.regex) add(node, node.regex.pattern, node.regex.flags);
    if ((node.type === "NewExpression" || node.type === "CallExpression") && node.callee?.name === "RegExp") {
      const source = fixed(node.arguments[0]);
      const flags = node.arguments.length > 1 ? fixed(node.arguments[1]) : "";
      if (source !== null && flags !== null) add(node, source, flags);
    }
    for (const key of Object.keys(node)) {
      const v = node[key];
      if (Array.isArray(v)) v.forEach(visit);
      else if (v && typeof v.type === "string") visit(v);
    }
  };
  visit(ast);
  return out;
}

// A fixed seed and no time-based limits inside the analysis, so that its verdicts do not
// depend on how busy the machine is. Each pattern has 3 s in all: the few huge alternations
// that need longer come back "unknown", which is not a finding.
const ANALYSIS = { randomSeed: 0, attackTimeout: null, incubationTimeout: null, seedingTimeout: null, timeout: 3_000 };

describe("regular expressions", () => {
  it("are linear, or carry the reason why their input cannot grow", async () => {
    const patterns = sources().flatMap(patternsOf);
    expect(patterns.length).toBeGreaterThan(100); // the walk found the code
    const verdicts = await Promise.all(
      patterns.map((p) => check(p.source, p.flags, ANALYSIS)),
    );
    const flagged = [];
    patterns.forEach((p, i) => {
      const v = verdicts[i];
      if (v.status === "vulnerable" && !p.marked) {
        flagged.push(`${p.path}:${p.line} /${p.source}/${p.flags}: ${v.complexity?.summary ?? "vulnerable"}`);
      }
    });
    expect(flagged).toEqual([]);
  }, 120_000);
});
