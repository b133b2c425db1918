// Browser tests of the mailbox tabs: the Inbox Cleaner scans through the fake bridge and
// the fake model server and applies its plan; the Activity tab filters and searches.
import { join } from "node:path";
import { shotChecked } from "./layout.mjs";

const listMessage = (n) => ({
  accountId: "acc-1",
  seq: n,
  uid: 500 + n,
  messageId: `<weekly-${n}@deals.example>`,
  threadId: `t${n}`,
  isRead: true,
  from: "Deals Weekly <news@deals.example>",
  to: "maria.lindqvist@gmail.com",
  subject: `This week's deals ${n}`,
  body: "This week: three deals picked for your studio.",
  unsubscribeLinks: [],
  listId: "<weekly.deals.example>",
  subscriptionScore: 0,
  autoSubmitted: false,
  bulk: false,
});

// Holds the page's calls of the named commands until `__release(cmd)`, so a test can look
// at the screen a long native call leaves up.
function installHolds(page, cmds) {
  return page.evaluate((names) => {
    const bridge = window.webkit.messageHandlers.tovrand;
    const post = bridge.postMessage.bind(bridge);
    const hold = new Set(names);
    const waiting = {};
    bridge.postMessage = (text) => {
      const { cmd } = JSON.parse(text);
      if (!hold.has(cmd)) return post(text);
      return new Promise((resolve) => (waiting[cmd] ??= []).push(() => resolve(post(text))));
    };
    window.__held = (cmd) => (waiting[cmd] ?? []).length;
    window.__release = (cmd) => {
      hold.delete(cmd);
      (waiting[cmd] ?? []).splice(0).forEach((go) => go());
    };
  }, cmds);
}

