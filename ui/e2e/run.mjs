// Browser tests: the built page in Debian's Chromium, served from 127.0.0.1 with the
// fake native side loaded before the bundle. Prints one line per test and a closing
// "N passed, N failed"; exits non-zero when any test fails.
import { chromium } from "playwright-core";
import { createServer } from "node:http";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { accountsTests } from "./accounts.mjs";
import { startFakeModelServer, triageTests } from "./triage.mjs";
import { briefingsTests, installBriefingStores } from "./briefings.mjs";
import { autoReplyTests } from "./autoreply.mjs";
import { analyticsTests } from "./analytics.mjs";
import { startFakePosthog } from "./fake-posthog.mjs";
import { mailboxTests } from "./mailbox.mjs";
import { rulesTests } from "./rules.mjs";
import { contactsTests } from "./contacts.mjs";
import { subscriptionsTests } from "./subscriptions.mjs";
import { layoutTests } from "./layout.mjs";
import { contentSecurityPolicy, loadNativeContract } from "../test/native-contract.mjs";
import { shotChecked } from "./layout.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, "..");
const distDir = join(uiDir, "dist");
const artifacts = resolve(process.env.TOVRAND_TEST_ARTIFACTS || join(uiDir, "test-artifacts"));
const CHROMIUM = process.env.TOVRAND_CHROMIUM || "/usr/bin/chromium";

if (!existsSync(join(distDir, "index.html"))) {
  execFileSync("npm", ["run", "--silent", "build"], { cwd: uiDir, stdio: "inherit" });
}
mkdirSync(artifacts, { recursive: true });

// The application's own policy, built by the native side from a settings file as in the app:
// a fake server a test needs enters connect-src through its endpoint member here.
const settingsDir = mkdtempSync(join(tmpdir(), "tovrand-e2e-settings-"));
const settingsPath = join(settingsDir, "config.json");
// The fake model server (and its DNS-over-HTTPS route) stands in for every model provider
// and the block-list resolver, and the fake product analytics service is the ingestion host;
// their addresses enter the policy as the endpoints' settings.
const fakeModel = await startFakeModelServer();
const posthog = await startFakePosthog();
const ENDPOINTS = fakeModel
  ? { anthropicApiBase: fakeModel.base, openaiApiBase: fakeModel.base, ollamaBase: fakeModel.base, dohResolverBase: fakeModel.base }
  : {};
writeFileSync(settingsPath, JSON.stringify({ ...ENDPOINTS, analyticsIngestBase: posthog.base }));
const CSP = contentSecurityPolicy(settingsPath);
const CONTRACT_SCRIPT = `window.__NATIVE_CONTRACT__ = ${JSON.stringify(loadNativeContract())};`;
const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

function serve(req, res) {
  const path = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
  let file;
  if (path === "/__e2e__/native-contract.js") {
    res.writeHead(200, { "Content-Type": TYPES[".js"], "Content-Security-Policy": CSP, "Cache-Control": "no-store" });
    res.end(CONTRACT_SCRIPT);
    return;
  }
  if (path === "/__e2e__/launch.js") {
    // What the native launch script hands the page: the endpoints of the same settings. A test
    // that set launch values of its own (an init script) keeps them.
    res.writeHead(200, { "Content-Type": TYPES[".js"], "Content-Security-Policy": CSP, "Cache-Control": "no-store" });
    res.end(`window.__TOVRAND_LAUNCH__ = Object.assign(${JSON.stringify(ENDPOINTS)}, window.__TOVRAND_LAUNCH__ || {});`);
    return;
  }
  if (path === "/__e2e__/fake-bridge.js") file = join(here, "fake-bridge.js");
  else {
    const rel = normalize(path === "/" ? "/index.html" : path).replace(/^(\.\.[/\\])+/, "");
    file = join(distDir, rel);
    if (!file.startsWith(distDir)) {
      res.writeHead(403).end();
      return;
    }
  }
  if (!existsSync(file)) {
    res.writeHead(404).end();
    return;
  }
  let body = readFileSync(file);
  if (file.endsWith("index.html")) {
    body = Buffer.from(
      body
        .toString("utf8")
        .replace(
          "<head>",
          '<head>\n<script src="/__e2e__/native-contract.js"></script>\n<script src="/__e2e__/launch.js"></script>\n<script src="/__e2e__/fake-bridge.js"></script>',
        ),
    );
  }
  res.writeHead(200, {
    "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
    "Content-Security-Policy": CSP,
    "Cache-Control": "no-store",
  });
  res.end(body);
}

const server = createServer(serve);
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const base = `http://127.0.0.1:${server.address().port}`;

