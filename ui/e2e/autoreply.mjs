// Browser tests of the auto-reply settings on the accounts page, run by run.mjs with its
// helpers. The fake native side's handlers are set from the page.
import { join } from "node:path";
import { shotChecked } from "./layout.mjs";

// update_account_preferences as the native side answers it: the changed account.
function installPreferences() {
  const state = window.__fake.state;
  window.__fake.handlers.update_account_preferences = (args) => {
    const a = state.accounts.find((x) => x.id === args.id);
    for (const k of ["autoReplyEnabled", "autoReplyCategories", "autoReplyTemplate"]) if (args[k] !== undefined) a[k] = args[k];
    return { ...a };
  };
  window.__fake.handlers.connect_gmail_account = () => null;
}

export function autoReplyTests({ openApp, expectText, assert, artifacts }) {
  return [
    [
      "auto-reply: a Gmail account without send permission is asked to reconnect; the row stays closed",
      async () => {
        const { page, errors } = await openApp();
        await page.waitForSelector(".accounts-table tbody tr");
        await page.evaluate(installPreferences);
        const toggle = page.locator('tr[data-account-id="acc-1"] .autoreply-switch');
        await toggle.click();
        await expectText(page, "body", "Reconnect Gmail to send replies");
        assert(!(await page.$(".account-detail")), "the account's detail did not open");
        await shotChecked(page, join(artifacts, "autoreply-reconnect.png"));
        await page.getByRole("button", { name: "Reconnect Gmail" }).click();
        await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "connect_gmail_account"));
        assert((await toggle.getAttribute("aria-checked")) === "false", "the switch stays off");
        assert(
          !(await page.evaluate(() => window.__fake.calls.some((c) => c.cmd === "update_account_preferences"))),
          "nothing stored",
        );
        assert(!(await page.$(".account-detail")), "still the table");
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "auto-reply: the editor shows the pills and the locked footer; the last category falls back to cold outreach",
      async () => {
        const { page, errors } = await openApp();
        await page.waitForSelector(".accounts-table tbody tr");
        await page.evaluate(installPreferences);
        const row = 'tr[data-account-id="acc-2"]';
        await page.locator(`${row} .autoreply-switch`).click();
        await page.waitForSelector(`${row} .autoreply-switch[aria-checked="true"]`);
        await page.locator(`${row} >> text=Configure`).click();
        await page.waitForSelector('[role="dialog"] .autoreply-pills');
        await expectText(page, '[role="dialog"]', "Locked");
        await expectText(page, '[role="dialog"]', "Sent automatically on my behalf by Tovrand. Smarter inbox triage at ");
        const logoHeight = await page.$eval(".autoreply-footer-logo", (img) => img.getBoundingClientRect().height);
        assert(Math.round(logoHeight) === 20, `logo height ${logoHeight}`);
        assert(!!(await page.getByRole("button", { name: "Save message" }).count()), "save button");
        await shotChecked(page, join(artifacts, "autoreply-editor.png"));
        await page.getByRole("button", { name: "Cold outreach" }).click();
        await page.waitForFunction(() =>
          window.__fake.calls.some((c) => c.cmd === "update_account_preferences" && c.args.autoReplyCategories),
        );
        const call = await page.evaluate(() =>
          window.__fake.calls.find((c) => c.cmd === "update_account_preferences" && c.args.autoReplyCategories),
        );
        assert(JSON.stringify(call.args.autoReplyCategories) === '["cold_email"]', JSON.stringify(call.args));
        await page.getByRole("button", { name: "Save message" }).click();
        await page.waitForSelector('[role="dialog"] .autoreply-pills', { state: "detached" });
        assert(!(await page.$(".account-detail")), "the row did not open");
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
  ];
}
