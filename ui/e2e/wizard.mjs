// Browser tests of the onboarding wizard's review and refine steps: a fresh install goes
// through the model and filter steps, the review scan judges a sample through the fake
// bridge and the fake model server, and the calibration's choices land when it finishes.
import { join } from "node:path";
import { shotChecked } from "./layout.mjs";

const inboxMessage = (n, from, over = {}) => ({
  accountId: "acc-1",
  seq: n,
  uid: 700 + n,
  messageId: `<review-${n}@mail.example>`,
  threadId: `r${n}`,
  isRead: true,
  from,
  to: "maria.lindqvist@gmail.com",
  subject: `Issue ${n}`,
  body: "This week's reading, picked for you.",
  unsubscribeLinks: [],
  listId: null,
  subscriptionScore: 0,
  autoSubmitted: false,
  bulk: false,
  ...over,
});

// Two messages of a blocked sender (filtered without a model call, with an unsubscribe
// link and a List-Id) and four newsletters that no enabled rule filters.
const SAMPLE = [
  inboxMessage(1, "Junk Offers <offers@junk.example>", { listId: "deals.junk.example", unsubscribeLinks: ["https://junk.example/u"] }),
  inboxMessage(2, "Junk Offers <offers@junk.example>", { listId: "deals.junk.example", unsubscribeLinks: ["https://junk.example/u"] }),
  inboxMessage(3, "Paper Daily <news@paper.example>"),
  inboxMessage(4, "Paper Daily <news@paper.example>"),
  inboxMessage(5, "Paper Daily <news@paper.example>"),
  inboxMessage(6, "Letters <hello@letters.example>"),
];

// Two issues of a library's events list that the newsletter rule would archive.
const LIBRARY = [1, 2].map((n) =>
  inboxMessage(10 + n, '"City Library Events" <events@citylibrary.example>', {
    subject: `This week at the library ${n}`,
    listId: "City Library Events <events.citylibrary.example>",
    unsubscribeLinks: ["https://citylibrary.example/unsubscribe"],
  }),
);