const profile = mkdtempSync(join(tmpdir(), "tovrand-e2e-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: CHROMIUM,
  headless: true,
  viewport: { width: 1200, height: 800 },
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-quic",
  ],
});
// Every wait waits for what it needs; its limit only stops a test that hangs. On a busy
// machine a page can take many seconds to draw, so no wait has a tighter limit of its own.
context.setDefaultTimeout(120_000);

const BACKUP_V1 = {
  kind: "tovrand-settings-backup",
  version: 1,
  exportedAt: "2025-03-04T09:15:00.000Z",
  includesApiKey: false,
  settings: { markAsReadByDefault: true },
  modelConfig: { provider: "anthropic", apiKey: "sk-should-never-be-used", model: "claude-haiku-4-5-20251001" },
  rules: [],
  customRules: [{ id: "custom_1", description: "Archive receipts", action: "archive", enabled: true }],
  appliedPackIds: [],
  allowlist: [{ id: "allowlist_1", domain: "example.com" }],
  blockedDomains: [],
  unsubscribeProtection: [],
  unsubscribedSenders: [],
  accountPrefs: [{ email: "MARIA.LINDQVIST@gmail.com", enabled: true, mode: "live" }],
};

// Opens a fresh page with empty storage; onboarding already done so nothing covers the frame.
async function openApp(storage = { "tovrand:onboardingComplete": "true" }, { notices = [], viewport, modelKey } = {}) {
  const page = await context.newPage();
  const errors = [];
  const consoleErrors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    consoleErrors.push(m.text());
    if (/Content Security Policy|Refused to/.test(m.text())) errors.push(m.text());
  });
  if (viewport) await page.setViewportSize(viewport);
  const params = new URLSearchParams();
  if (notices.length > 0) params.set("notices", JSON.stringify(notices));
  if (modelKey) params.set("modelKey", modelKey);
  const query = params.size > 0 ? `?${params}` : "";
  await page.goto(`${base}/index.html${query}`);
  await page.evaluate((entries) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  consoleErrors.length = 0; // only what the load below logs
  await page.reload();
  await page.waitForSelector(".sidebar .tab-button");
  return { page, errors, consoleErrors };
}

async function expectText(page, selector, text) {
  await page.waitForFunction(
    ([sel, t]) => [...document.querySelectorAll(sel)].some((el) => el.textContent.includes(t)),
    [selector, text],
  );
}

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

async function importFile(page, name, content) {
  await page.setInputFiles('[data-testid="settings-import-input"]', {
    name,
    mimeType: "application/json",
    buffer: Buffer.from(typeof content === "string" ? content : JSON.stringify(content, null, 2)),
  });
}

