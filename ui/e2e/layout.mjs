// The layout check: every tab, the wizard's steps and the main dialogs at the window's
// default size (920 x 760), with two enabled accounts of different providers, auto-reply
// on, a failed status with a long reason and a month of analytics. A screenshot alone lets a
// covered tab, a cut column or an unstyled button through; this reads the boxes and the
// computed styles:
//   - no element's box extends past the viewport, except inside a scrolling container,
//     and nothing is pushed out sideways inside one (no view scrolls sideways);
//   - no image or icon is larger than its container;
//   - text cut with an ellipsis can still be read (a title holds it whole);
//   - every button and text field wears the app's styles, not the browser's defaults;
//   - no page element crosses an open dialog;
//   - no box's edge lies where the window draws a scroll area's scrollbar over the content;
//   - a status dot sits on its label's line.
// The screenshots are kept for review next to the other tests' ones.
import { join } from "node:path";
import { inspectLayout } from "./layout-inspect.js";

export const WINDOW = { width: 920, height: 760 };

const LONG_REASON =
  "IDLE wait failed: the server closed the connection after 29 minutes without a tagged answer " +
  "(imap.mail.me.com:993, TLS session resumed, last command DONE); reconnecting in 2 minutes";

// Waits for the finite animations and transitions running now (a dialog sliding in, a bar
// filling) and two frames, so the boxes read are the ones that stay.
async function settle(page) {
  await page.evaluate(async () => {
    const running = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
    await Promise.all(running.map((a) => a.finished.catch(() => null)));
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
  });
}

// Runs in the page: the tab panel shown and its heading.
function shownPanel() {
  const panel = document.querySelector(".tab-panel:not([hidden])");
  const h1 = panel?.querySelector("h1, h2");
  const r = h1?.getBoundingClientRect();
  const p = panel?.getBoundingClientRect();
  return {
    heading: h1 && r.width > 0 ? h1.textContent.trim() : null,
    insetLeft: h1 && r.width > 0 ? Math.round(r.left - p.left) : null,
  };
}

const CONTACTS = {
  prefs: { defaultContactState: "rules" },
  contacts: [
    ["Ann Example", "ann@example.com", "gmail", "maria.lindqvist@gmail.com"],
    ["Bert Longname-Svensson of the Very Long Surname", "bert.longname-svensson@a-rather-long-domain.example", "icloud", "m.lindqvist@icloud.com"],
  ].map(([name, email, kind, account]) => ({
    id: email,
    name,
    emails: [email],
    state: "rules",
    sources: [{ kind, account_email: account }],
    firstSeenAt: "2025-01-01T00:00:00Z",
    lastSyncedAt: "2025-01-01T00:00:00Z",
  })),
};

// Keeps the picture of the page as it stands and answers what the layout check finds in it.
async function shotFaults(page, path) {
  await settle(page);
  await page.screenshot({ path });
  return page.evaluate(inspectLayout);
}

// For the other browser tests: keeps the screenshot and fails on what the layout check finds
// in it, so a picture taken is a picture asserted.
export async function shotChecked(page, path) {
  const faults = await shotFaults(page, path);
  if (faults.length > 0) {
    for (const f of faults) console.log(`     ${f}`);
    throw new Error(`${faults.length} layout faults in ${path} (listed above)`);
  }
}

