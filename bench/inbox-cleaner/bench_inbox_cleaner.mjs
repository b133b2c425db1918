// The Inbox Cleaner's stored last scan and its preview search, on 1,500 scanned messages
// whose bodies are the shared corpus's messages (cycled): how long the gzip envelope takes
// and how large it is against the plain JSON text the quota would otherwise hold, and how
// long one search pass over every record takes against the 100 ms a keystroke may cost.
// Usage: node bench/inbox-cleaner/bench_inbox_cleaner.mjs [corpus dir] [count]
import { performance } from "node:perf_hooks";
import { buildSavedScan, buildScanRecord, decodeStoredScan, encodeStoredScan } from "../../ui/mailbox/scan-records.js";
import { matchedSearchText, nonMatchingSearchText } from "../../ui/mailbox/cleaner-plan.js";
import { corpusArgs } from "./corpus.mjs";

const { count, texts } = corpusArgs();
const header = (raw, name) => new RegExp(`^${name}:\\s*(.*)$`, "im").exec(raw)?.[1]?.trim() ?? "";

const rule = { id: "newsletter", label: "Newsletter", category: "newsletter", threshold: 70, action: "archive" };
const records = Array.from({ length: count }, (_, i) => {
  const raw = texts[i % texts.length];
  const message = {
    accountId: "acc-1", seq: i, uid: i, messageId: `<m${i}@bench>`, isRead: i % 3 === 0,
    from: header(raw, "From") || `sender${i}@bench.example`, to: header(raw, "To"), subject: header(raw, "Subject"),
    body: raw.slice(0, 500_000), unsubscribeLinks: i % 2 ? [`https://bench.example/u/${i}`] : [], listId: i % 5 ? null : `<list${i % 40}.bench>`,
  };
  const decision = {
    route: "evaluated",
    classification: { category: i % 2 ? "newsletter" : "personal", confidence: 88, status: "ok", reasoning: "bench" },
    resolution: i % 2 ? { activeRule: rule, matchedRuleId: "newsletter", ruleAction: "archive", markAsRead: false } : null,
    trace: { steps: [{ label: "Classification", result: "pass", detail: "newsletter 88" }] },
  };
  return buildScanRecord({ message, decision, classificationStatus: "allowed", accountEmails: new Set(), unsubscribeProtection: [], unsubscribedSenders: new Set(), markAsReadNoMatterWhat: false, accountAutoUnsubscribeEnabled: true }).scannedMessage;
});
const snapshot = buildSavedScan(records, 90, new Date().toISOString());
const rawText = JSON.stringify({ encoding: "raw", payload: JSON.stringify(snapshot) });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const encodeMs = [];
let envelope = "";
for (let run = 0; run < 5; run += 1) {
  const t = performance.now();
  envelope = await encodeStoredScan(snapshot);
  encodeMs.push(performance.now() - t);
}
const t0 = performance.now();
const back = await decodeStoredScan(envelope);
const decodeMs = performance.now() - t0;
if (back.scannedMessages.length !== count) throw new Error("the envelope did not read back");

const searchMs = [];
const textOf = (r) => (r.classificationStatus === "actionable" ? matchedSearchText(r) : nonMatchingSearchText(r, ""));
const tFirst = performance.now();
for (const r of records) textOf(r);
const firstMs = performance.now() - tFirst;
for (let run = 0; run < 5; run += 1) {
  const t = performance.now();
  const q = `deals${run}`;
  let hits = 0;
  for (const r of records) if (textOf(r).includes(q)) hits += 1;
  searchMs.push(performance.now() - t);
  if (hits < 0) throw new Error("unreachable");
}
const mb = (n) => (n / 1_048_576).toFixed(2);
console.log(`messages ${count} from ${texts.length} corpus files`);
console.log(`envelope: gzip ${mb(envelope.length)} MB in ${median(encodeMs).toFixed(0)} ms (read back ${decodeMs.toFixed(0)} ms); raw JSON ${mb(rawText.length)} MB; ratio ${(envelope.length / rawText.length).toFixed(2)}`);
console.log(`search: texts built once in ${firstMs.toFixed(0)} ms; one keystroke pass over every record ${median(searchMs).toFixed(1)} ms (limit 100 ms); ratio ${(median(searchMs) / 100).toFixed(2)}`);
