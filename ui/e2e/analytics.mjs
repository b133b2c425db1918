// Browser tests of the analytics area: the on-demand product analytics client against the
// fake ingestion server, and the Analytics tab's chart. Run by run.mjs with its helpers.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WINDOW, shotChecked } from "./layout.mjs";

const PROJECT_KEY = "phc_e2eTestProjectKey0000000000000000000000000000";
const DAY = 86_400_000;

// Chunks that the entry script imports at start, and those of the tab views fetched when
// their tab first opens (named after the view, with what they import); every other chunk
// is the product analytics client's.
function staticChunks() {
  const assets = join(dirname(fileURLToPath(import.meta.url)), "..", "dist", "assets");
  const importsOf = (file) =>
    [...readFileSync(join(assets, file), "utf8").matchAll(/from\s*"\/assets\/(chunks\/[^"]+)"/g)].map((m) => m[1]);
  const known = new Set();
  const pending = [...importsOf("app.js"), ...readdirSync(join(assets, "chunks")).filter((f) => /^[A-Z]/.test(f)).map((f) => `chunks/${f}`)];
  while (pending.length > 0) {
    const file = pending.pop();
    if (known.has(file)) continue;
    known.add(file);
    pending.push(...importsOf(file));
  }
  return new Set([...known].map((file) => `/assets/${file}`));
}

