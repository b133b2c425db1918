// Browser tests of the accounts area and of opening dropped messages, run by run.mjs with
// its helpers. The fake native side's handlers and state are changed from the page.
import { join } from "node:path";
import { shotChecked } from "./layout.mjs";

const NEWSLETTER = [
  "From: Weekly Digest <news@digest.example.com>",
  "To: maria.lindqvist@gmail.com",
  "Subject: =?utf-8?Q?Caf=C3=A9_news_this_week?=",
  "List-Id: Digest <digest.example.com>",
  "List-Unsubscribe: <https://digest.example.com/unsubscribe?u=42>",
  "MIME-Version: 1.0",
  'Content-Type: multipart/alternative; boundary="b1"',
  "",
  "--b1",
  "Content-Type: text/plain; charset=utf-8",
  "",
  "Short",
  "--b1",
  "Content-Type: text/html; charset=utf-8",
  "Content-Transfer-Encoding: quoted-printable",
  "",
  "<html><body><p>Hello from the caf=C3=A9.</p><script>window.__pwned =3D 1</script>",
  '<img src=3D"x" onerror=3D"window.__pwned =3D 2"><p>Second paragraph.</p></body></html>',
  "--b1--",
  "",
].join("\r\n");

export function accountsTests({ openApp, expectText, assert, artifacts }) {
  return [
    [
      "accounts: connect an iCloud account through the add-account dialog",
      async () => {
        const { page, errors } = await openApp();
        await page.waitForSelector(".accounts-table tbody tr");
        await page.evaluate(() => {
          window.__fake.handlers.connect_icloud_account = (args) => {
            const account = {
              id: "acc-new",
              provider: "icloud",
              email: args.email,
              status: "connected",
              enabled: true,
              contactsSyncEnabled: true,
              contactsScopeGranted: true,
              sendScopeGranted: true,
            };
            window.__fake.state.accounts.push(account);
            setTimeout(() => window.__tovrandEvent("account:added", JSON.stringify(account)), 30);
            return account;
          };
        });
        await page.getByRole("button", { name: "+ Add Account" }).click();
        await page.waitForSelector('[role="dialog"][aria-labelledby="add-account-modal-title"]');
        await page.getByRole("button", { name: "iCloud", exact: true }).click();
        await page.fill('input[type="email"]', "anna.berg@icloud.com");
        await page.fill('input[placeholder="App-specific password (xxxx-xxxx-xxxx-xxxx)"]', "abcd-efgh-ijkl-mnop");
        await expectText(page, ".field-adornment .account-type-badge", "Personal");
        await page.getByRole("button", { name: "Show" }).click();
        assert((await page.inputValue('input[placeholder^="App-specific"]')) === "abcd-efgh-ijkl-mnop", "password");
        await shotChecked(page, join(artifacts, "accounts-add-dialog.png"));
        await page.getByRole("button", { name: "Connect iCloud" }).click();
        await page.waitForSelector('tr[data-account-id="acc-new"]');
        await page.waitForSelector('[role="dialog"][aria-labelledby="add-account-modal-title"]', { state: "detached" });
        const rows = await page.$$eval(".accounts-table tbody tr", (trs) => trs.map((tr) => tr.dataset.accountId));
        assert(rows.join(",") === "acc-1,acc-2,acc-3,acc-new", `rows: ${rows.join(",")}`);
        const call = await page.evaluate(() => window.__fake.calls.find((c) => c.cmd === "connect_icloud_account"));
        assert(
          call.args.email === "anna.berg@icloud.com" && call.args.password === "abcd-efgh-ijkl-mnop",
          `connect args: ${JSON.stringify(call.args)}`,
        );
        await page.waitForTimeout(100); // the event arrives after the answer; still one row
        assert((await page.$$('tr[data-account-id="acc-new"]')).length === 1, "one row for the new account");
        await page.mouse.move(0, 0);
        await shotChecked(page, join(artifacts, "accounts-page.png"));
        await page.click('tr[data-account-id="acc-2"] >> text=Details');
        await expectText(page, ".account-detail", "Showing all activity recorded for this account.");
        await shotChecked(page, join(artifacts, "accounts-detail.png"));
        await page.keyboard.press("Escape");
        await page.waitForSelector(".accounts-table");
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      'learning banner: "1 of 3 accounts in Learning Mode" and going live through the confirmation',
      async () => {
        const { page } = await openApp();
        await page.evaluate(() => {
          const state = window.__fake.state;
          window.__fake.handlers.update_account_preferences = (args) => {
            const a = state.accounts.find((x) => x.id === args.id);
            if (args.enabled != null) a.enabled = args.enabled;
            if (args.mode != null) a.mode = args.mode;
            setTimeout(() => window.__tovrandEvent("account:updated", JSON.stringify(a)), 10);
            return a;
          };
          const outlook = state.accounts.find((a) => a.id === "acc-3");
          outlook.enabled = true;
          window.__tovrandEvent("account:updated", JSON.stringify(outlook));
        });
        await expectText(page, '[data-testid="learning-banner"]', "1 of 3 accounts in Learning Mode");
        await page.click('[data-testid="learning-banner"] .banner-toggle');
        await expectText(page, ".banner-list", "m.lindqvist@icloud.com");
        await shotChecked(page, join(artifacts, "learning-banner.png"));
        await page.getByRole("button", { name: "Switch all to Live" }).click();
        await page.waitForSelector(".live-dialog");
        await expectText(
          page,
          ".live-dialog",
          "About to enable Live Mode for m.lindqvist@icloud.com. There's no previewed backlog to run; Tovrand will start acting on new mail automatically.",
        );
        await shotChecked(page, join(artifacts, "enable-live-dialog.png"));
        // Escape cancels; nothing changes.
        await page.keyboard.press("Escape");
        await page.waitForSelector(".live-dialog", { state: "detached" });
        assert(!(await page.evaluate(() => window.__fake.calls.some((c) => c.cmd === "update_account_preferences"))), "no change");

        // Refused by the native side: the account stays in Learning and the banner says why.
        await page.evaluate(() => {
          const store = window.__fake.handlers.update_account_preferences;
          window.__fake.handlers.update_account_preferences = () => {
            window.__fake.handlers.update_account_preferences = store;
            throw "Could not save accounts.json: Permission denied";
          };
        });
        await page.getByRole("button", { name: "Go Live" }).click();
        await page.getByRole("button", { name: "Enable Live Mode" }).click();
        await expectText(
          page,
          '[data-testid="learning-banner-error"]',
          "Could not switch to Live mode for m.lindqvist@icloud.com: Could not save accounts.json: Permission denied. The change was undone.",
        );
        await expectText(page, '[data-testid="learning-banner"]', "1 of 3 accounts in Learning Mode");
        await expectText(page, 'tr[data-account-id="acc-2"] .run-mode-toggle .is-selected', "Learning");
        await shotChecked(page, join(artifacts, "learning-banner-refused.png"));

        await page.getByRole("button", { name: "Go Live" }).click();
        await page.getByRole("button", { name: "Enable Live Mode" }).click();
        await page.waitForSelector('[data-testid="learning-banner"]', { state: "detached" });
        const call = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "update_account_preferences").at(-1));
        assert(
          JSON.stringify(call.args) === JSON.stringify({ id: "acc-2", enabled: true, autoUnsubscribeEnabled: null, mode: "live" }),
          `go-live args: ${JSON.stringify(call.args)}`,
        );
        await expectText(page, 'tr[data-account-id="acc-2"] .run-mode-toggle .is-selected', "Live");
        await page.close();
      },
    ],
    [
      "a dropped .eml file is judged in the Dropzone, its markup shown as text only",
      async () => {
        const { page, errors } = await openApp();
        await page.evaluate((raw) => {
          window.__fake.handlers.read_file = ({ path }) => {
            if (!path.toLowerCase().endsWith(".eml")) throw "Only .eml files can be opened here.";
            return raw;
          };
          window.__fake.handlers.get_apple_mail_eml = () => {
            throw "NO_SELECTION";
          };
        }, NEWSLETTER);
        await page.click('[data-tab="dropzone"]');
        await page.waitForSelector('[data-panel="dropzone"] [data-testid="drop-area"]');
        // The closed mailbox, and the open one while a drag is over the window (the picture's
        // check fails a pictograph without a glyph).
        await expectText(page, '[data-panel="dropzone"] [data-testid="drop-cue"]', "📧");
        await page.evaluate(() => window.__tovrandEvent("webview:drag-enter", JSON.stringify({ paths: [], position: { x: 400, y: 300 } })));
        await expectText(page, '[data-panel="dropzone"] [data-testid="drop-cue"]', "📬");
        await expectText(page, '[data-panel="dropzone"] [data-testid="drop-area"]', "Release to analyze");
        await shotChecked(page, join(artifacts, "dropzone-dragging.png"));
        // The Gmail-web box stands clear under the hint line, at every width the window takes.
        for (const viewport of [{ width: 1200, height: 800 }, { width: 920, height: 760 }, { width: 760, height: 700 }]) {
          await page.setViewportSize(viewport);
          const gap = await page.$eval('[data-panel="dropzone"] [data-testid="drop-area"]', (area) => {
            const hint = area.querySelector(".field-hint").getBoundingClientRect();
            const steps = area.querySelector(".gmail-steps");
            const box = steps.getBoundingClientRect();
            // Its title reads from the box's left edge, as its numbered steps do.
            const range = document.createRange();
            range.selectNodeContents(steps.querySelector(".field-label"));
            return { gap: Math.round(box.top - hint.bottom), titleInset: Math.round(range.getBoundingClientRect().left - box.left) };
          });
          assert(gap.gap >= 4, `at ${viewport.width} the Gmail-web box starts ${gap.gap}px under the hint line`);
          assert(gap.titleInset <= 24, `at ${viewport.width} the Gmail-web box's title starts ${gap.titleInset}px in from its edge`);
        }
        await page.setViewportSize({ width: 1200, height: 800 });
        await page.evaluate(() => window.__tovrandEvent("webview:drag-leave", JSON.stringify({})));
        await expectText(page, '[data-panel="dropzone"] [data-testid="drop-cue"]', "📧");
        const drop = (paths) =>
          page.evaluate(
            (p) => window.__tovrandEvent("webview:drag-drop", JSON.stringify({ paths: p, position: { x: 400, y: 300 } })),
            paths,
          );

        await drop(["/home/maria/Documents/notes.txt"]);
        await expectText(page, ".drop-error", "Only .eml files can be opened here.");
        await drop([]);
        await expectText(
          page,
          ".drop-error",
          "No email is selected in Mail. Click an email in Mail.app first, then drag it here.",
        );

        await drop(["/home/maria/Downloads/Weekly digest.eml", "/home/maria/Downloads/other.eml"]);
        await page.waitForSelector('[data-testid="drop-result"]');
        await expectText(page, '[data-testid="drop-result"]', "Café news this week");
        const reads = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "read_file").map((c) => c.args.path));
        assert(reads.at(-1) === "/home/maria/Downloads/Weekly digest.eml", `read: ${reads.join(", ")}`);
        const unsafe = await page.evaluate(() => ({
          pwned: window.__pwned,
          elements: document.querySelectorAll('[data-testid="drop-result"] script, [data-testid="drop-result"] img').length,
        }));
        assert(unsafe.pwned === undefined && unsafe.elements === 0, `mail markup became live: ${JSON.stringify(unsafe)}`);
        await shotChecked(page, join(artifacts, "dropzone-message.png"));
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "accounts: start-up notices replayed after ready, and a watcher's error that survives a tab switch",
      async () => {
        const unreadable = "accounts.json could not be read (line 1: unexpected end of input); it was moved aside.";
        const { page, errors } = await openApp(undefined, {
          notices: [
            ["keychain:unavailable", {}],
            ["accounts:load_failed", { message: unreadable }],
          ],
        });
        await expectText(page, ".keychain-banner", "couldn't access your keychain");
        await expectText(page, '[data-testid="accounts-load-error"]', unreadable);
        await page.waitForSelector('tr[data-account-id="acc-2"]');
        await page.evaluate(() => window.__fake.status("acc-2", "error", "IMAP connect: Connection refused"));
        await expectText(page, 'tr[data-account-id="acc-2"] .account-status', "Error");
        await expectText(page, 'tr[data-account-id="acc-2"] .account-status-message', "IMAP connect: Connection refused");
        await shotChecked(page, join(artifacts, "accounts-status-error.png"));
        // The page reads the accounts again when the tab comes back; the native side answers
        // the watcher's status, so the row tells the same truth.
        await page.click('[data-tab="help"]');
        await page.click('[data-tab="accounts"]');
        await page.waitForSelector('tr[data-account-id="acc-2"]');
        await expectText(page, 'tr[data-account-id="acc-2"] .account-status-message', "IMAP connect: Connection refused");
        const reads = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "get_accounts").length);
        assert(reads >= 3, `the accounts were read ${reads} times`);
        await expectText(page, '[data-testid="accounts-load-error"]', unreadable);
        // A server's refusal reads in its own words, without the IMAP client's wrapper.
        await page.evaluate(() => window.__fake.status("acc-2", "error", 'Login failed: No("[AUTHENTICATIONFAILED] Authentication failed.")'));
        await expectText(page, 'tr[data-account-id="acc-2"] .account-status-message', "Login failed: Authentication failed.");
        const entries = await page.evaluate(() =>
          window.__tovrand_diagnostics_store__.entries.filter((e) => e.title === "Accounts could not be read").length,
        );
        assert(entries === 1, `${entries} diagnostics entries for the unreadable accounts`);
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "accounts: the bridge refuses each command in turn and the page says so, never an empty or a changed list",
      async () => {
        const { page, errors } = await openApp();
        await page.waitForSelector('tr[data-account-id="acc-3"]');
        const refuse = (cmd, text) => page.evaluate(([c, t]) => { window.__fake.refused = window.__fake.refused ?? {}; const keep = window.__fake.refused[c] ?? window.__fake.handlers[c]; window.__fake.refused[c] = keep; window.__fake.handlers[c] = () => { throw t; }; }, [cmd, text]);
        const allow = (cmd) => page.evaluate((c) => { window.__fake.handlers[c] = window.__fake.refused[c]; }, cmd);

        // The list: the sidebar still counts the accounts the frame knows; the page does not
        // claim there are none.
        await refuse("get_accounts", "accounts.json is locked");
        await page.click('[data-tab="help"]');
        await page.click('[data-tab="accounts"]');
        await expectText(page, '[data-testid="accounts-list-error"]', "Could not load your accounts: accounts.json is locked");
        assert((await page.getByText("No accounts connected yet.").count()) === 0, "an unreadable list read as no accounts");
        await expectText(page, '[data-tab="accounts"] .tab-badge', "2 of 3");
        await allow("get_accounts");
        await page.getByRole("button", { name: "Retry" }).click();
        await page.waitForSelector('tr[data-account-id="acc-3"]');

        // A switch: undone, and said so.
        await refuse("update_account_preferences", "disk full");
        await page.locator('tr[data-account-id="acc-3"]').getByRole("switch", { name: "Enable account" }).click();
        await expectText(page, '[data-testid="accounts-change-error"]', "Could not enable the account for maria@lindqvist-design.com: disk full. The change was undone.");
        const checked = await page.locator('tr[data-account-id="acc-3"]').getByRole("switch", { name: "Enable account" }).getAttribute("aria-checked");
        assert(checked === "false", `the refused switch reads ${checked}`);

        // A removal: the confirmation stays, with the refusal in it.
        await refuse("remove_account", "account is busy");
        await page.locator('tr[data-account-id="acc-3"]').getByRole("button", { name: "Remove" }).click();
        await page.getByRole("button", { name: "Remove account" }).click();
        await expectText(page, '[role="alertdialog"] [role="alert"]', "Could not remove the account: account is busy");
        await shotChecked(page, join(artifacts, "accounts-refused-removal.png"));
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "accounts: a sign-in with no OAuth client fails at once, in the dialog and after Reconnect",
      async () => {
        const { page } = await openApp();
        const noClient = "Google sign-in is not configured: set googleClientId in the settings.";
        await page.evaluate((text) => {
          window.__fake.handlers.connect_gmail_account = () => {
            throw text;
          };
        }, noClient);
        await page.getByRole("button", { name: "+ Add Account" }).click();
        await page.getByRole("button", { name: "Connect with Google" }).click();
        await expectText(page, '[role="dialog"] .connect-error', noClient);
        await shotChecked(page, join(artifacts, "accounts-signin-not-configured.png"));
        await page.keyboard.press("Escape");
        await page.waitForSelector('[role="dialog"]', { state: "detached" });
        await page.evaluate(() => window.__fake.status("acc-1", "needs_reauth", "Re-authorization required"));
        await page.getByRole("button", { name: "Reconnect" }).click();
        await expectText(page, '[data-testid="accounts-connect-error"]', noClient);
        await page.close();
      },
    ],
    [
      "accounts table at the default 920 x 760 window: every column in view, the sticky cell opaque on hover",
      async () => {
        const { page } = await openApp(undefined, { viewport: { width: 920, height: 760 } });
        await page.waitForSelector('tr[data-account-id="acc-3"]');
        await page.evaluate(() => window.__fake.status("acc-1", "error", "Gmail history request failed: 503 Service Unavailable"));
        await page.waitForSelector('tr[data-account-id="acc-1"] .account-status-message');
        const layout = await page.evaluate(() => {
          const wrap = document.querySelector(".accounts-table-wrap").getBoundingClientRect();
          const inView = (el) => {
            const r = el.getBoundingClientRect();
            return r.left >= wrap.left - 0.5 && r.right <= wrap.right + 0.5 && r.right <= window.innerWidth;
          };
          const rows = [...document.querySelectorAll(".accounts-table tbody tr")];
          return {
            overflow: document.querySelector(".accounts-table-wrap").scrollWidth -
              document.querySelector(".accounts-table-wrap").clientWidth,
            hidden: rows.flatMap((tr) =>
              [...tr.querySelectorAll("td:nth-child(5) *, .row-actions button")]
                .filter((el) => el.getClientRects().length > 0 && !inView(el))
                .map((el) => `${tr.dataset.accountId}: ${el.textContent.trim().slice(0, 20)}`),
            ),
          };
        });
        assert(layout.overflow <= 0, `the table scrolls sideways by ${layout.overflow}px`);
        assert(layout.hidden.length === 0, `out of view: ${layout.hidden.join("; ")}`);
        await page.hover('tr[data-account-id="acc-2"] td:nth-child(3)');
        const background = await page.$eval('tr[data-account-id="acc-2"] td.col-account', (td) => getComputedStyle(td).backgroundColor);
        assert(/^rgb\(/.test(background), `the sticky cell is see-through on hover: ${background}`);
        await shotChecked(page, join(artifacts, "accounts-920x760.png"));
        await page.close();
      },
    ],
    [
      "a fresh install opens the first-run wizard",
      async () => {
        const { page } = await openApp({});
        await page.waitForSelector(".wizard");
        await page.waitForSelector('[role="dialog"][aria-labelledby]');
        await shotChecked(page, join(artifacts, "fresh-install.png"));
        // The usage question over the wizard: its paragraph and list read as one text, evenly
        // spaced inside the dialog, not set apart by stacked margins.
        const spacing = await page.$eval('[role="dialog"] .modal-body', (body) => {
          const [p, ul] = [body.querySelector("p"), body.querySelector("ul")].map((e) => e.getBoundingClientRect());
          const b = body.getBoundingClientRect();
          return { title: body.parentElement.querySelector("h2").textContent, above: Math.round(p.top - b.top), between: Math.round(ul.top - p.bottom), below: Math.round(b.bottom - ul.bottom) };
        });
        assert(spacing.title === "Help improve Tovrand?", `dialog over the wizard: ${spacing.title}`);
        assert(spacing.between <= 24 && spacing.above <= 24 && spacing.below <= 24, `the usage dialog's spacing: ${JSON.stringify(spacing)}`);
        await page.close();
      },
    ],
  ];
}