const tests = [
  [
    "root view: tabs, badges, status line and start-up commands",
    async () => {
      const { page, errors, consoleErrors } = await openApp();
      await expectText(page, '[data-tab="accounts"] .tab-badge', "2 of 3");
      const labels = await page.$$eval(".tab-list .tab-button .tab-label", (els) => els.map((e) => e.textContent));
      assert(
        labels.join("|") ===
          "Briefings|Accounts|AI Model|Rules|Contacts|Subscriptions|Inbox Cleaner|Dropzone|Activity|Analytics",
        `tab labels: ${labels.join("|")}`,
      );
      await expectText(page, '[data-tab="briefings"] .tab-badge', "NEW!");
      await expectText(page, '[data-testid="status-line"]', "Watching");
      await expectText(page, '[data-testid="app-footer"]', "Backup & Restore");
      const calls = await page.evaluate(() => window.__fake.calls.map((c) => c.cmd));
      for (const cmd of ["get_accounts", "list_account_aliases", "get_available_update", "contacts_load_cached"]) {
        assert(calls.includes(cmd), `${cmd} was not invoked: ${calls.join(", ")}`);
      }
      assert(calls.includes("frontend_ready"), "frontend_ready was not invoked");
      assert(!calls.some((c) => c.startsWith("plugin:window|")), "the page leaves the window's size to the native side");
      await shotChecked(page, join(artifacts, "root-view.png"));
      assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
      // Commands of areas not in this build read as their defaults: nothing failed at start.
      assert(consoleErrors.length === 0, `console errors at start: ${consoleErrors.join("; ")}`);
      await page.close();
    },
  ],
  [
    "update banner: offer, progress, a failed install with Retry, and a withdrawn offer",
    async () => {
      let { page } = await openApp();
      assert((await page.$('[data-testid="update-banner"]')) === null, "no banner without an offer");
      const event = (name, payload) => page.evaluate(([n, p]) => window.__tovrandEvent(n, JSON.stringify(p)), [name, payload]);
      await event("update:available", { version: "1.0.8", can_install: true });
      await expectText(page, '[data-testid="update-banner"]', "Tovrand v1.0.8 is available");
      await expectText(page, ".update-banner-button", "Install & Restart");
      await shotChecked(page, join(artifacts, "update-banner-offer.png"));
      await event("update:progress", { downloaded: 1, total: 200 });
      await expectText(page, ".update-banner-button", "Installing\u2026 1%");
      await expectText(page, ".update-banner-detail", "Downloading update\u2026 1%");
      await shotChecked(page, join(artifacts, "update-banner-progress.png"));
      await page.close();

      // A fresh page told of the offer at start; its own install fails.
      const offer = { version: "1.0.8", can_install: true };
      ({ page } = await openApp(undefined, { notices: [["update:available", offer]] }));
      await page.waitForSelector('[data-testid="update-banner"]');
      await page.evaluate((o) => {
        window.__fake.state.update = o;
        window.__fake.state.installError = "download failed";
      }, offer);
      await page.click(".update-banner-button");
      await expectText(page, ".update-banner-button", "Retry");
      await expectText(page, ".update-banner-detail", "Update failed. Try again, or download it from the website.");
      await shotChecked(page, join(artifacts, "update-banner-failed.png"));
      // The offer withdrawn meanwhile: the next failure hides the banner.
      await page.evaluate(() => {
        window.__fake.state.update = null;
        window.__fake.state.installError = "no_update_available";
      });
      await page.click(".update-banner-button");
      await page.waitForFunction(() => document.querySelector('[data-testid="update-banner"]') === null);
      await page.close();
    },
  ],
  [
    "six Shift-clicks on the status line open Diagnostics and switch it on",
    async () => {
      const { page } = await openApp();
      const status = page.locator('[data-testid="status-line"]');
      for (let i = 0; i < 6; i++) await status.click();
      assert((await page.$('[data-tab="diagnostics"]')) === null, "plain clicks must not count");
      for (let i = 0; i < 5; i++) await status.click({ modifiers: ["Shift"] });
      assert((await page.$('[data-tab="diagnostics"]')) === null, "five Shift-clicks are not enough");
      await status.click({ modifiers: ["Shift"] });
      await page.waitForSelector('[data-tab="diagnostics"].is-active');
      const stored = await page.evaluate(() => localStorage.getItem("tovrand:diagnosticsEnabled"));
      assert(stored === "true", `tovrand:diagnosticsEnabled is ${stored}`);
      await expectText(page, ".diag-title", "App launched");
      // A native event is recorded with the account's address.
      await page.evaluate(() =>
        window.__tovrandEvent(
          "account:status",
          JSON.stringify({ id: "acc-1", status: "error", message: "Having trouble reaching Gmail" }),
        ),
      );
      await expectText(page, ".diag-title", "Connection error");
      await expectText(page, ".diag-detail", "reason: Having trouble reaching Gmail");
      // Only what this story did is recorded: no record of a failure it never had.
      const titles = await page.$$eval(".diag-title", (els) => els.map((e) => e.textContent.trim()));
      assert(titles.join("|") === "Connection error|App launched", `diagnostics records: ${titles.join("|")}`);
      await shotChecked(page, join(artifacts, "diagnostics.png"));
      await page.getByRole("button", { name: "Hide Diagnostics" }).click();
      await page.waitForSelector('[data-tab="accounts"].is-active');
      assert((await page.$('[data-tab="diagnostics"]')) === null, "diagnostics tab still listed");
      await page.close();
    },
  ],
  [
    "typing whitelist on Help leaves only Allowed Senders",
    async () => {
      const { page } = await openApp();
      await page.click('[data-tab="help"]');
      await page.waitForSelector('[data-panel="help"]:not([hidden]) .help-article');
      await page.locator('[data-panel="help"] h1').click();
      await page.keyboard.type("whitelist");
      const value = await page.inputValue('input[aria-label="Search articles"]');
      assert(value === "whitelist", `search box holds "${value}"`);
      const titles = await page.$$eval('[data-panel="help"] .help-article h3', (els) => els.map((e) => e.textContent));
      assert(titles.length === 1 && titles[0] === "Allowed Senders", `articles shown: ${titles.join(", ")}`);
      await page.keyboard.press("Escape");
      const all = await page.$$eval('[data-panel="help"] .help-article', (els) => els.length);
      assert(all === 26, `after Escape ${all} articles are shown`);
      await shotChecked(page, join(artifacts, "help.png"));
      await page.close();
    },
  ],
  [
    "importing a rules file or a version-2 backup shows the import texts",
    async () => {
      const { page } = await openApp();
      await importFile(page, "tovrand-rules.json", {
        version: 5,
        exportedAt: "2025-03-01T10:00:00.000Z",
        rules: [],
        customRules: [],
        appliedPackIds: [],
      });
      await expectText(
        page,
        ".backup-status",
        "That looks like a Tovrand rules file, not a settings backup. Import it from the Rules tab instead.",
      );
      await importFile(page, "tovrand-settings.json", { ...BACKUP_V1, version: 2 });
      await expectText(
        page,
        ".backup-status",
        "This backup was written by a newer version of Tovrand. Update Tovrand and try again.",
      );
      await importFile(page, "broken.json", "{not json");
      await expectText(page, ".backup-status", "Invalid JSON format.");
      await page.close();
    },
  ],
  [
    "restoring a version-1 backup applies the settings, keeps the key out and reloads",
    async () => {
      const { page } = await openApp({ "tovrand:onboardingComplete": "true", "tovrand:settings": '{"demoMode":true}' });
      await importFile(page, "tovrand-settings.json", BACKUP_V1);
      await page.waitForSelector('[role="alertdialog"]');
      await expectText(page, '[role="alertdialog"] h2', "Replace this install's settings?");
      await expectText(page, ".backup-summary", "Mar 4, 2025");
      await shotChecked(page, join(artifacts, "restore-confirm.png"));
      const navigation = page.waitForEvent("framenavigated");
      await page.getByRole("button", { name: "Restore settings" }).click();
      await navigation;
      await page.waitForSelector(".sidebar .tab-button");
      const storedState = await page.evaluate(() => ({
        settings: JSON.parse(localStorage.getItem("tovrand:settings")),
        model: localStorage.getItem("tovrand:modelConfig"),
        allow: JSON.parse(localStorage.getItem("tovrand:allowlist")),
        calls: window.__fake.calls.map((c) => c.cmd),
      }));
      assert(storedState.settings.markAsReadByDefault === true, "settings not restored");
      assert(storedState.settings.demoMode === true, "demo mode of this install was not kept");
      assert(!storedState.model.includes("sk-should"), "the backup's key reached local storage");
      assert(storedState.allow[0]?.domain === "example.com", "allowlist not restored");
      await page.close();
    },
  ],
  [
    "keyboard: Ctrl+] and Ctrl+[ cycle the tabs through Help",
    async () => {
      const { page } = await openApp();
      await page.click('[data-tab="analytics"]');
      await page.keyboard.press("Control+BracketRight");
      await page.waitForSelector('[data-tab="help"].is-active');
      await page.keyboard.press("Control+BracketRight");
      await page.waitForSelector('[data-tab="briefings"].is-active');
      await page.keyboard.press("Control+BracketLeft");
      await page.waitForSelector('[data-tab="help"].is-active');
      await page.close();
    },
  ],
];