export function analyticsTests({ context, base, posthog, expectText, assert, artifacts }) {
  const atStart = staticChunks();
  async function open(storage) {
    const page = await context.newPage();
    const chunkRequests = [];
    const errors = [];
    page.on("request", (r) => {
      const path = new URL(r.url()).pathname;
      if (path.startsWith("/assets/chunks/") && !atStart.has(path)) chunkRequests.push(path);
    });
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => {
      if (m.type() === "error" || m.type() === "warning") consoleLines.push(m.text());
    });
    await page.addInitScript(
      ([key, host]) => {
        window.__TOVRAND_LAUNCH__ = { analyticsProjectKey: key, analyticsIngestBase: host };
        // The app's web view is a WebKit view, not an automated headless browser: the client
        // drops events from agents that look like bots.
        const ua = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
        Object.defineProperty(Navigator.prototype, "webdriver", { get: () => false });
        Object.defineProperty(Navigator.prototype, "userAgent", { get: () => ua });
        Object.defineProperty(Navigator.prototype, "userAgentData", { get: () => undefined });
      },
      [PROJECT_KEY, posthog.base],
    );
    await page.goto(`${base}/index.html`);
    await page.evaluate((entries) => {
      localStorage.clear();
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
    chunkRequests.length = 0;
    posthog.clear();
    await page.reload();
    await page.waitForSelector(".sidebar .tab-button");
    return { page, chunkRequests, errors };
  }
  const consoleLines = [];
  const names = () => posthog.events.map((e) => e.event);
  async function waitForEvents(pred, what) {
    const until = Date.now() + 120_000; // a hang guard, as every wait here
    while (Date.now() < until) {
      if (pred(names())) return;
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(
      `${what}: received ${names().join(", ") || "nothing"}; requests ${JSON.stringify(posthog.requests)}; console: ${consoleLines.join(" | ")}`,
    );
  }

  return [
    [
      "product analytics: without a choice no chunk is loaded and nothing is received",
      async () => {
        const { page, chunkRequests } = await open({ "tovrand:onboardingComplete": "true" });
        await page.click('[data-tab="rules"]');
        await page.click('[data-tab="analytics"]');
        await page.waitForTimeout(1500);
        assert(chunkRequests.length === 0, `client chunk requested: ${chunkRequests.join(", ")}`);
        assert(posthog.requests.length === 0, `ingestion contacted: ${JSON.stringify(posthog.requests)}`);
        await page.close();
      },
    ],
    [
      "product analytics: opting in on day 31 sends app_opened and the milestones; opting out stops it",
      async () => {
        const firstOpened = String(Date.now() - 31 * DAY - 60_000);
        const { page, chunkRequests, errors } = await open({
          "tovrand:onboardingComplete": "true",
          "tovrand:installation:firstOpenedAt": firstOpened,
        });
        const toggle = page.getByRole("switch", { name: "Enable anonymous product analytics" });
        await toggle.click();
        await page.waitForSelector('[data-testid="analytics-distinct-id"]');
        await waitForEvents(
          (n) => ["app_opened", "retention_milestone"].every((e) => n.includes(e)) && n.filter((e) => e === "retention_milestone").length === 3,
          "app_opened and three milestones",
        );
        assert(chunkRequests.length >= 1, "the client chunk was not loaded after opt-in");
        const opened = posthog.events.find((e) => e.event === "app_opened");
        assert(opened.properties.installation_age_days === 31 && opened.properties.retention_day === 30, JSON.stringify(opened.properties));
        const days = posthog.events.filter((e) => e.event === "retention_milestone").map((e) => e.properties.day);
        assert(days.join(",") === "1,7,30", `milestones ${days}`);
        const id = await page.textContent('[data-testid="analytics-distinct-id"]');
        assert(opened.properties.distinct_id === id, `distinct id ${opened.properties.distinct_id} vs ${id}`);

        // A tab change goes through the whitelist with the version attached.
        await page.click('[data-tab="rules"]');
        await waitForEvents((n) => n.includes("tab_changed"), "tab_changed");
        const tab = posthog.events.find((e) => e.event === "tab_changed");
        assert(tab.properties.tab === "rules" && typeof tab.properties.app_version === "string", JSON.stringify(tab.properties));

        await page.click('[data-tab="accounts"]'); // the footer with the switch
        await page.getByRole("switch", { name: "Disable anonymous product analytics" }).click();
        assert((await page.$('[data-testid="analytics-distinct-id"]')) === null, "the id is still shown");
        await page.waitForTimeout(500);
        const count = posthog.events.length;
        await page.click('[data-tab="contacts"]');
        await page.click('[data-tab="accounts"]');
        await page.waitForTimeout(1500);
        assert(posthog.events.length === count, `events after opting out: ${names().slice(count).join(", ")}`);
        const stored = await page.evaluate(() => localStorage.getItem("tovrand:analytics:anonymousDistinctId"));
        assert(stored === null, "the anonymous id was kept");
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "analytics tab: stacked chart of the query result with a hover box",
      async () => {
        const { page } = await open({ "tovrand:onboardingComplete": "true" });
        await page.evaluate(() => {
          const day = 86_400_000;
          const start = Math.floor(Date.now() / day) * day - 29 * day;
          const series = Array.from({ length: 31 }, (_, i) => ({
            ts: start + i * day,
            counts: i % 3 === 0 ? {} : { archived: (i % 5) + 1, trashed: i % 4, unsubscribed: i % 7 === 0 ? 2 : 0 },
            timeSavedSec: ((i % 5) + 1) * 8 + (i % 4) * 10,
          }));
          window.__fake.handlers.query_analytics = () => ({
            totalCount: 96,
            totalSec: 1260,
            bucket: "day",
            series,
            perAction: [
              { action: "archived", count: 60, totalSec: 480 },
              { action: "trashed", count: 30, totalSec: 300 },
              { action: "unsubscribed", count: 6, totalSec: 540 },
            ],
            perAccount: [{ accountId: "acc-1", count: 96, totalSec: 1260 }],
          });
          window.__fake.handlers.lifetime_analytics_summary = () => ({ totalCount: 420, totalSec: 9000, memberSinceMs: start - 40 * day });
        });
        await page.setViewportSize(WINDOW); // the chart at the window's default size
        await page.click('[data-tab="analytics"]');
        await page.waitForSelector('[data-testid="activity-chart"] svg rect[fill="#f97316"]');
        await page.hover('[data-testid="chart-column"] >> nth=4');
        await expectText(page, '[data-testid="activity-tooltip"]', "Time saved");
        await expectText(page, '[data-panel="analytics"]', "Bucketed by day");
        await shotChecked(page, join(artifacts, "analytics-view.png"));
        await page.close();
      },
    ],
  ];
}
