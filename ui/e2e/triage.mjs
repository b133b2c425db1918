// Browser tests of the live pipeline: a "mail:new" from the fake bridge is judged through
// the fake model server (each provider) and the block-list resolver, under the app's own
// content security policy.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { shotChecked } from "./layout.mjs";

const here = dirname(fileURLToPath(import.meta.url));

// The native fake model server, or null when the native build is missing.
export async function startFakeModelServer() {
  const bin = process.env.TOVRAND_FAKE_MODEL_SERVER ?? resolve(here, "../../build/fake_model_server");
  if (!existsSync(bin)) return null;
  const child = spawn(bin, [], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error("fake model server did not start")), 10_000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /PORT=(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(Number(m[1]));
      }
    });
    child.on("exit", (code) => fail(new Error(`fake model server exited with ${code}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const control = (what, body) =>
    fetch(`${base}/__control/${what}`, { method: "POST", body: JSON.stringify(body ?? {}) }).then((r) => r.json());
  return {
    base,
    reset: () => control("reset"),
    configure: (settings) => control("config", settings),
    requests: () => fetch(`${base}/__control/requests`).then((r) => r.json()),
    stop() {
      child.stdin.end();
      child.kill();
    },
  };
}

const PROVIDERS = [
  ["anthropic", { provider: "anthropic", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3" }, "/v1/messages"],
  ["openai", { provider: "openai", model: "gpt-4o", ollamaModel: "qwen3" }, "/v1/chat/completions"],
  ["ollama", { provider: "ollama", model: "", ollamaModel: "qwen3" }, "/api/generate"],
];

const newMail = (n) => ({
  accountId: "acc-1",
  seq: n,
  uid: 100 + n,
  uidValidity: 7,
  internalDateMs: Date.now(),
  from: "Dana Reyes <dana@growthly.example>",
  subject: `Quick idea for your team ${n}`,
  to: "maria.lindqvist@gmail.com",
  body: "Hi Maria, I help design studios book more clients. Worth a 15 minute call next week?",
  messageId: `<cold-${n}@growthly.example>`,
  threadId: `t${n}`,
  unsubscribeLinks: [],
  listId: null,
  autoSubmitted: false,
  bulk: false,
  inboundAuthenticated: true,
});

export function triageTests({ openApp, assert, artifacts, fakeModel }) {
  if (!fakeModel) {
    console.warn("fake model server not built: the pipeline's browser tests are skipped");
    return [];
  }
  return PROVIDERS.map(([name, config, path], i) => [
    `pipeline: new mail is classified through ${name} and acted on for a live account`,
    async () => {
      await fakeModel.reset();
      await fakeModel.configure({ replyText: '{"category":"cold_email","confidence":92,"reasoning":"asks for a call"}' });
      const { page, errors } = await openApp(
        { "tovrand:onboardingComplete": "true", "tovrand:modelConfig": JSON.stringify(config) },
        { modelKey: name === "ollama" ? "" : "sk-e2e-key" },
      );
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "frontend_ready"));
      const payload = newMail(i + 1);
      await page.evaluate((p) => window.__tovrandEvent("mail:new", JSON.stringify(p)), payload);
      await page.waitForFunction(
        (id) => JSON.parse(localStorage.getItem("tovrand:activity") || "[]").some((it) => it.messageId === id),
        payload.messageId,
      );
      const item = await page.evaluate(
        (id) => JSON.parse(localStorage.getItem("tovrand:activity")).find((it) => it.messageId === id),
        payload.messageId,
      );
      assert(item.category === "cold_email" && item.confidence === 92, `classified: ${JSON.stringify(item)}`);
      assert(item.matchedRuleId === "cold", `rule: ${item.matchedRuleId}`);
      const actions = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => c.args));
      assert(actions.length >= 1 && actions[0].action === "archive" && actions[0].uid === payload.uid, `dispatched: ${JSON.stringify(actions)}`);
      // This build has no mail-action command yet: the refusal is the item's error, not a silent success.
      assert(item.action === "error" && item.error.includes("apply_mail_action"), `outcome: ${item.action} ${item.error}`);
      const requests = await fakeModel.requests();
      const model = requests.filter((r) => r.path === path && r.method === "POST");
      assert(model.length === 1, `${name} requests: ${requests.map((r) => `${r.method} ${r.path}`).join(", ")}`);
      assert(requests.some((r) => r.path === "/dns-query"), "the block list was not asked");
      assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
      if (i === 0) await shotChecked(page, join(artifacts, "pipeline-new-mail.png"));
      await page.close();
    },
  ]);
}