export function mailboxTests({ openApp, expectText, assert, artifacts, fakeModel }) {
  const tests = [];
  if (fakeModel) {
    tests.push([
      "inbox cleaner: ten messages of one list make one card, the apply button counts ten emails, and all are archived but the one edited by hand",
      async () => {
        await fakeModel.reset();
        await fakeModel.configure({ replyText: '{"category":"newsletter","confidence":92,"reasoning":"a weekly list"}' });
        const { page, errors } = await openApp(
          {
            "tovrand:onboardingComplete": "true",
            "tovrand:rules": JSON.stringify([{ id: "newsletter", category: "newsletter", label: "Newsletter", threshold: 70, action: "archive", enabled: true, folder: "" }]),
            "tovrand:modelConfig": JSON.stringify({ provider: "anthropic", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3" }),
          },
          { modelKey: "sk-e2e-key" },
        );
        await page.evaluate((messages) => {
          window.__fake.handlers.fetch_inbox_messages = () => messages;
          window.__fake.handlers.apply_mail_action = () => null;
        }, Array.from({ length: 10 }, (_, i) => listMessage(i + 1)));
        await installHolds(page, ["fetch_inbox_messages", "apply_mail_action"]);
        await page.click('.sidebar .tab-button:has-text("Inbox Cleaner")');
        await page.click('button:has-text("Scan Inbox")');
        // Fetching: the native side reports the account and a first share of the progress.
        await page.waitForFunction(() => window.__held("fetch_inbox_messages") === 1);
        await page.evaluate(() => {
          window.__tovrandEvent("inbox:fetch:progress", JSON.stringify({ fraction: 0 }));
          window.__tovrandEvent("inbox:fetch:account", JSON.stringify({ accountId: "acc-1", email: "maria.lindqvist@gmail.com", provider: "gmail", status: "fetching" }));
          window.__tovrandEvent("inbox:fetch:progress", JSON.stringify({ fraction: 0.4 }));
        });
        await expectText(page, ".cleaner", "Gathering messages…");
        await shotChecked(page, join(artifacts, "inbox-cleaner-fetching.png"));
        // List mail is judged from its headers without the model: the scan goes straight on.
        await page.evaluate(() => window.__release("fetch_inbox_messages"));
        await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Clean 10 emails"), null).catch(async (e) => {
          await shotChecked(page, join(artifacts, "inbox-cleaner-stuck.png"));
          throw e;
        });
        await shotChecked(page, join(artifacts, "inbox-cleaner-preview.png"));
        // The first message's actions edited by hand: it alone is moved, no rule changes.
        await page.click('.cleaner-card button:has-text("Explain") >> nth=0');
        await page.click('button:has-text("Edit actions on this message")');
        await page.click('.message-action-editor button:has-text("Move")');
        await page.fill('.message-action-editor input[aria-label="Folder"]', "Reading");
        await shotChecked(page, join(artifacts, "inbox-cleaner-edit-actions.png"));
        await page.click('.message-action-editor button:has-text("Apply to this message")');
        await expectText(page, '[role="dialog"]', 'Move to "Reading"');
        await page.click('[role="dialog"] button[aria-label="Close"]');
        await page.click('button:has-text("Clean 10 emails")');
        // Applying: the first four mail actions are in flight.
        await page.waitForFunction(() => window.__held("apply_mail_action") === 4);
        await expectText(page, ".cleaner", "Applying rules");
        await expectText(page, ".cleaner", "10 emails left");
        // The status line tells the run is going on, not "Watching".
        await expectText(page, ".sidebar", "Applying rules");
        await shotChecked(page, join(artifacts, "inbox-cleaner-applying.png"));
        await page.evaluate(() => window.__release("apply_mail_action"));
        await expectText(page, "h2", "Inbox cleaned");
        // One account live, one learning: the done screen says what happens to new mail in each.
        await expectText(page, ".cleaner-done", "From now on, Tovrand handles new emails automatically in your Live accounts; in Learning mode it only shows what it would do.");
        await shotChecked(page, join(artifacts, "inbox-cleaner-done.png"));
        const actions = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => c.args));
        const moved = actions.filter((a) => a.action === "move_to_folder");
        assert(actions.length === 10 && moved.length === 1 && moved[0].seq === 1 && moved[0].folder === "Reading", `actions: ${JSON.stringify(actions.map((a) => a.action))}`);
        assert(actions.filter((a) => a.action === "archive").length === 9, `actions: ${JSON.stringify(actions.map((a) => a.action))}`);
        const fetchArgs = await page.evaluate(() => window.__fake.calls.find((c) => c.cmd === "fetch_inbox_messages").args);
        assert(fetchArgs.days === 1 && fetchArgs.accountIds.join() === "acc-1,acc-2", `fetch: ${JSON.stringify(fetchArgs)}`);
        const items = await page.evaluate(() => JSON.parse(localStorage.getItem("tovrand:activity") || "[]"));
        assert(items.filter((i) => i.action === "archived").length === 9 && items.filter((i) => i.action === "moved").length === 1, `activity: ${items.map((i) => i.action).join()}`);
        const rules = await page.evaluate(() => JSON.parse(localStorage.getItem("tovrand:rules") || "[]"));
        assert(rules.length === 1 && rules[0].action === "archive", `rules: ${JSON.stringify(rules)}`);
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ]);
  }
  if (fakeModel) {
    tests.push([
      "inbox cleaner: the classifying bar, then a refinement from the explain dialog and its undo",
      async () => {
        await fakeModel.reset();
        await fakeModel.configure({ replyText: '{"category":"personal","confidence":88,"reasoning":"a note from a friend"}', latencyMs: 1500 });
        const { page, errors } = await openApp(
          {
            "tovrand:onboardingComplete": "true",
            "tovrand:rules": JSON.stringify([{ id: "newsletter", category: "newsletter", label: "Newsletter", threshold: 70, action: "archive", enabled: true, folder: "" }]),
            "tovrand:modelConfig": JSON.stringify({ provider: "anthropic", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3" }),
          },
          { modelKey: "sk-e2e-key" },
        );
        const notes = ["Ines Alvarez <ines@studio.example>", "Tom Becker <tom@friends.example>", "Lea Kim <lea@family.example>"].map((from, i) => ({
          ...listMessage(i + 1),
          from,
          subject: `Dinner on Friday? ${i + 1}`,
          body: "Are you free on Friday evening? We could try the new place downtown.",
          listId: null,
        }));
        await page.evaluate((messages) => {
          window.__fake.handlers.fetch_inbox_messages = () => messages;
        }, notes);
        await page.click('.sidebar .tab-button:has-text("Inbox Cleaner")');
        await page.click('button:has-text("Scan Inbox")');
        await expectText(page, ".cleaner", "Classifying 3 messages");
        await page.waitForFunction(() => document.querySelectorAll(".cleaner-classifying li").length === 3);
        await shotChecked(page, join(artifacts, "inbox-cleaner-classifying.png"));
        await expectText(page, "p", "No messages from the past 1 day matched your rules.");
        // A refinement from the explain dialog reaches the frame's lists, and its undo too.
        await page.click('.cleaner-pane button:has-text("Explain") >> nth=0');
        await expectText(page, '[role="tab"]', "Explain / Refine");
        await page.click('button:has-text("Add studio.example to allowlist")');
        await expectText(page, "li", "Applied: Add studio.example to allowlist");
        const allowed = () => page.evaluate(() => JSON.parse(localStorage.getItem("tovrand:allowlist") || "[]").map((e) => e.domain));
        assert((await allowed()).includes("studio.example"), `allowlist: ${await allowed()}`);
        await page.click('.cleaner-applied button:has-text("Undo")');
        await expectText(page, "li", "Undone");
        assert(!(await allowed()).includes("studio.example"), `allowlist after undo: ${await allowed()}`);
        await shotChecked(page, join(artifacts, "inbox-cleaner-refine.png"));
        const paths = (await fakeModel.requests()).map((r) => r.path);
        assert(paths.filter((p) => p === "/v1/messages").length >= 3, `model calls: ${paths.join()}`);
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ]);
  }
  if (fakeModel) {
    tests.push([
      "inbox cleaner: a refinement the native side refuses says so in the dialog, and nothing reads as done",
      async () => {
        await fakeModel.reset();
        const { page, errors } = await openApp(
          {
            "tovrand:onboardingComplete": "true",
            "tovrand:rules": JSON.stringify([{ id: "newsletter", category: "newsletter", label: "Newsletter", threshold: 70, action: "archive", enabled: true, folder: "" }]),
            "tovrand:modelConfig": JSON.stringify({ provider: "anthropic", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3" }),
            "tovrand:settings": JSON.stringify({ autoUnsubscribeByDefault: true }),
          },
          { modelKey: "sk-e2e-key" },
        );
        // accounts.json cannot be written: the answer the native side gives then.
        const refusal = "Could not save accounts.json: Permission denied";
        await page.evaluate(([messages, text]) => {
          window.__fake.handlers.fetch_inbox_messages = () => messages;
          window.__fake.handlers.update_account_preferences = () => {
            throw text;
          };
        }, [[{ ...listMessage(1), unsubscribeLinks: ["https://deals.example/unsubscribe"] }], refusal]);
        await page.click('.sidebar .tab-button:has-text("Inbox Cleaner")');
        await page.click('button:has-text("Scan Inbox")');
        await page.click('.cleaner-card button:has-text("Explain") >> nth=0');
        await page.click('[role="dialog"] button:has-text("Disable auto-unsubscribe for this account")');
        await expectText(page, '[role="dialog"] [role="alert"]', `“Disable auto-unsubscribe for this account” was not done: ${refusal}`);
        await shotChecked(page, join(artifacts, "inbox-cleaner-refinement-refused.png"));
        const sent = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "update_account_preferences").map((c) => c.args));
        assert(sent.length === 1 && sent[0].id === "acc-1" && sent[0].autoUnsubscribeEnabled === false, `update_account_preferences: ${JSON.stringify(sent)}`);
        const dialog = await page.textContent('[role="dialog"]');
        assert(!dialog.includes("Applied:"), `the dialog lists the refused change as applied: ${dialog}`);
        // The offer stays, since auto-unsubscribe is still on for the account.
        assert(dialog.includes("Disable auto-unsubscribe for this account"), "the refinement is no longer offered");
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ]);
  }
  // A user with the newsletter rule and a model, on the Inbox Cleaner tab.
  const NEWSLETTER_RULE = JSON.stringify([{ id: "newsletter", category: "newsletter", label: "Newsletter", threshold: 70, action: "archive", enabled: true, folder: "" }]);
  const openCleaner = async () => {
    const opened = await openApp(
      {
        "tovrand:onboardingComplete": "true",
        "tovrand:rules": NEWSLETTER_RULE,
        "tovrand:modelConfig": JSON.stringify({ provider: "anthropic", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3" }),
      },
      { modelKey: "sk-e2e-key" },
    );
    await opened.page.click('.sidebar .tab-button:has-text("Inbox Cleaner")');
    return opened;
  };
  const waitForButton = (page, text) =>
    page.waitForFunction((t) => [...document.querySelectorAll("button")].some((b) => b.textContent === t), text);
  const note = (n, from) => ({ ...listMessage(n), from, subject: `Dinner on Friday? ${n}`, body: "Are you free on Friday evening?", listId: null });

  if (fakeModel) {
    tests.push([
      "inbox cleaner: an inbox that could not be fetched shows as failed with its text, and the preview never says nothing matched",
      async () => {
        await fakeModel.reset();
        await fakeModel.configure({ replyText: '{"category":"personal","confidence":88,"reasoning":"a note from a friend"}' });
        const { page, errors } = await openCleaner();
        await page.evaluate((messages) => {
          window.__fake.handlers.fetch_inbox_messages = () => messages;
        }, [note(1, "Ines Alvarez <ines@studio.example>")]);
        await installHolds(page, ["fetch_inbox_messages"]);
        await page.click('button:has-text("Scan Inbox")');
        await page.waitForFunction(() => window.__held("fetch_inbox_messages") === 1);
        // The native side reports the iCloud login refused, and the Gmail inbox read.
        await page.evaluate(() => {
          const gmail = { accountId: "acc-1", email: "maria.lindqvist@gmail.com", provider: "gmail" };
          const icloud = { accountId: "acc-2", email: "m.lindqvist@icloud.com", provider: "icloud" };
          window.__fake.emit("inbox:fetch:account", { ...gmail, status: "fetching" });
          window.__fake.emit("inbox:fetch:account", { ...icloud, status: "fetching" });
          window.__fake.emit("inbox:fetch:account", { ...icloud, status: "error", error: "IMAP login failed: [AUTHENTICATIONFAILED] Authentication failed." });
          window.__fake.emit("inbox:fetch:account", { ...gmail, status: "ok", count: 1 });
        });
        await expectText(page, '.cleaner-accounts li[data-status="error"]', "Failed");
        await expectText(page, '.cleaner-accounts li[data-status="error"]', "IMAP login failed: [AUTHENTICATIONFAILED] Authentication failed.");
        await expectText(page, '.cleaner-accounts li[data-status="ok"]', "Fetch complete");
        await shotChecked(page, join(artifacts, "inbox-cleaner-fetch-failed-row.png"));
        await page.evaluate(() => window.__release("fetch_inbox_messages"));
        await expectText(page, "h2", "1 message classified");
        await expectText(page, '[role="alert"]', "1 inbox could not be fetched, so its mail is not in this scan:");
        await expectText(page, '[role="alert"]', "m.lindqvist@icloud.com: IMAP login failed: [AUTHENTICATIONFAILED] Authentication failed.");
        await expectText(page, "p", "No messages from the past 1 day matched your rules in the inboxes that were fetched.");
        const text = await page.innerText(".cleaner");
        assert(!text.includes("matched your rules.\n") && !/matched your rules\.$/m.test(text), `preview: ${text}`);
        await shotChecked(page, join(artifacts, "inbox-cleaner-fetch-failed-preview.png"));
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ]);
  }
  if (fakeModel) tests.push([
    "inbox cleaner: an inbox read only in part says how much of the window was left out, and no headline calls it clean",
    async () => {
      await fakeModel.reset();
      await fakeModel.configure({ replyText: '{"category":"newsletter","confidence":92,"reasoning":"a weekly list"}' });
      const { page, errors } = await openCleaner();
      await page.evaluate((messages) => {
        window.__fake.handlers.fetch_inbox_messages = () => {
          // The native side reports the account's outcome before it answers.
          const gmail = { accountId: "acc-1", email: "maria.lindqvist@gmail.com", provider: "gmail" };
          window.__fake.emit("inbox:fetch:account", { ...gmail, status: "fetching", count: 0 });
          window.__fake.emit("inbox:fetch:account", { ...gmail, status: "ok", count: 500, listed: 500, windowTotal: 5000 });
          window.__fake.emit("inbox:fetch:account", { accountId: "acc-2", email: "m.lindqvist@icloud.com", provider: "icloud", status: "ok", count: 1, listed: 1, windowTotal: 1 });
          return messages;
        };
        window.__fake.handlers.apply_mail_action = () => null;
      }, [listMessage(1)]);
      await page.click('button:has-text("Scan Inbox")');
      await waitForButton(page, "Clean 1 email");
      await expectText(page, ".fetch-shortfalls", "Scanned the newest 500 of 5,000 messages in maria.lindqvist@gmail.com");
      await expectText(page, ".fetch-shortfalls", "4,500 older messages were left out.");
      const preview = await page.innerText(".cleaner");
      assert(!preview.includes("icloud.com"), `only the account read in part is named: ${preview}`);
      await shotChecked(page, join(artifacts, "inbox-cleaner-read-in-part.png"));
      await page.click('button:has-text("Clean 1 email")');
      await expectText(page, "h2", "✓ Scanned mail cleaned");
      await expectText(page, ".cleaner-done .fetch-shortfalls", "Scanned the newest 500 of 5,000 messages in maria.lindqvist@gmail.com");
      const done = await page.innerText(".cleaner-done");
      assert(!done.includes("Inbox cleaned"), `done screen: ${done}`);
      await shotChecked(page, join(artifacts, "inbox-cleaner-read-in-part-done.png"));
      assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    },
  ]);
  if (fakeModel) tests.push([
    "inbox cleaner: Keep → on a list card keeps all of it and ← Back returns it whole; after the apply the plan never comes back",
    async () => {
      const deals = Array.from({ length: 10 }, (_, i) => ({ ...listMessage(i + 1), unsubscribeLinks: ["https://deals.example/u"] }));
      const club = Array.from({ length: 3 }, (_, i) => ({
        ...listMessage(20 + i),
        messageId: `<club-${i}@club.example>`,
        from: "Book Club <news@club.example>",
        subject: `Club news ${i}`,
        listId: "<news.club.example>",
      }));
      const { page, errors } = await openCleaner();
      await page.evaluate((messages) => {
        window.__fake.handlers.fetch_inbox_messages = () => messages;
        window.__fake.handlers.apply_mail_action = () => null;
      }, [...deals, ...club]);
      await page.click('button:has-text("Scan Inbox")');
      await waitForButton(page, "Clean 13 emails");
      const dealsCard = page.locator(".cleaner-card", { hasText: "This week's deals 1" });
      const cardText = () => dealsCard.innerText();
      const cardHas = async (text) => assert((await cardText()).includes(text), `deals card: ${await cardText()}`);
      await cardHas("10 messages of this list");
      await dealsCard.locator('button:has-text("Keep →")').click();
      await waitForButton(page, "Clean 3 emails");
      await expectText(page, '[aria-label="Non-matching messages"] h3', "Non-matching and kept messages");
      await cardHas("KEPT");
      await cardHas("10 messages of this list");
      await shotChecked(page, join(artifacts, "inbox-cleaner-kept-group.png"));
      await dealsCard.locator('button:has-text("← Back")').click();
      await waitForButton(page, "Clean 13 emails");
      const kept = await page.evaluate(() => [...document.querySelectorAll(".activity-badge")].filter((b) => b.textContent === "KEPT").length);
      assert(kept === 0, `KEPT badges after Back: ${kept}`);
      await dealsCard.locator('button:has-text("Keep →")').click();
      await page.click('button:has-text("Clean 3 emails")');
      await expectText(page, "h2", "✓ Inbox cleaned");
      await expectText(page, ".cleaner-done", "3 emails filtered by rules");
      const sent = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => c.args.messageId));
      assert(sent.length === 3 && sent.every((id) => id.includes("club.example")), `apply_mail_action: ${JSON.stringify(sent)}`);
      // Keeping the list protected it, and that change of the protection list re-matched
      // the plan: nothing of the applied plan is stored.
      const protection = await page.evaluate(() => JSON.parse(localStorage.getItem("tovrand:unsubscribeProtection") || "[]"));
      assert(protection.some((e) => e.listId === "<weekly.deals.example>"), `protection: ${JSON.stringify(protection)}`);
      await page.waitForTimeout(300);
      assert((await page.evaluate(() => localStorage.getItem("inboxCleaner:lastScan"))) === null, "the applied plan was stored");
      await page.click('.sidebar .tab-button:has-text("Activity")');
      await page.click('.sidebar .tab-button:has-text("Inbox Cleaner")');
      await waitForButton(page, "Scan Inbox");
      assert((await page.locator("text=Last scan").count()) === 0, "a Last scan card after a finished run");
      await page.reload();
      await page.click('.sidebar .tab-button:has-text("Inbox Cleaner")');
      await waitForButton(page, "Scan Inbox");
      await page.waitForTimeout(300);
      assert((await page.locator("text=Last scan").count()) === 0, "a Last scan card after a restart");
      await shotChecked(page, join(artifacts, "inbox-cleaner-after-apply.png"));
      assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    },
  ]);
  if (fakeModel) {
    tests.push([
      "inbox cleaner: with 100 matched and 73 non-matching rows the apply button stays on screen while the lists scroll",
      async () => {
        await fakeModel.reset();
        await fakeModel.configure({ replyText: '{"category":"personal","confidence":88,"reasoning":"a note from a friend"}' });
        const lists = Array.from({ length: 100 }, (_, i) => ({
          ...listMessage(i + 1),
          messageId: `<l${i}@lists.example>`,
          from: `List ${i} <news@list${i}.example>`,
          listId: `<l${i}.lists.example>`,
        }));
        const notes = Array.from({ length: 73 }, (_, i) => ({ ...note(200 + i, `Friend ${i} <f${i}@friends.example>`), messageId: `<n${i}@friends.example>` }));
        const { page, errors } = await openCleaner();
        await page.evaluate((messages) => {
          window.__fake.handlers.fetch_inbox_messages = () => messages;
        }, [...lists, ...notes]);
        await page.click('button:has-text("Scan Inbox")');
        await waitForButton(page, "Clean 100 emails");
        await expectText(page, '[aria-label="Non-matching messages"]', "73 of 73 emails shown");
        // Scroll whatever holds the view to the middle of the lists.
        const where = await page.evaluate(() => {
          let el = document.querySelector(".cleaner-panes");
          while (el && !(el.scrollHeight > el.clientHeight + 10 && /(auto|scroll)/.test(getComputedStyle(el).overflowY))) el = el.parentElement;
          const scroller = el ?? document.scrollingElement;
          scroller.scrollTop = scroller.scrollHeight / 2;
          const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Clean 100 emails").getBoundingClientRect();
          const cards = [...document.querySelectorAll(".cleaner-cards li")].map((li) => li.getBoundingClientRect());
          return { scrolled: scroller.scrollTop > 0, top: button.top, bottom: button.bottom, height: window.innerHeight, below: cards.filter((r) => r.top > window.innerHeight).length, above: cards.filter((r) => r.bottom < 0).length };
        });
        await shotChecked(page, join(artifacts, "inbox-cleaner-sticky-footer.png"));
        // The lists scroll at all (the tab clips its content), and the middle of them is shown.
        assert(where.scrolled && where.above > 0 && where.below > 0, `not scrolled into the middle of the lists: ${JSON.stringify(where)}`);
        assert(where.top >= 0 && where.bottom <= where.height, `apply button off screen: ${JSON.stringify(where)}`);
        // The button on screen is the real one: it starts the apply.
        await page.evaluate(() => {
          window.__fake.handlers.apply_mail_action = () => null;
        });
        await page.click('button:has-text("Clean 100 emails")');
        await expectText(page, "h2", "✓ Inbox cleaned");
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ]);
  }
  if (fakeModel) {
    tests.push([
      "inbox cleaner: a bank's security alert that passed authentication is kept, as Live keeps it; its lookalike is trashed",
      async () => {
        await fakeModel.reset();
        // The model calls both sign-in notices spam: only the receiving service's verdict
        // on the sender tells the real one from the lure.
        await fakeModel.configure({ replyText: '{"category":"spam","confidence":95,"reasoning":"a sign-in alert"}' });
        const { page, errors } = await openApp(
          {
            "tovrand:onboardingComplete": "true",
            "tovrand:rules": JSON.stringify([{ id: "spam", category: "spam", label: "Spam", threshold: 85, action: "trash", enabled: true, folder: "" }]),
            "tovrand:modelConfig": JSON.stringify({ provider: "anthropic", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3" }),
          },
          { modelKey: "sk-e2e-key" },
        );
        const signIn = (n, from, inboundAuthenticated) => ({
          ...listMessage(n),
          messageId: `<alert-${n}@bank.example>`,
          from,
          subject: "Security alert: new sign-in to your account",
          body: "We noticed a new sign-in to your account from a new device. If this was you, no action is needed.",
          listId: null,
          inboundAuthenticated,
        });
        await page.evaluate((messages) => {
          window.__fake.handlers.fetch_inbox_messages = () => messages;
          window.__fake.handlers.apply_mail_action = () => null;
        }, [signIn(1, "Chase <no-reply@alertsp.chase.com>", true), signIn(2, "Chase Security <alerts@chase-account-verify.com>", false)]);
        await page.click('.sidebar .tab-button:has-text("Inbox Cleaner")');
        await page.click('button:has-text("Scan Inbox")');
        await waitForButton(page, "Clean 1 email");
        const matched = page.locator('[aria-label="Matched messages"] .cleaner-card');
        const other = page.locator('[aria-label="Non-matching messages"] .cleaner-card');
        assert((await matched.count()) === 1 && (await matched.innerText()).includes("chase-account-verify.com"), `matched: ${await matched.allInnerTexts()}`);
        assert((await matched.innerText()).includes("Trash"), `lure card: ${await matched.innerText()}`);
        assert((await other.count()) === 1 && (await other.innerText()).includes("alertsp.chase.com") && (await other.innerText()).includes("NO ACTION"), `kept: ${await other.allInnerTexts()}`);
        await other.locator('button:has-text("Explain")').click();
        await expectText(page, '[role="dialog"]', "security alert");
        await expectText(page, '[role="dialog"]', "Allowed");
        await shotChecked(page, join(artifacts, "inbox-cleaner-authenticated-alert.png"));
        await page.click('[role="dialog"] button[aria-label="Close"]');
        await page.click('button:has-text("Clean 1 email")');
        await expectText(page, "h2", "✓ Inbox cleaned");
        const sent = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => [c.args.messageId, c.args.action]));
        assert(JSON.stringify(sent) === JSON.stringify([["<alert-2@bank.example>", "trash"]]), `apply_mail_action: ${JSON.stringify(sent)}`);
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ]);
  }
  tests.push([
    "inbox cleaner: a stored scan is offered as the present makes it: no removed account, nothing already moved, no kept list",
    async () => {
      const scanned = (n, over) => ({
        ...listMessage(n),
        listId: null,
        category: "newsletter", confidence: 92, reasoning: null, customRuleReasoning: null, matchedRuleId: "newsletter", ruleAction: "archive",
        folder: null, ruleLabel: "Newsletter", markAsRead: false, shouldUnsubscribe: false, oneClickUnsubscribeUrl: null, debugTrace: null,
        classificationStatus: "actionable", scanRoute: "evaluated", ...over,
      });
      const library = Array.from({ length: 11 }, (_, i) =>
        scanned(30 + i, {
          messageId: `<events-${i}@letters.example>`, from: "City Library Events <events@letters.example>", subject: `This week at the library ${i}`,
          listId: "<events.letters.example>", unsubscribeLinks: ["https://letters.example/u"], ruleAction: null, matchedRuleId: null, ruleLabel: null,
        }),
      );
      const records = [
        scanned(1), // still to do
        scanned(2), // archived since
        scanned(3, { accountId: "acc-gone", messageId: "<alert@bank.example>", from: "Bank <alerts@bank.example>", subject: "Security alert", ruleAction: "trash" }),
        ...library, // kept in onboarding: the sender is allowed and the list protected
      ];
      // As the Subscriptions view leaves it: a plain snapshot.
      const snapshot = { actions: records.map(({ classificationStatus, scanRoute, ...a }) => a), scannedMessages: records, days: 1, scannedAt: new Date().toISOString() };
      const { page, errors } = await openApp(
        {
          "tovrand:onboardingComplete": "true",
          "tovrand:rules": NEWSLETTER_RULE,
          "tovrand:modelConfig": JSON.stringify({ provider: "anthropic", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3" }),
          "inboxCleaner:lastScan": JSON.stringify(snapshot),
          "tovrand:activity": JSON.stringify([{ id: "acc-1-w2", accountId: "acc-1", seq: 2, uid: 502, messageId: listMessage(2).messageId, from: listMessage(2).from, subject: listMessage(2).subject, action: "archived", timestamp: new Date().toISOString() }]),
          "tovrand:allowlist": JSON.stringify([{ id: "allow_1", domain: "events@letters.example" }]),
          "tovrand:unsubscribeProtection": JSON.stringify([{ id: "protect_1", key: "<events.letters.example>", name: "City Library Events", listId: "<events.letters.example>", deliveryKind: "list" }]),
        },
        { modelKey: "sk-e2e-key" },
      );
      await page.evaluate(() => {
        window.__fake.handlers.apply_mail_action = () => null;
      });
      await page.click('.sidebar .tab-button:has-text("Inbox Cleaner")');
      await expectText(page, ".cleaner-last-scan", "1 actionable message found · 1 mail action · 0 unsubscribes");
      await shotChecked(page, join(artifacts, "inbox-cleaner-stored-scan.png"));
      // The records that left for good left the stored copy too.
      const storedIds = () =>
        page.evaluate(async () => {
          const env = JSON.parse(localStorage.getItem("inboxCleaner:lastScan"));
          let text = env.payload ?? JSON.stringify(env);
          if (env.encoding === "gzip") {
            const bytes = Uint8Array.from(atob(env.payload), (c) => c.charCodeAt(0));
            text = await new Response(new Blob([bytes]).stream().pipeThrough(new DecompressionStream("gzip"))).text();
          }
          return JSON.parse(text).scannedMessages.map((r) => r.messageId);
        });
      await page.waitForFunction(() => JSON.parse(localStorage.getItem("inboxCleaner:lastScan")).encoding === "gzip", null);
      const left = await storedIds();
      assert(!left.includes(listMessage(2).messageId) && !left.includes("<alert@bank.example>") && left.length === 12, `stored: ${JSON.stringify(left)}`);
      await page.click('button:has-text("Review Last Scan")');
      await waitForButton(page, "Clean 1 email");
      const matched = await page.locator('[aria-label="Matched messages"]').innerText();
      assert(!matched.includes("City Library") && !matched.includes("Mark as read") && !matched.includes("bank.example"), `matched: ${matched}`);
      const other = await page.locator('[aria-label="Non-matching messages"]').innerText();
      assert(other.includes("City Library Events") && other.includes("11 messages of this list") && other.includes("NO ACTION"), `non-matching: ${other}`);
      await page.click('button:has-text("Clean 1 email")');
      await expectText(page, "h2", "✓ Inbox cleaned");
      const sent = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => c.args.messageId));
      assert(JSON.stringify(sent) === JSON.stringify([listMessage(1).messageId]), `apply_mail_action: ${JSON.stringify(sent)}`);
      assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    },
  ]);
  tests.push([
    "activity: each row and explanation says what happened: a matched rule that left mail in place, a failed step, a scanner's recipient",
    async () => {
      const now = Date.now();
      const trace = {
        from: "Library <events@library.example>",
        subject: "This week",
        finalAction: "allowed",
        steps: [
          { label: "Spamhaus DBL check", result: "fail", detail: 'Sender domain "library.example" is not listed in Spamhaus DBL → continuing' },
          { label: "Active Stack resolution", result: "pass", detail: 'Matched rule "Newsletter"' },
        ],
      };
      const feed = [
        { id: "k1", accountId: "acc-1", from: "Library <events@library.example>", subject: "This week", category: "newsletter", confidence: 88, action: "allowed", debugTrace: trace, timestamp: new Date(now).toISOString() },
        { id: "k2", accountId: "acc-1", from: "Pat <pat@vendor.example>", subject: "Invoice", category: "unclassified", confidence: 0, action: "allowed", error: "Mark as read failed: Account acc-1 not found", briefingError: 'Login failed: No("[AUTHENTICATIONFAILED] Authentication failed.")', timestamp: new Date(now - 60_000).toISOString() },
        { id: "k3", accountId: "scanner", from: "Deals <d@shop.example>", to: "maria.lindqvist@gmail.com", subject: "Sale", category: "newsletter", confidence: 100, action: "error", error: "Unsubscribe failed.", timestamp: new Date(now - 120_000).toISOString() },
      ];
      const { page, errors } = await openApp({ "tovrand:onboardingComplete": "true", "tovrand:activity": JSON.stringify(feed) });
      await page.click('.sidebar .tab-button:has-text("Activity")');
      await expectText(page, ".activity-row", "Mark as read failed: Account acc-1 not found · Not saved for briefings: Login failed: Authentication failed.");
      const scannerTo = await page.locator(".activity-row", { hasText: "Sale" }).innerText();
      assert(scannerTo.includes("maria.lindqvist@gmail.com") && !scannerTo.includes("Unknown account"), `scanner row: ${scannerTo}`);
      await shotChecked(page, join(artifacts, "activity-what-happened.png"));
      await page.locator(".activity-row", { hasText: "This week" }).click();
      await expectText(page, '[role="dialog"]', "Matched rule: Newsletter. The message was left in place.");
      const detail = await page.locator('[role="dialog"]').innerText();
      assert(!detail.includes("no active rule is configured") && !/\bfail\b/.test(detail), `detail: ${detail}`);
      assert(/Spamhaus DBL check\s+no/.test(detail), `trace: ${detail}`);
      await shotChecked(page, join(artifacts, "activity-matched-left-in-place.png"));
      assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    },
  ]);
  tests.push([
    "activity: action chips and type-to-search narrow the feed; an item's detail applies a further action",
    async () => {
      const now = Date.now();
      const feed = [
        { id: "a1", accountId: "acc-1", from: "Shop <s@shop.example>", subject: "Spring sale", action: "archived", timestamp: new Date(now).toISOString() },
        { id: "a2", accountId: "acc-2", from: "Bank <b@bank.example>", subject: "Statement", action: "moved", folder: "Finance", timestamp: new Date(now - 60_000).toISOString() },
        { id: "a3", accountId: "gone", from: "Old <o@old.example>", subject: "Hello", action: "trashed", timestamp: new Date(now - 120_000).toISOString() },
      ];
      const { page, errors } = await openApp({ "tovrand:onboardingComplete": "true", "tovrand:activity": JSON.stringify(feed) });
      await page.click('.sidebar .tab-button:has-text("Activity")');
      await expectText(page, "p", "3 emails processed.");
      await expectText(page, ".activity-row", "Unknown account");
      await page.click('button:has-text("Moved (1)")');
      await expectText(page, "p", "1 of 3 emails");
      await page.click('button:has-text("Clear all filters")');
      await page.click(".activity-header h2");
      await page.keyboard.type("spring");
      const value = await page.inputValue('input[aria-label="Search activity"]');
      assert(value === "spring", `search box: ${value}`);
      await expectText(page, "p", "1 of 3 emails");
      await shotChecked(page, join(artifacts, "activity-search.png"));
      // A further action chosen in an item's detail goes out for that message at once.
      await page.fill('input[aria-label="Search activity"]', "");
      await page.evaluate(() => {
        window.__fake.handlers.apply_mail_action = () => null;
      });
      await page.click('.activity-row:has-text("Statement")');
      await page.click('button:has-text("Apply additional actions to this message")');
      await page.click('.message-action-editor button:has-text("Archive")');
      await page.click('.message-action-editor button:has-text("Apply to this message")');
      await page.waitForFunction(() => [...document.querySelectorAll(".activity-row")].some((r) => r.textContent.includes("Statement") && r.textContent.includes("Archived")));
      const sent = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => c.args));
      assert(sent.length === 1 && sent[0].action === "archive" && sent[0].accountId === "acc-2", `apply_mail_action: ${JSON.stringify(sent)}`);
      assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    },
  ]);
  tests.push([
    "activity: a refinement applied from an item's detail is kept on the item and its undo reverses it",
    async () => {
      const feed = [{ id: "r1", accountId: "acc-1", from: "Shop <s@shop.example>", subject: "Spring sale", action: "archived", timestamp: new Date().toISOString() }];
      const { page, errors } = await openApp({ "tovrand:onboardingComplete": "true", "tovrand:activity": JSON.stringify(feed) });
      const allowlisted = () => page.evaluate(() => JSON.parse(localStorage.getItem("tovrand:allowlist") || "[]").map((e) => e.domain));
      await page.click('.sidebar .tab-button:has-text("Activity")');
      await page.click('.activity-row:has-text("Spring sale")');
      await page.click('[role="dialog"] button:has-text("Add s@shop.example to allowlist")');
      await expectText(page, '[aria-label="Applied refinements"]', "Add s@shop.example to allowlist");
      await page.waitForFunction(() => JSON.parse(localStorage.getItem("tovrand:activity") || "[]")[0]?.appliedRefinements?.length === 1);
      const added = await allowlisted();
      assert(added.includes("s@shop.example"), `allowlist after add: ${JSON.stringify(added)}`);
      await shotChecked(page, join(artifacts, "activity-applied-refinement.png"));
      await page.click('[aria-label="Applied refinements"] button:has-text("Undo")');
      await page.waitForFunction(() => !document.querySelector('[aria-label="Applied refinements"]'));
      const after = await allowlisted();
      assert(!after.includes("s@shop.example"), `allowlist after undo: ${JSON.stringify(after)}`);
      assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    },
  ]);
  return tests;
}