export function wizardTests({ openApp, expectText, assert, artifacts, fakeModel }) {
  if (!fakeModel) {
    console.warn("fake model server not built: the wizard's review steps are not tested in the browser");
    return [];
  }
  // A fresh install whose inbox holds `messages`, walked through consent, the first steps and
  // the model key to the filters step; the wizard's "next" button.
  const walkToFilters = async (page, messages) => {
    await page.evaluate((list) => {
      window.__fake.handlers.fetch_inbox_messages = () => list;
      window.__fake.handlers.validate_model_config = () => null;
      window.__fake.handlers.set_model_api_key = () => null;
      window.__fake.handlers.update_account_preferences = (args) => ({ ...window.__fake.state.accounts.find((a) => a.id === args.id), ...args });
    }, messages);
    await page.waitForSelector(".wizard");
    await page.getByRole("button", { name: "No thanks" }).click();
    const next = page.locator(".wizard-footer .btn-primary");
    for (let step = 0; step < 2; step++) await next.click();
    await page.getByPlaceholder("sk-ant-...").fill("sk-ant-api03-e2e-0123456789abcdef");
    await next.click();
    await expectText(page, ".wizard-step h2", "Set up your filters");
    return next;
  };
  return [
    [
      "wizard step 5: a kept mailing list is allowlisted, and its next issue is delivered untouched by live triage",
      async () => {
        await fakeModel.reset();
        await fakeModel.configure({ replyText: '{"category":"newsletter","confidence":88,"reasoning":"a library events digest"}' });
        const { page, errors } = await openApp({ "tovrand:settings": '{"spamhausEnabled":false}' });
        const next = await walkToFilters(page, LIBRARY);
        const newsletters = page.locator(".wizard-rule", { hasText: "Email newsletters and digests" }).getByRole("switch");
        if (!(await newsletters.isChecked())) await newsletters.check();
        await next.click();

        await page.waitForSelector(".calibration h2");
        const card = page.locator('.calibration-card[data-sender="events@citylibrary.example"]');
        await expectText(page, ".calibration-card", "I'd archive 2 emails from");
        await card.getByRole("switch", { name: "Keep that, it's important" }).check();
        await expectText(page, ".calibration-card", "Always deliver mail from events@citylibrary.example to your inbox, no rules applied.");
        await shotChecked(page, join(artifacts, "wizard-keep-list.png"));
        await page.getByRole("button", { name: "Finish setup" }).click();
        await page.waitForFunction(() => localStorage.getItem("tovrand:onboardingComplete") === "true", null);
        const stored = await page.evaluate(() => ({
          allowlist: JSON.parse(localStorage.getItem("tovrand:allowlist") || "[]"),
          protection: JSON.parse(localStorage.getItem("tovrand:unsubscribeProtection") || "[]"),
          activity: JSON.parse(localStorage.getItem("tovrand:activity") || "[]"),
        }));
        assert(stored.allowlist.some((e) => e.domain === "events@citylibrary.example"), `allowlist: ${JSON.stringify(stored.allowlist)}`);
        assert(stored.protection.some((e) => e.deliveryKind === "list" && e.senderEmail === "events@citylibrary.example"), `protection: ${JSON.stringify(stored.protection)}`);
        // Nothing of the kept list waits to be archived when the account goes live.
        assert(!stored.activity.some((it) => it.action === "archived"), `previews: ${JSON.stringify(stored.activity)}`);

        // The account is live again (the fake starts it so), and the list's next issue arrives.
        await page.reload();
        await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "frontend_ready"));
        const issue = { ...inboxMessage(13, '"City Library Events" <events@citylibrary.example>'), uidValidity: 7, internalDateMs: Date.now(), subject: "This week at the library 3", listId: "City Library Events <events.citylibrary.example>", unsubscribeLinks: ["https://citylibrary.example/unsubscribe"], inboundAuthenticated: true };
        await page.evaluate((p) => window.__tovrandEvent("mail:new", JSON.stringify(p)), issue);
        await page.waitForFunction(
          (id) => JSON.parse(localStorage.getItem("tovrand:activity") || "[]").some((it) => it.messageId === id),
          issue.messageId,
        );
        const item = await page.evaluate((id) => JSON.parse(localStorage.getItem("tovrand:activity")).find((it) => it.messageId === id), issue.messageId);
        assert(item.action === "allowed" && item.previewed === false, `the next issue: ${JSON.stringify(item)}`);
        assert(item.debugTrace.steps.some((s) => s.label === "Allowlist check" && s.result === "pass"), `trace: ${JSON.stringify(item.debugTrace)}`);
        const acted = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "apply_mail_action" || c.cmd === "auto_unsubscribe").length);
        assert(acted === 0, `mail actions sent for a kept list: ${acted}`);
        await page.click('[data-tab="activity"]');
        await expectText(page, ".activity-badge", "Allowed");
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "wizard steps 5 and 6: the review scans once, the calibration's choices are applied at the end",
      async () => {
        await fakeModel.reset();
        await fakeModel.configure({ replyText: '{"category":"newsletter","confidence":85,"reasoning":"a reading digest"}' });
        const { page, errors } = await openApp({
          "tovrand:settings": '{"spamhausEnabled":false}',
          "tovrand:blockedDomains": JSON.stringify([{ id: "blocked_1", domain: "offers@junk.example" }]),
        });
        const next = await walkToFilters(page, SAMPLE);
        await next.click();

        // Step 5: what the rules would filter.
        await page.waitForSelector(".calibration h2");
        await expectText(page, ".calibration h2", "Here's what I'd filter");
        const card = page.locator('.calibration-card[data-sender="offers@junk.example"]');
        await expectText(page, ".calibration-card", "I'd trash 2 emails from");
        await expectText(page, ".calibration-card", "Looks like Blocked Sender · has an unsubscribe link");
        await page.getByRole("checkbox", { name: /Turn on auto-unsubscribe/ }).check();
        await expectText(page, ".calibration-card", "I'd unsubscribe you and trash 2 emails from");
        await card.getByRole("switch", { name: "I want to stay subscribed" }).check();
        await expectText(page, ".calibration-card", "I'll keep you subscribed to just this subscription and still trash these, but won't unsubscribe you.");
        await shotChecked(page, join(artifacts, "wizard-review-step.png"));

        // Step 6: what else could be filtered; it opens at its top, wherever step 5 was left.
        const scrollAll = (to) =>
          page.evaluate((end) => {
            const main = document.querySelector(".wizard-content");
            const scrolled = [main, ...main.querySelectorAll("*")].filter((el) => el.scrollHeight > el.clientHeight + 1);
            if (end) for (const el of scrolled) el.scrollTop = el.scrollHeight;
            return scrolled.map((el) => el.scrollTop);
          }, to);
        await page.addStyleTag({ content: ".calibration::after { content: ''; display: block; height: 2000px; }" });
        assert((await scrollAll(true)).some((t) => t > 0), "step 5 scrolls");
        await page.getByRole("button", { name: "Next: review your inbox" }).click();
        await expectText(page, ".calibration h2", "Want me to filter more?");
        const tops = await scrollAll(false);
        assert(tops.every((t) => t === 0), `step 6 opens scrolled: ${tops.join(", ")}`);
        const pack = page.locator('.calibration-card[data-pack-id="clean_inbox_basics"]');
        await expectText(page, '.calibration-card[data-pack-id="clean_inbox_basics"]', "I see 4 newsletter emails in your inbox.");
        await pack.getByRole("button", { name: "Filter these" }).click();
        await expectText(page, ".when-you-finish", "Turn on Clean Inbox Basics");
        await expectText(page, ".when-you-finish", "Auto-unsubscribe from filtered mail with opt-out links");
        await expectText(page, ".when-you-finish", "Stay subscribed to Junk Offers (still filtered)");
        await shotChecked(page, join(artifacts, "wizard-refine-step.png"));

        // Back to 5 and on to 6 again: the same sample, no second scan.
        await page.getByRole("button", { name: "← Back" }).click();
        await expectText(page, ".calibration h2", "Here's what I'd filter");
        await page.getByRole("button", { name: "Next: review your inbox" }).click();
        await expectText(page, ".calibration h2", "Want me to filter more?");
        const fetches = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "fetch_inbox_messages").length);
        assert(fetches === 1, `the sample was fetched ${fetches} times`);
        const modelCalls = (await fakeModel.requests()).filter((r) => r.method === "POST" && r.path === "/v1/messages").length;
        assert(modelCalls === 4, `model requests: ${modelCalls} (the blocked sender needs none)`);

        // The choices survive the round trip with the sample.
        await expectText(page, ".when-you-finish", "Turn on Clean Inbox Basics");
        await page.getByRole("button", { name: "Finish setup" }).click();
        await page.waitForFunction(() => localStorage.getItem("tovrand:onboardingComplete") === "true", null);
        const stored = await page.evaluate(() => ({
          packs: JSON.parse(localStorage.getItem("tovrand:appliedPackIds") || "[]"),
          protection: JSON.parse(localStorage.getItem("tovrand:unsubscribeProtection") || "[]"),
          settings: JSON.parse(localStorage.getItem("tovrand:settings") || "{}"),
        }));
        assert(stored.packs.includes("clean_inbox_basics"), `packs: ${JSON.stringify(stored.packs)}`);
        const kept = stored.protection.find((e) => e.key === "deals.junk.example");
        assert(kept?.name === "Junk Offers" && kept?.deliveryKind === "list" && kept?.senderEmail === "offers@junk.example", `protection: ${JSON.stringify(stored.protection)}`);
        assert(stored.settings.autoUnsubscribeByDefault === true, `settings: ${JSON.stringify(stored.settings)}`);
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
  ];
}