tests.push(...accountsTests({ openApp, expectText, assert, artifacts }));
tests.push(...triageTests({ openApp, assert, artifacts, fakeModel }));
tests.push(...briefingsTests({ openApp, expectText, assert, artifacts }));
tests.push(...autoReplyTests({ openApp, expectText, assert, artifacts }));
tests.push(...analyticsTests({ context, base, posthog, expectText, assert, artifacts }));
tests.push(...mailboxTests({ openApp, expectText, assert, artifacts, fakeModel }));
tests.push(...rulesTests({ openApp, expectText, assert, artifacts, fakeModel }));
tests.push(...contactsTests({ openApp, expectText, assert, artifacts }));
tests.push(...subscriptionsTests({ openApp, expectText, assert, artifacts, fakeModel }));
tests.push(...layoutTests({ openApp, assert, artifacts, fakeModel, installBriefingStores }));
tests.push(...(await import("./wizard.mjs")).wizardTests({ openApp, expectText, assert, artifacts, fakeModel }));

let passed = 0;
let failed = 0;
// TOVRAND_E2E_ONLY=<text> runs only the tests whose name contains it (while working on one).
const only = process.env.TOVRAND_E2E_ONLY || "";
for (const [name, fn] of tests) {
  if (only && !name.includes(only)) continue;
  try {
    await fn();
    passed += 1;
    console.log(`ok   ${name}`);
  } catch (e) {
    failed += 1;
    console.log(`FAIL ${name}\n     ${String(e?.stack ?? e).split("\n").slice(0, 4).join("\n     ")}`);
  }
}
await context.close();
server.close();
fakeModel?.stop();
await posthog.close();
rmSync(profile, { recursive: true, force: true });
rmSync(settingsDir, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
