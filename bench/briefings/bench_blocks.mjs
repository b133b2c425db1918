// Times the briefing block converter and the plain-text link scanner on the shared corpus
// and on hostile inputs at their caps. Run: node bench/briefings/bench_blocks.mjs
// Both must stay linear: one message must never freeze the page.
import { readFileSync } from "node:fs";
import { corpusDir, emlFiles } from "../common/corpus.mjs";
import { htmlToBlocks } from "../../ui/briefings/blocks.js";
import { linkifyText } from "../../ui/briefings/links.js";
import { decodeHtmlEntities } from "../../ui/mail/body-text.js";

const LIMIT_MS = 100;
const corpus = corpusDir();

function time(fn, repeat = 5) {
  let best = Infinity;
  for (let i = 0; i < repeat; i++) {
    const start = performance.now();
    fn();
    best = Math.min(best, performance.now() - start);
  }
  return best;
}

const row = (name, ms) =>
  console.log(`${name.padEnd(48)} ${ms.toFixed(1).padStart(8)} ms   limit ${LIMIT_MS} ms   ratio ${(ms / LIMIT_MS).toFixed(2)}`);

{
  const messages = emlFiles(corpus).map((f) => readFileSync(f, "latin1"));
  row(`htmlToBlocks, corpus (${messages.length} messages)`, time(() => messages.forEach((m) => htmlToBlocks(m, decodeHtmlEntities))));
  row(`linkifyText, corpus (${messages.length} messages)`, time(() => messages.forEach((m) => linkifyText(m))));
}
const cap = 200_000;
const fill = (unit) => unit.repeat(Math.ceil(cap / unit.length)).slice(0, cap);
row('htmlToBlocks, 200,000 units of unclosed "<style>"', time(() => htmlToBlocks(fill("<style>"), decodeHtmlEntities)));
row('htmlToBlocks, 200,000 units of "<a href="', time(() => htmlToBlocks(fill("<a href="), decodeHtmlEntities)));
row('htmlToBlocks, 200,000 units of nested "<b>"', time(() => htmlToBlocks(fill("<b>"), decodeHtmlEntities)));
row('htmlToBlocks, "<style>" openings closed once at the end', time(() => htmlToBlocks(fill("<style>x").slice(0, cap - 8) + "</style>", decodeHtmlEntities)));
row("linkifyText, 20,000 address characters without @", time(() => linkifyText("a.".repeat(10_000))));
row("linkifyText, 20,000 letters then \"@\" and no domain", time(() => linkifyText(`${"a".repeat(20_000)}@`)));
row("linkifyText, 20,000 characters of trailing dots", time(() => linkifyText(`http://x${".".repeat(20_000)}`)));
