// The going-live replay of 1,000 learning-mode previews against the Inbox Cleaner's apply of
// the same 1,000 messages: both through the page's own code (the pipeline's replay, the
// Cleaner's runApply), the one mail-action dispatcher and the message record, each message a
// claim and one "apply_mail_action" that the fake native side answers after a fixed delay
// (the server's round trip). The replay judges each preview again first (its stored
// classification, no model call), so it does a little more work than the apply.
// Prints both times and the ratio; the goal is 1.5×.
//   node bench/replay/bench_replay.mjs [messages=1000] [latencyMs=20] [runs=3]
import { performance } from "node:perf_hooks";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { installMemoryStorage } from "../common/page-globals.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const ui = resolve(here, "../../ui");
const COUNT = Number(process.argv[2] ?? 1000);
const LATENCY_MS = Number(process.argv[3] ?? 20);
const RUNS = Number(process.argv[4] ?? 3);

// The page's globals outside a browser: storage in memory, no desktop shell.
const memory = installMemoryStorage();

const { registerService } = await import(`${ui}/app/plugins.js`);
const { setNativeBridge } = await import(`${ui}/app/native.js`);
const feedModule = await import(`${ui}/mailbox/activity-feed.js`);
const recordModule = await import(`${ui}/mailbox/message-record.js`);
const dispatch = await import(`${ui}/mailbox/dispatch.js`);
const { runApply, runMailWindows } = await import(`${ui}/mailbox/cleaner-plan.js`);
const { executePlannedActions } = await import(`${ui}/subscriptions/planned-actions.js`);
const { createPipelineCore } = await import(`${ui}/triage/pipeline.js`);
const { runWorkerPool } = await import(`${ui}/triage/decision.js`);
const { makeDefaultRules } = await import(`${ui}/triage/vocabulary.js`);

registerService("mailbox", { ...feedModule, ...dispatch, messageRecord: recordModule.currentMessageRecord, alreadyActedReason: recordModule.alreadyActedReason, runMailWindows });
registerService("unsubscribe", { executePlannedActions });
let sent = 0;
let inFlight = 0;
let peak = 0;
setNativeBridge({
  invoke: async (cmd) => {
    if (cmd !== "apply_mail_action") return null;
    sent += 1;
    inFlight += 1;
    peak = Math.max(peak, inFlight);
    await new Promise((r) => setTimeout(r, LATENCY_MS));
    inFlight -= 1;
    return null;
  },
  listen: async () => () => {},
});

const account = { id: "g1", provider: "gmail", email: "me@home.test", enabled: true, mode: "live" };
const hex = (i) => `18c2f0a1b2c3${i.toString(16).padStart(4, "0")}`;
const message = (i) => ({ accountId: "g1", seq: i, messageId: hex(i), threadId: hex(i), from: `Shop ${i % 50} <offers@shop${i % 50}.example>`, to: account.email, subject: `Sale ${i}` });
const blockedSenders = Array.from({ length: 50 }, (_, i) => ({ id: `b${i}`, domain: `shop${i}.example` }));

function fresh() {
  memory.clear();
  recordModule.resetMessageRecords();
  sent = 0;
  peak = 0;
  return feedModule.createActivityFeed(localStorage);
}

async function replay() {
  const feed = fresh();
  const state = { modelConfig: { provider: "anthropic", apiKey: "", model: "m" }, rules: makeDefaultRules(), customRules: [], allowlist: [], blockedSenders, syncedContacts: [], accounts: [account], unsubscribeProtection: [], spamhausEnabled: false };
  const core = createPipelineCore({ inputs: () => state, feed, storage: localStorage, now: () => Date.now() });
  const previews = Array.from({ length: COUNT }, (_, i) => ({
    ...message(i), id: `preview-${i}`, action: "trashed", category: "blocked", previewed: true, timestamp: new Date(),
    replay: { sender: "", cc: "", listId: "", unsubscribeLinks: [], autoSubmitted: false, bulk: false, inboundAuthenticated: true },
  }));
  feed.addActivityItems(previews);
  const t = performance.now();
  await core.replayLearningBacklog("g1");
  return { ms: performance.now() - t, sent, peak };
}

async function clean() {
  const feed = fresh();
  const record = feed.record;
  const work = Array.from({ length: COUNT }, (_, i) => ({ ...message(i), ruleAction: "trash", markAsRead: false, classificationStatus: "actionable" }));
  const send = dispatch.createMailActionDispatcher(() => [account], "inbox-cleaner");
  const t = performance.now();
  await runApply(work, {
    settings: {}, isCurrent: () => true, providerOf: () => "gmail", runPool: runWorkerPool, dispatch: send,
    claim: (r) => record.claim(r, "inbox-cleaner"), release: (r) => record.release(r, { by: "inbox-cleaner" }),
    record: (item) => feed.addActivityItems([item]),
  });
  return { ms: performance.now() - t, sent, peak };
}

const rows = [];
for (let run = 0; run < RUNS; run += 1) {
  // Alternating, so the load of the moment falls on both sides alike.
  const c = await clean();
  const r = await replay();
  if (c.sent !== COUNT || r.sent !== COUNT) throw new Error(`expected ${COUNT} actions each, the apply sent ${c.sent} and the replay ${r.sent}`);
  rows.push({ c, r });
  console.log(
    `run ${run + 1}: Cleaner apply ${c.ms.toFixed(0)} ms (peak ${c.peak} in flight), replay ${r.ms.toFixed(0)} ms (peak ${r.peak} in flight), ratio ${(r.ms / c.ms).toFixed(2)}x`,
  );
}
const ratios = rows.map(({ c, r }) => r.ms / c.ms);
console.log(`${COUNT} messages, ${LATENCY_MS} ms a call: ratio ${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}x (goal 1.5x)`);