export function layoutTests({ openApp, assert, artifacts, fakeModel, installBriefingStores }) {
  // run.mjs shows only the head of a failure: the faults are listed in full first.
  function report(faults) {
    for (const f of faults) console.log(`     ${f}`);
    assert(faults.length === 0, `${faults.length} layout faults (listed above); screenshots in ${artifacts}`);
  }
  // Checks the page as it stands and keeps its picture; the faults name the view.
  async function check(page, label) {
    const faults = await shotFaults(page, join(artifacts, `layout-${label}.png`));
    return faults.map((f) => `${label}: ${f}`);
  }

  // Two enabled accounts of different providers (Gmail, iCloud) besides a disabled one, a
  // model configured, two synced contacts and one briefing that has not run yet.
  async function openSetUp(storage = {}) {
    const opened = await openApp(
      {
        "tovrand:onboardingComplete": "true",
        "tovrand:modelConfig": JSON.stringify({ provider: "anthropic", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3" }),
        ...storage,
      },
      { viewport: WINDOW, modelKey: "sk-ant-api03-e2e-0123456789abcdef" },
    );
    const { page } = opened;
    await page.evaluate((contacts) => {
      const state = window.__fake.state;
      // A month of recorded actions, so the Analytics tab shows its cards, chart and tables.
      const day = 86_400_000;
      const start = Math.floor(Date.now() / day) * day - 29 * day;
      window.__fake.handlers.query_analytics = () => ({
        totalCount: 12_480,
        totalSec: 187_200,
        bucket: "day",
        series: Array.from({ length: 30 }, (_, i) => ({ ts: start + i * day, counts: { archived: 300 + i, trashed: 100 + i }, timeSavedSec: 6000 })),
        perAction: [
          { action: "archived", count: 9_000, totalSec: 108_000 },
          { action: "trashed", count: 3_480, totalSec: 79_200 },
        ],
        perAccount: [{ accountId: "acc-1", count: 12_480, totalSec: 187_200 }],
      });
      window.__fake.handlers.lifetime_analytics_summary = () => ({ totalCount: 48_000, totalSec: 720_000, memberSinceMs: start - 90 * day });
      window.__fake.handlers.update_account_preferences = (args) => {
        const a = state.accounts.find((x) => x.id === args.id);
        for (const [k, v] of Object.entries(args)) if (k !== "id" && v !== undefined && v !== null) a[k] = v;
        return { ...a };
      };
      state.contactsStore = contacts;
      window.__tovrandEvent("contacts:sync_completed", JSON.stringify({ state: contacts, results: [] }));
    }, CONTACTS);
    await page.evaluate(installBriefingStores, {
      schedules: [{ id: "morning", label: "Morning", hour: 7, minute: 30, enabled: true, createdAt: 1, updatedAt: 1 }],
    });
    return opened;
  }

  // Auto-reply switched on for the iCloud account through its switch; Gmail's watcher failed
  // with a long reason.
  async function accountsReady(page) {
    await page.click('[data-tab="accounts"]');
    await page.waitForSelector('tr[data-account-id="acc-2"] .autoreply-switch');
    const toggle = page.locator('tr[data-account-id="acc-2"] .autoreply-switch');
    if ((await toggle.getAttribute("aria-checked")) !== "true") await toggle.click();
    await page.waitForSelector('tr[data-account-id="acc-2"] .autoreply-switch[aria-checked="true"]');
    await page.evaluate((reason) => window.__fake.status("acc-1", "error", reason), LONG_REASON);
    await page.waitForSelector('tr[data-account-id="acc-1"] .account-status-message');
  }

  async function dialog(page, label, open, close = () => page.keyboard.press("Escape")) {
    await open();
    await page.waitForSelector('[role="dialog"], [role="alertdialog"]');
    const faults = await check(page, label);
    await close();
    await page.waitForSelector('[role="dialog"], [role="alertdialog"]', { state: "detached" });
    return faults;
  }

  return [
    [
      "layout at 920 x 760: every tab and the main dialogs in view, icons in their boxes, styled controls, nothing over a dialog",
      async () => {
        const { page, errors } = await openSetUp({ "tovrand:diagnosticsEnabled": "true" });
        await accountsReady(page);
        const faults = [];
        const tabs = await page.$$eval(".sidebar [data-tab]", (els) => els.map((e) => e.dataset.tab));
        assert(tabs.length === 12, `tabs: ${tabs.join(", ")}`);
        const insets = new Map();
        for (const tab of tabs) {
          await page.click(`[data-tab="${tab}"]`);
          await page.waitForSelector(`[data-tab="${tab}"].is-active`);
          await page.waitForFunction((t) => document.querySelector(`[data-panel="${t}"]`)?.children.length > 0, tab);
          faults.push(...(await check(page, `tab-${tab}`)));
          // The configured key fits its provider: the AI Model tab warns of nothing.
          const keyWarning = await page.evaluate(() => document.querySelector(".tab-panel:not([hidden]) .key-warning")?.textContent ?? null);
          if (keyWarning) faults.push(`tab-${tab}: a warning for the configured key ("${keyWarning}")`);
          const { heading, insetLeft } = await page.evaluate(shownPanel);
          // (Activity with nothing recorded shows only its empty line.)
          if (!heading && tab !== "activity") faults.push(`tab-${tab}: no heading`);
          else if (heading) insets.set(tab, insetLeft);
        }
        // No heading touches the sidebar.
        for (const [tab, inset] of insets) if (inset < 16) faults.push(`tab-${tab}: the heading starts ${inset}px from the sidebar`);

        // Briefings: the state's picture keeps its distance from the buttons above it.
        await page.click('[data-tab="briefings"]');
        const gap = await page.evaluate(() => {
          const picture = document.querySelector('[data-panel="briefings"] .briefing-illustration')?.getBoundingClientRect();
          const buttons = document.querySelector('[data-panel="briefings"] .briefing-empty .briefing-header-buttons')?.getBoundingClientRect();
          return picture && buttons ? Math.round(picture.top - buttons.bottom) : null;
        });
        const scheduleTab = await page.$eval('[data-panel="briefings"] [role="tab"]', (t) => t.textContent.replace(/\s+/g, " ").trim());
        if (scheduleTab !== "7:30 AM Morning") faults.push(`briefings: the schedule's tab reads "${scheduleTab}"`);
        if (gap === null) faults.push("briefings: no waiting picture under the buttons for a briefing not run yet");
        else if (gap < 12) faults.push(`briefings: the picture sits ${gap}px under the buttons`);

        // The Subscriptions tab's Scan pane, with both inboxes to choose from.
        await page.click('[data-tab="subscriptions"]');
        await page.click('[data-panel="subscriptions"] [role="tab"]:has-text("Scan")');
        await page.waitForSelector('[data-panel="subscriptions"] .scan-inbox-row');
        faults.push(...(await check(page, "tab-subscriptions-scan")));
        const inboxes = await page.$$eval('[data-panel="subscriptions"] .scan-inbox-row', (els) =>
          els.map((e) => `${e.textContent.trim()}:${e.querySelectorAll("img").length}`),
        );
        assert(inboxes.length === 2 && inboxes.every((r) => r.endsWith(":1")), `inboxes with their icons: ${inboxes.join(" | ")}`);

        // The accounts table: the status reason can be read, the dot sits beside its word.
        await page.click('[data-tab="accounts"]');
        await page.waitForSelector('tr[data-account-id="acc-1"] .account-status-message');
        const status = await page.evaluate(() => {
          const row = document.querySelector('tr[data-account-id="acc-2"]');
          const dot = row.querySelector(".status-dot, .account-status-dot, [class*='dot']");
          const word = [...row.querySelectorAll(".account-status *")].find((e) => e.children.length === 0 && e.textContent.trim() === "Connected");
          const msg = document.querySelector('tr[data-account-id="acc-1"] .account-status-message');
          const d = dot?.getBoundingClientRect();
          const w = word?.getBoundingClientRect();
          return {
            beside: !!d && !!w && d.top + d.height / 2 > w.top && d.top + d.height / 2 < w.bottom && d.right <= w.left,
            reason: msg.textContent,
            cut: msg.scrollHeight > msg.clientHeight + 1 || msg.scrollWidth > msg.clientWidth + 1,
          };
        });
        if (!status.beside) faults.push("accounts: the status dot is not beside \"Connected\"");
        // Shown whole: a tooltip is no way to read it in the window (nor with the keyboard).
        if (status.cut) faults.push(`accounts: the status reason is cut ("${status.reason}")`);

        const row = (id) => page.locator(`tr[data-account-id="${id}"]`);
        faults.push(...(await dialog(page, "dialog-add-account", () => page.getByRole("button", { name: "+ Add Account" }).click())));
        faults.push(...(await dialog(page, "dialog-auto-reply", () => row("acc-2").getByRole("button", { name: "Configure" }).click())));
        faults.push(...(await dialog(page, "dialog-live-mode", () => row("acc-2").getByRole("button", { name: "Live", exact: true }).click())));
        faults.push(...(await dialog(page, "dialog-remove-account", () => row("acc-3").getByRole("button", { name: "Remove" }).click())));
        await page.click('[data-tab="help"]');
        faults.push(...(await dialog(page, "dialog-feedback", () => page.getByRole("button", { name: "Send Feedback" }).click())));
        faults.push(...(await dialog(page, "dialog-rerun-wizard", () => page.getByRole("button", { name: "Rerun Setup Wizard" }).click())));
        if (errors.length) faults.push(...errors.map((e) => `page error: ${e}`));
        report(faults);
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "layout: after a dialog from the tray closes, Page Down and Home scroll the page again",
      async () => {
        const { page } = await openSetUp();
        // The focus on the Accounts tab when the tray asks for the feedback form: the form
        // opens over Help, and the button it came from is gone when it closes.
        await page.click('[data-tab="accounts"]');
        await page.focus('[data-panel="accounts"] .view-actions button');
        await page.evaluate(() => {
          window.__fake.handlers.take_pending_feedback_request = () => true;
          window.__fake.emit("feedback:open", {});
        });
        await page.waitForSelector('[data-tab="help"].is-active');
        await page.waitForSelector('[role="dialog"]');
        // Closed from the keyboard: the pointer never shows the browser which view is meant.
        await page.mouse.move(0, 0);
        await page.keyboard.press("Escape");
        await page.waitForSelector('[role="dialog"]', { state: "detached" });
        const top = () =>
          page.$eval('[data-panel="help"]', (panel) => {
            const scroller = [panel, ...panel.querySelectorAll("*")].find(
              (c) => c.scrollHeight > c.clientHeight + 1 && /auto|scroll/.test(getComputedStyle(c).overflowY),
            );
            return scroller ? scroller.scrollTop : -1;
          });
        for (const key of ["PageDown", "End", "Home"]) {
          const was = await top();
          await page.keyboard.press(key);
          await page.waitForTimeout(250); // smooth scrolling ends well inside this
          const now = await top();
          const focus = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 60));
          assert(key === "Home" ? now === 0 && was > 0 : now > was, `${key} after the dialog: scrollTop ${was} -> ${now} (focus on ${focus})`);
        }
        await page.close();
      },
    ],
    [
      "layout at 920 x 760: the wizard's steps share one column and each opens at its top",
      async () => {
        const { page, errors } = await openApp({}, { viewport: WINDOW });
        await page.evaluate(() => {
          window.__fake.handlers.validate_model_config = () => null;
          window.__fake.handlers.set_model_api_key = () => null;
          // An inbox with nothing in it: the review step has its frame and nothing to judge.
          window.__fake.handlers.fetch_inbox_messages = () => [];
        });
        await page.waitForSelector(".wizard");
        const faults = await check(page, "wizard-consent");
        // Room to scroll on every step, short ones too (below the part the pictures show).
        const room = await page.addStyleTag({ content: ".wizard-content::after { content: ''; display: block; height: 2000px; }" });
        await page.getByRole("button", { name: "No thanks" }).click();
        const columns = [];
        for (let step = 1; step <= 5; step++) {
          // The review step fills the window and scrolls inside: no extra room below it.
          if (step === 5) await room.evaluate((tag) => tag.remove());
          await page.waitForSelector(`.wizard[data-step="${step}"]`);
          if (step === 5) await page.waitForSelector(".wizard-review");
          faults.push(...(await check(page, `wizard-step-${step}`)));
          const view = await page.evaluate(() => {
            const main = document.querySelector(".wizard-content");
            const r = main.firstElementChild.getBoundingClientRect();
            // Where the step's text starts: its first element that holds text of its own.
            const first = [...main.querySelectorAll("*")].find(
              (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.data.trim()) && el.getBoundingClientRect().width > 0,
            );
            const scrolled = [main, ...main.querySelectorAll("*")].filter((el) => el.scrollTop > 0).length;
            return { left: Math.round(r.left), width: Math.round(r.width), text: Math.round(first.getBoundingClientRect().left), scrolled };
          });
          columns.push(view);
          if (view.scrolled > 0) faults.push(`wizard-step-${step}: opens scrolled`);
          if (step === 3) await page.getByPlaceholder("sk-ant-...").fill("sk-ant-api03-e2e-0123456789abcdef");
          if (step === 5) break;
          // Leave the step scrolled to its end, as a user reading it does.
          await page.evaluate(() => {
            const main = document.querySelector(".wizard-content");
            main.scrollTop = main.scrollHeight;
          });
          await page.locator(".wizard-footer .btn-primary").click();
        }
        const first = columns[0];
        columns.forEach((c, i) => {
          // Steps 1 to 4 are the column itself; the review step's box is its scroll area,
          // which reaches the window's edge, so there only where its text starts is compared.
          if (i < 4 && (Math.abs(c.left - first.left) > 1 || Math.abs(c.width - first.width) > 1)) faults.push(`wizard-step-${i + 1}: column ${c.left}+${c.width}, step 1's ${first.left}+${first.width}`);
          if (Math.abs(c.text - first.text) > 1) faults.push(`wizard-step-${i + 1}: its text starts at ${c.text}, step 1's at ${first.text}`);
        });
        if (errors.length) faults.push(...errors.map((e) => `page error: ${e}`));
        report(faults);
        await page.close();
      },
    ],
  ];
}
