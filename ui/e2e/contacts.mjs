// Browser tests of the Contacts tab, run by run.mjs with its helpers: a sync run scripted
// through the native events, and the keys that reach the sub-tabs and the searches.
import { join } from "node:path";
import { shotChecked } from "./layout.mjs";

export function contactsTests({ openApp, expectText, assert, artifacts }) {
  return [
    [
      "contacts: a scripted sync run drives the progress panel, then the store arrives",
      async () => {
        const { page, errors } = await openApp();
        await page.click('[data-tab="contacts"]');
        await expectText(page, ".contacts-view", "No contacts synced yet.");
        await page.evaluate(() => {
          const emit = (event, payload) => window.__tovrandEvent(event, JSON.stringify(payload));
          window.__fake.handlers.contacts_sync_all = () => {
            setTimeout(() => {
              emit("contacts:sync_started", { accountEmails: ["maria.lindqvist@gmail.com", "m.lindqvist@icloud.com"], totalAccounts: 2 });
              emit("contacts:sync_account_started", { accountEmail: "maria.lindqvist@gmail.com", index: 0, provider: "gmail", total: 2 });
              emit("contacts:sync_account_progress", {
                accountEmail: "maria.lindqvist@gmail.com",
                fetched: 1000,
                provider: "gmail",
                total: 2000,
                valid: 640,
              });
            }, 10);
            return null;
          };
        });
        await page.getByRole("button", { name: "Refresh now" }).click();
        await expectText(page, ".contact-sync-progress", "Syncing 1 of 2: maria.lindqvist@gmail.com · 640 contacts · 1,000 of 2,000 scanned");
        await expectText(page, ".contact-sync-progress", "25%");
        await shotChecked(page, join(artifacts, "contacts-progress.png"));
        await page.evaluate(() => {
          const store = {
            prefs: { defaultContactState: "rules" },
            contacts: [
              {
                id: "ann@example.com",
                name: "Ann Example",
                emails: ["ann@example.com"],
                state: "rules",
                sources: [{ kind: "gmail", account_email: "maria.lindqvist@gmail.com" }],
                firstSeenAt: "2025-01-01T00:00:00Z",
                lastSyncedAt: "2025-01-01T00:00:00Z",
              },
            ],
          };
          window.__fake.state.contactsStore = store;
          window.__tovrandEvent("contacts:sync_completed", JSON.stringify({ state: store, results: [] }));
        });
        await expectText(page, ".contacts-view h1", "Contacts (1)");
        assert((await page.$(".contact-sync-progress")) === null, "the panel goes with the run");
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "contacts: Ctrl+Shift+] switches to Manual and typing reaches the sender search",
      async () => {
        const { page, errors } = await openApp({
          "tovrand:onboardingComplete": "true",
          "tovrand:allowlist": JSON.stringify([{ id: "a1", domain: "example.com" }]),
        });
        await page.click('[data-tab="contacts"]');
        await page.waitForSelector(".contacts-view");
        await page.locator("body").click({ position: { x: 5, y: 5 } });
        await page.keyboard.press("Control+Shift+BracketRight");
        await expectText(page, ".contacts-view", "Allowed Senders");
        await page.keyboard.type("exa");
        assert((await page.inputValue("#sender-search")) === "exa", "typed text reaches the search");
        await expectText(page, ".sender-search", "1 of 1 shown");
        await page.keyboard.press("Control+1");
        await expectText(page, ".contacts-view", "Refresh");
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
  ];
}
