// Browser tests of the Subscriptions tab: settings and overrides, a scan judged by the fake
// model server, sorting, an unsubscribe run with mixed outcomes, a cancelled run and the
// results coming back after a reload.
import { join } from "node:path";
import { shotChecked } from "./layout.mjs";

const message = (n, from, domain) => ({
  accountId: n % 2 === 0 ? "acc-2" : "acc-1",
  seq: n,
  uid: 700 + n,
  messageId: `<m${n}@${domain}>`,
  threadId: `t${n}`,
  isRead: true,
  from,
  to: n % 2 === 0 ? "m.lindqvist@icloud.com" : "maria.lindqvist@gmail.com",
  subject: `Letter ${n} from ${domain}`,
  body: "This week's letter.",
  unsubscribeLinks: [`https://${domain}/unsubscribe`],
  listId: "",
  subscriptionScore: 0,
  autoSubmitted: false,
  bulk: false,
});
const INBOX = [
  message(1, "Shop Deals and the Extraordinarily Long Weekly Offers Digest of Everything <deals@shop.example>", "shop.example"),
  message(2, "Daily Paper <news@paper.example>", "paper.example"),
  message(3, "Book Club <club@books.example>", "books.example"),
  message(4, "Garden Tips <tips@garden.example>", "garden.example"),
];
const MODEL_STORAGE = {
  "tovrand:onboardingComplete": "true",
  "tovrand:modelConfig": JSON.stringify({ provider: "anthropic", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3" }),
};

export function subscriptionsTests({ openApp, expectText, assert, artifacts, fakeModel }) {
  const shot = (page, name) => shotChecked(page, join(artifacts, `subscriptions-${name}.png`));
  const tests = [];

  tests.push([
    "subscriptions: a stored tab \"foo\" opens Settings; an override calls update_account_preferences",
    async () => {
      const { page, errors } = await openApp({ "tovrand:onboardingComplete": "true", "tovrand:subscriptions:activeTab": "foo" });
      await page.click('.sidebar .tab-button:has-text("Subscriptions")');
      await expectText(page, '[role="tab"][aria-selected="true"]', "Settings");
      await expectText(page, "h3", "Per-account overrides");
      await page.click('[role="switch"][aria-label="Auto-unsubscribe for maria.lindqvist@gmail.com"]');
      const args = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "update_account_preferences").map((c) => c.args));
      assert(JSON.stringify(args) === JSON.stringify([{ id: "acc-1", autoUnsubscribeEnabled: true }]), `update_account_preferences: ${JSON.stringify(args)}`);
      await shot(page, "settings");
      assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    },
  ]);

  if (!fakeModel) return tests;

  const scan = async (page) => {
    await page.evaluate((messages) => {
      window.__fake.handlers.fetch_inbox_messages = () => messages;
    }, INBOX);
    await page.click('.sidebar .tab-button:has-text("Subscriptions")');
    await page.click('[role="tab"]:has-text("Scan")');
    await expectText(page, "legend", "Inboxes to scan");
    await page.click('button:has-text("Clear")');
    const disabled = await page.isDisabled('button:has-text("Select at least one inbox")');
    assert(disabled, "the start button is enabled with no inbox selected");
    await shot(page, "none-selected");
    await page.click('button:has-text("Select all")');
    await page.click('button:has-text("Start Scanning")');
    await expectText(page, ".scan-sorter-summary", "4 subscriptions found");
  };

  tests.push([
    "subscriptions: an inbox whose login failed is named with the server's reason, and the scan never shows the clean card",
    async () => {
      await fakeModel.reset();
      await fakeModel.configure({ replyText: '{"category":"personal","confidence":88,"reasoning":"a note"}' });
      const { page, errors } = await openApp(MODEL_STORAGE, { modelKey: "sk-e2e-key" });
      await page.evaluate((messages) => {
        window.__fake.handlers.fetch_inbox_messages = () => {
          const gmail = { accountId: "acc-1", email: "maria.lindqvist@gmail.com", provider: "gmail" };
          const icloud = { accountId: "acc-2", email: "m.lindqvist@icloud.com", provider: "icloud" };
          window.__fake.emit("inbox:fetch:account", { ...gmail, status: "fetching", count: 0 });
          window.__fake.emit("inbox:fetch:account", { ...icloud, status: "fetching", count: 0 });
          window.__fake.emit("inbox:fetch:account", { ...icloud, status: "error", count: 0, error: "IMAP login failed: [AUTHENTICATIONFAILED] Authentication failed." });
          window.__fake.emit("inbox:fetch:account", { ...gmail, status: "ok", count: 1, listed: 1, windowTotal: 1 });
          return messages;
        };
      }, [{ ...INBOX[0], unsubscribeLinks: [], from: "Ines Alvarez <ines@studio.example>" }]);
      await page.click('.sidebar .tab-button:has-text("Subscriptions")');
      await page.click('[role="tab"]:has-text("Scan")');
      await page.click('button:has-text("Start Scanning")');
      await expectText(page, '[role="alert"]', "1 inbox could not be fetched, so its mail is not in this scan:");
      await expectText(page, '[role="alert"]', "m.lindqvist@icloud.com: IMAP login failed: [AUTHENTICATIONFAILED] Authentication failed.");
      await expectText(page, "h3", "No subscriptions found in the mail that was read");
      const text = await page.innerText(".subs-view");
      assert(!text.includes("Your inbox is already clean"), `scan tab: ${text}`);
      assert((await page.locator(".subs-view .stamp").count()) === 0, "the CLEARED stamp is shown");
      await shot(page, "login-failed");
      assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    },
  ]);

  tests.push([
    "subscriptions: scan, sort with search and move-all, apply with a success, a failed unsubscribe and a rejection",
    async () => {
      await fakeModel.reset();
      await fakeModel.configure({ replyText: '{"category":"newsletter","confidence":92,"reasoning":"a weekly list"}' });
      const { page, errors } = await openApp(MODEL_STORAGE, { modelKey: "sk-e2e-key" });
      await page.evaluate(() => {
        window.__fake.handlers.unsubscribe_subscription = (a) => {
          if (a.senderEmail === "deals@shop.example") return { unsubscribedUrl: "https://shop.example/unsubscribe", trashedCount: 3, unsubscribeOk: true, error: null, trashErrors: [] };
          if (a.senderEmail === "news@paper.example") return { unsubscribedUrl: null, trashedCount: 1, unsubscribeOk: false, error: "The unsubscribe page did not confirm", trashErrors: [] };
          if (a.senderEmail === "club@books.example") throw "Unsubscribe browser helper is not available in release builds: puppeteer is not bundled";
          throw `unexpected sender ${a.senderEmail}`;
        };
      });
      await scan(page);
      // A long sender is cut short before the card's button, and no column grows past the pane.
      const layout = await page.evaluate(() => {
        const overlaps = [...document.querySelectorAll(".scan-card")].filter((card) => {
          const top = card.querySelector(".scan-card-top");
          const value = card.querySelector(".scan-card-value");
          return top && value && value.getBoundingClientRect().right > top.getBoundingClientRect().left;
        }).length;
        const sorter = document.querySelector(".scan-sorter");
        return { overlaps, wider: sorter.scrollWidth > sorter.clientWidth };
      });
      assert(layout.overlaps === 0 && !layout.wider, `sorter layout: ${JSON.stringify(layout)}`);
      const fetchArgs = await page.evaluate(() => window.__fake.calls.find((c) => c.cmd === "fetch_inbox_messages").args);
      assert(fetchArgs.days === 1 && [...fetchArgs.accountIds].sort().join() === "acc-1,acc-2", `fetch: ${JSON.stringify(fetchArgs)}`);
      await page.fill('input[aria-label="Search Auto-unsubscribe"]', "garden");
      await page.click('button:has-text("Keep 1 →")');
      await expectText(page, ".scan-sorter", 'No matches for "garden"');
      await page.fill('input[aria-label="Search Auto-unsubscribe"]', "");
      await shot(page, "sorted");
      await page.click('button:has-text("Unsubscribe From 3 Lists · Keep 1")');
      // Two of the three failed: the card says so, without the stamp of a finished run.
      await expectText(page, ".subs-done h3", "2 of 3 unsubscribes failed");
      assert((await page.$(".subs-done .stamp")) === null, "the stamp is shown over a run with failures");
      await expectText(page, ".subs-done", "1 sender unsubscribed");
      await expectText(page, ".subs-done", "1 subscription kept");
      await expectText(page, ".subs-failures", "The unsubscribe page did not confirm");
      await expectText(page, ".subs-failures", "puppeteer is not bundled");
      await shot(page, "done");
      const stored = await page.evaluate(() => ({
        senders: JSON.parse(localStorage.getItem("tovrand:unsubscribedSenders") || "[]"),
        activity: JSON.parse(localStorage.getItem("tovrand:activity") || "[]"),
        protection: JSON.parse(localStorage.getItem("tovrand:unsubscribeProtection") || "[]"),
        snapshot: localStorage.getItem("tovrand:subscriptions:lastScan"),
      }));
      assert(JSON.stringify(stored.senders) === '["deals@shop.example"]', `senders: ${JSON.stringify(stored.senders)}`);
      const actions = stored.activity.filter((i) => i.accountId === "scanner").map((i) => `${i.action}:${i.from}`).sort();
      assert(
        actions.join("|") === "error:Book Club <club@books.example>|error:Daily Paper <news@paper.example>|unsubscribed:Shop Deals and the Extraordinarily Long Weekly Offers Digest of Everything <deals@shop.example>",
        `activity: ${actions.join("|")}`,
      );
      assert(stored.protection.some((e) => e.key === "tips@garden.example"), `protection: ${JSON.stringify(stored.protection)}`);
      assert(stored.snapshot === null, "the last scan is still stored after the apply");
      await page.click('[role="tab"]:has-text("Unsubscribed")');
      await expectText(page, ".subs-history", "Long Weekly Offers Digest of Everything <deals@shop.example>");
      const rows = await page.$$eval(".subs-history-row", (els) => els.length);
      assert(rows === 1, `history rows: ${rows}`);
      assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    },
  ]);

  tests.push([
    "subscriptions: cancel mid-run keeps the last scan, and a reload shows the results again",
    async () => {
      await fakeModel.reset();
      await fakeModel.configure({ replyText: '{"category":"newsletter","confidence":92,"reasoning":"a weekly list"}' });
      const { page, errors } = await openApp(MODEL_STORAGE, { modelKey: "sk-e2e-key" });
      await page.evaluate(() => {
        window.__pending = [];
        window.__fake.handlers.unsubscribe_subscription = (a) => new Promise((resolve, reject) => window.__pending.push({ a, resolve, reject }));
        window.__fake.handlers.cancel_unsubscribe_subscription = () => {
          for (const p of window.__pending) p.reject("Cancelled");
          return null;
        };
      });
      await scan(page);
      await page.click('button:has-text("Unsubscribe From 4 Lists")');
      await expectText(page, ".scan-queue", "4 unsubscribes in progress");
      await shot(page, "running");
      await page.click('button:has-text("Cancel")');
      await expectText(page, "h3", "Last scan");
      const after = await page.evaluate(() => ({
        tab: localStorage.getItem("tovrand:subscriptions:activeTab"),
        snapshot: JSON.parse(localStorage.getItem("tovrand:subscriptions:lastScan") || "null"),
        scanner: JSON.parse(localStorage.getItem("tovrand:activity") || "[]").filter((i) => i.accountId === "scanner").length,
      }));
      assert(after.tab === "scan" && after.snapshot?.scanResults?.length === 4 && after.scanner === 0, `after cancel: ${JSON.stringify({ ...after, snapshot: !!after.snapshot })}`);
      await shot(page, "cancelled");
      await page.click('button:has-text("Review Last Scan")');
      await expectText(page, ".scan-sorter-summary", "4 subscriptions found");
      await page.reload();
      await page.waitForSelector(".sidebar .tab-button");
      await page.click('.sidebar .tab-button:has-text("Subscriptions")');
      await expectText(page, ".scan-sorter-summary", "4 subscriptions found");
      await shot(page, "restored");
      assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    },
  ]);
  return tests;
}
