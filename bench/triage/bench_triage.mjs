// Pushes "mail:new" events through the live pipeline (the page's own pipeline.js, queue and
// decision engine) against the fake model server at a fixed model latency, first without
// custom rules and then with 16 rules that only the model can judge. Prints messages per
// minute and the peak of model calls in flight against the two bounds that cap them: the
// page-wide gate of 4 calls and the 3 queue handlers.
//   node bench/triage/bench_triage.mjs [events=1000] [latencyMs=500]
// Needs the native build's fake model server (build/fake_model_server).
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { installMemoryStorage } from "../common/page-globals.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const ui = resolve(here, "../../ui");
const EVENTS = Number(process.argv[2] ?? 1000);
const LATENCY_MS = Number(process.argv[3] ?? 500);

// The page's globals outside a browser: storage in memory, no desktop shell.
const memory = installMemoryStorage();

const { registerService } = await import(`${ui}/app/plugins.js`);
const { setNativeBridge } = await import(`${ui}/app/native.js`);
const feedModule = await import(`${ui}/mailbox/activity-feed.js`);
const dispatch = await import(`${ui}/mailbox/dispatch.js`);
const { createBoundedQueue, createPipelineCore } = await import(`${ui}/triage/pipeline.js`);
const { gateSnapshot, resetModelCallState } = await import(`${ui}/triage/model-calls.js`);
const { classificationLimiter } = await import(`${ui}/triage/budget.js`);
const { makeDefaultRules } = await import(`${ui}/triage/vocabulary.js`);

registerService("mailbox", { ...feedModule, ...dispatch });
setNativeBridge({
  invoke: async (cmd) => {
    if (cmd === "record_briefing_record" || cmd === "log_debug") return null;
    throw `command ${cmd} not found`;
  },
  listen: async () => () => {},
});

const bin = process.env.TOVRAND_FAKE_MODEL_SERVER ?? resolve(here, "../../build/fake_model_server");
if (!existsSync(bin)) {
  console.error(`${bin} is missing: build the native side first`);
  process.exit(2);
}
const child = spawn(bin, [], { stdio: ["pipe", "pipe", "inherit"] });
const port = await new Promise((ok) => {
  let out = "";
  child.stdout.on("data", (c) => {
    out += c;
    const m = /PORT=(\d+)/.exec(out);
    if (m) ok(Number(m[1]));
  });
});
const base = `http://127.0.0.1:${port}`;
globalThis.__TOVRAND_LAUNCH__ = { anthropicApiBase: base, openaiApiBase: base, ollamaBase: base };
await fetch(`${base}/__control/config`, {
  method: "POST",
  body: JSON.stringify({ latencyMs: LATENCY_MS, replyText: '{"category":"personal","confidence":80,"reasoning":"a note from a colleague"}' }),
});

const account = { id: "acc-1", provider: "gmail", email: "me@home.test", enabled: true, mode: "live" };
const customRules = Array.from({ length: 16 }, (_, i) => ({
  id: `rule_${i + 1}`,
  description: `Mail that sounds like topic number ${i + 1} of the quarterly planning`,
  action: "archive",
  enabled: true,
}));

async function run(label, rules) {
  resetModelCallState();
  classificationLimiter.reset();
  memory.clear();
  const feed = feedModule.createActivityFeed(globalThis.localStorage);
  const inputs = {
    modelConfig: { provider: "anthropic", apiKey: "sk-bench", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3", classificationBudgetPerHour: 100_000 },
    rules: makeDefaultRules(),
    customRules: rules,
    allowlist: [],
    blockedSenders: [],
    syncedContacts: [],
    accounts: [account],
    spamhausEnabled: false,
    postUnsubscribeAction: "archive",
  };
  const core = createPipelineCore({ inputs: () => inputs, feed, storage: globalThis.localStorage });
  let done = 0;
  let peak = 0;
  const sampler = setInterval(() => (peak = Math.max(peak, gateSnapshot().active)), 5);
  const finished = new Promise((ok) => {
    const queue = createBoundedQueue(
      async (p) => {
        await core.handle(p);
        if (++done === EVENTS) ok();
      },
      { onError: (e) => console.error("handler failed:", e) },
    );
    for (let i = 0; i < EVENTS; i++) {
      queue.push({
        accountId: account.id,
        seq: i,
        uid: 1_000 + i,
        uidValidity: 1,
        from: `Colleague ${i} <person${i}@partner.test>`,
        subject: `Notes from meeting ${i}`,
        to: account.email,
        body: "Here are the notes from today. Let me know what you think.",
        messageId: `<bench-${i}@partner.test>`,
        unsubscribeLinks: [],
        inboundAuthenticated: true,
      });
    }
  });
  const start = performance.now();
  await finished;
  const minutes = (performance.now() - start) / 60_000;
  clearInterval(sampler);
  const callsPerMessage = rules.length === 0 ? 1 : 1 + Math.ceil(rules.length / 8);
  const gateBound = (4 * 60_000) / LATENCY_MS / callsPerMessage;
  const rate = EVENTS / minutes;
  console.log(
    `${label}: ${EVENTS} messages, ${rate.toFixed(0)} messages/min, peak ${peak} calls in flight; ` +
      `bounds: gate ${gateBound.toFixed(0)}/min (4 calls per ${LATENCY_MS} ms, ${callsPerMessage} call(s) a message), ` +
      `handlers ${handlerBoundFor(rules).toFixed(0)}/min; ratio to the lower bound ${(rate / Math.min(gateBound, handlerBoundFor(rules))).toFixed(2)}`,
  );
}

// Three handlers; a message takes one latency for the built-in call, plus one for its custom
// batches, which run side by side.
function handlerBoundFor(rules) {
  const sequentialCalls = rules.length === 0 ? 1 : 2;
  return (3 * 60_000) / (LATENCY_MS * sequentialCalls);
}

try {
  await run("without custom rules", []);
  await run("with 16 custom rules for the model", customRules);
} finally {
  child.stdin.end();
  child.kill();
}
