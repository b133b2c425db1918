// The Inbox Cleaner in Chromium on 1,500 messages: from the moment the fetch reply reaches
// the page to the drawn preview, against the floor the model gate sets (every model call's
// own time, four calls in flight), and one search keystroke's update after the 150 ms
// debounce against the 100 ms it may cost. The page is the built bundle with the browser
// tests' fake bridge and the native fake model server (no network).
// Usage: node bench/inbox-cleaner/bench_preview_chromium.mjs [corpus dir] [count]
// (needs ui/dist, or builds it, and build/fake_model_server and the command runner).
import { createServer } from "node:http";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startFakeModelServer } from "../../ui/e2e/triage.mjs";
import { loadNativeContract } from "../../ui/test/native-contract.mjs";
import { corpusArgs } from "./corpus.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, "../../ui");
const distDir = join(uiDir, "dist");
const playwright = await import(createRequire(join(uiDir, "package.json")).resolve("playwright-core"));
const chromium = playwright.chromium ?? playwright.default.chromium;
const CHROMIUM = process.env.TOVRAND_CHROMIUM || "/usr/bin/chromium";
const GATE = 4; // model calls in flight across the page
const DEBOUNCE_MS = 150;

const { count, texts } = corpusArgs();
const bodyOf = (raw) => {
  const at = raw.search(/\r?\n\r?\n/);
  return (at >= 0 ? raw.slice(at) : raw).slice(0, 20_000).trim();
};
// Distinct senders without a List-Id: each message goes to the model.
const messages = Array.from({ length: count }, (_, i) => ({
  accountId: "acc-1", seq: i + 1, uid: 1000 + i, messageId: `<bench-${i}@sender${i % 300}.example>`, threadId: `t${i}`, isRead: i % 3 === 0,
  from: `Sender ${i % 300} <news@sender${i % 300}.example>`, to: "maria.lindqvist@gmail.com", subject: `Weekly update ${i}`,
  body: bodyOf(texts[i % texts.length]), unsubscribeLinks: [], listId: null, subscriptionScore: 0, autoSubmitted: false, bulk: false,
}));

if (!existsSync(join(distDir, "index.html"))) execFileSync("npm", ["run", "--silent", "build"], { cwd: uiDir, stdio: "inherit" });
const fakeModel = await startFakeModelServer();
if (!fakeModel) throw new Error("build/fake_model_server is missing: build the native tree first");
await fakeModel.configure({ replyText: '{"category":"newsletter","confidence":92,"reasoning":"a weekly update"}' });
const ENDPOINTS = { anthropicApiBase: fakeModel.base, openaiApiBase: fakeModel.base, ollamaBase: fakeModel.base, dohResolverBase: fakeModel.base };
const CONTRACT = `window.__NATIVE_CONTRACT__ = ${JSON.stringify(loadNativeContract())};`;
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png" };

const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
  const script = { "/__bench__/contract.js": CONTRACT, "/__bench__/launch.js": `window.__TOVRAND_LAUNCH__ = ${JSON.stringify(ENDPOINTS)};` }[path];
  if (script) return res.writeHead(200, { "Content-Type": TYPES[".js"] }).end(script);
  const file = path === "/__bench__/fake-bridge.js" ? join(uiDir, "e2e/fake-bridge.js") : join(distDir, normalize(path === "/" ? "/index.html" : path).replace(/^(\.\.[/\\])+/, ""));
  if (!file.startsWith(uiDir) || !existsSync(file)) return res.writeHead(404).end();
  let body = readFileSync(file);
  if (file.endsWith("index.html")) {
    body = body.toString("utf8").replace("<head>", '<head><script src="/__bench__/contract.js"></script><script src="/__bench__/launch.js"></script><script src="/__bench__/fake-bridge.js"></script>');
  }
  res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const base = `http://127.0.0.1:${server.address().port}`;

const profile = mkdtempSync(join(tmpdir(), "tovrand-bench-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: CHROMIUM,
  headless: true,
  viewport: { width: 1200, height: 800 },
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
});
try {
  const page = await context.newPage();
  await page.goto(`${base}/index.html?modelKey=sk-bench`);
  await page.evaluate(() => {
    localStorage.clear();
    localStorage.setItem("tovrand:onboardingComplete", "true");
    localStorage.setItem("tovrand:rules", JSON.stringify([{ id: "newsletter", category: "newsletter", label: "Newsletter", threshold: 70, action: "archive", enabled: true, folder: "" }]));
    localStorage.setItem("tovrand:modelConfig", JSON.stringify({ provider: "anthropic", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3" }));
  });
  await page.reload();
  await page.waitForSelector(".sidebar .tab-button");
  // The fetch reply's arrival, every model call's own time, and the first frame that shows
  // the preview, all on the page's clock.
  await page.evaluate((list) => {
    const bench = (window.__bench = { modelMs: [], fetchAt: 0, previewAt: 0 });
    window.__fake.handlers.fetch_inbox_messages = () => list;
    const bridge = window.webkit.messageHandlers.tovrand;
    const post = bridge.postMessage.bind(bridge);
    bridge.postMessage = (text) => {
      const reply = post(text);
      if (JSON.parse(text).cmd !== "fetch_inbox_messages") return reply;
      return reply.then((r) => {
        bench.fetchAt = performance.now();
        return r;
      });
    };
    const realFetch = window.fetch.bind(window);
    window.fetch = async (url, init) => {
      const t = performance.now();
      const res = await realFetch(url, init);
      await res.clone().text();
      if (String(url).includes("/v1/messages")) bench.modelMs.push(performance.now() - t);
      return res;
    };
    const watch = () => {
      if ([...document.querySelectorAll("h3, h2")].some((h) => h.textContent.startsWith("Matched messages"))) bench.previewAt = performance.now();
      else requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
  }, messages);
  await page.click('.sidebar .tab-button:has-text("Inbox Cleaner")');
  await page.click('button:has-text("Scan Inbox")');
  await page.waitForFunction(() => window.__bench.previewAt > 0, null, { timeout: 600_000, polling: 100 });
  const run = await page.evaluate(() => window.__bench);
  const previewMs = run.previewAt - run.fetchAt;
  const floorMs = run.modelMs.reduce((a, b) => a + b, 0) / GATE;

  // One search change in the matched pane: from the input event to the changed list, less
  // the debounce. Each query shows a different set than the one before it.
  const searchMs = [];
  for (const q of ["7", "", "3", "", "9", ""]) {
    const ms = await page.evaluate(
      ([key, debounce]) =>
        new Promise((done) => {
          const input = document.querySelector('input[placeholder^="Search sender, subject, rule"]');
          const pane = input.closest("section, div");
          const before = pane.textContent;
          const t = performance.now();
          setTimeout(() => done(NaN), 5_000);
          const obs = new MutationObserver(() => {
            if (pane.textContent === before) return;
            obs.disconnect();
            done(performance.now() - t - debounce);
          });
          obs.observe(document.body, { subtree: true, childList: true, characterData: true });
          const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
          setter.call(input, key);
          input.dispatchEvent(new Event("input", { bubbles: true }));
        }),
      [q, DEBOUNCE_MS],
    );
    searchMs.push(ms);
  }
  if (searchMs.some((ms) => !Number.isFinite(ms))) throw new Error(`a search did not change the list: ${searchMs.join()}`);
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`messages ${count} (${run.modelMs.length} model calls, bodies from ${texts.length} corpus files)`);
  console.log(`fetch reply to preview: ${previewMs.toFixed(0)} ms; model gate floor (sum of model calls / ${GATE}) ${floorMs.toFixed(0)} ms; ratio ${(previewMs / floorMs).toFixed(2)}`);
  console.log(`search update after the ${DEBOUNCE_MS} ms debounce: median ${median(searchMs).toFixed(1)} ms (limit 100 ms); ratio ${(median(searchMs) / 100).toFixed(2)}`);
} finally {
  await context.close();
  server.close();
  fakeModel.stop();
  rmSync(profile, { recursive: true, force: true });
}
