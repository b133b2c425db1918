// Browser tests of the rule and model views: the Rules page, the AI Model tab, the
// provider error banner, the Dropzone and the wizard's model and filter steps.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { shotChecked } from "./layout.mjs";

const SALE_EML = [
  "From: Deals <offers@shop.example>",
  "To: maria.lindqvist@gmail.com",
  "Subject: Spring sale",
  "Message-ID: <sale-1@shop.example>",
  "Content-Type: text/plain; charset=utf-8",
  "",
  "Everything is 40% off this week. Unsubscribe any time.",
].join("\r\n");

const ANTHROPIC = { provider: "anthropic", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3", classificationBudgetPerHour: 500 };

export function rulesTests({ openApp, expectText, assert, artifacts, fakeModel }) {
  const tests = [
    [
      "rules page: add a rule, search trash, apply a pack last, export version 5, bad imports' texts",
      async () => {
        const { page, errors } = await openApp({ "tovrand:onboardingComplete": "true", "tovrand:appliedPackIds": '["minimalist"]' });
        await page.click('[data-tab="rules"]');
        await page.getByRole("button", { name: "+ Add Rule" }).click();
        await page.getByRole("dialog", { name: "Create rule" }).getByLabel("Rule description").fill("Archive digests from news.example");
        await page.getByRole("button", { name: "Add Rule", exact: true }).click();
        await expectText(page, ".rule-card", "Custom rule · 59% filter strength");
        const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tovrand:customRules") || "[]"));
        assert(stored.length === 1 && stored[0].description === "Archive digests from news.example", `stored: ${JSON.stringify(stored)}`);

        await page.getByPlaceholder("Search label, category, action, folder, threshold, or status").fill("trash");
        await expectText(page, '[data-testid="rules-count"]', "2 of 21 rules shown");
        await shotChecked(page, join(artifacts, "rules-search-trash.png"));

        await page.getByRole("tab", { name: "Rule Packs" }).click();
        await page.locator('[data-pack-id="recruiter_shield"]').getByRole("button", { name: "Apply" }).click();
        const ids = await page.evaluate(() => JSON.parse(localStorage.getItem("tovrand:appliedPackIds")));
        assert(JSON.stringify(ids) === '["minimalist","recruiter_shield"]', `stack: ${JSON.stringify(ids)}`);
        await shotChecked(page, join(artifacts, "rules-packs.png"));

        const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export" }).click()]);
        assert(download.suggestedFilename() === "tovrand-rules.json", `file: ${download.suggestedFilename()}`);
        const text = readFileSync(await download.path(), "utf8");
        assert(text.startsWith('{\n  "version": 5,'), `export: ${text.slice(0, 40)}`);
        await page.getByRole("button", { name: "Done" }).click();

        for (const [content, message] of [
          ["{nope", "Invalid JSON format."],
          ['{"version":6,"rules":[],"customRules":[]}', "Unrecognized rule export format."],
          ['{"version":5,"rules":[{"folder":"a\\tb"}],"customRules":[]}', "Invalid rule file: rule 0 folder contains control characters and was rejected."],
        ]) {
          await page.setInputFiles('[data-testid="rules-import"]', { name: "r.json", mimeType: "application/json", buffer: Buffer.from(content) });
          await expectText(page, ".import-error", message);
        }
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "AI Model tab: a rejected validation shows its advice and stores nothing",
      async () => {
        const { page, errors } = await openApp({ "tovrand:onboardingComplete": "true" });
        await page.evaluate(() => {
          window.__fake.handlers.validate_model_config = () => {
            throw 'Anthropic request failed: 401 Unauthorized: {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}';
          };
        });
        await page.click('[data-tab="model"]');
        await page.getByPlaceholder("sk-ant-...").fill("sk-ant-api03-not-a-real-key-0000");
        await page.getByRole("button", { name: "Save", exact: true }).click();
        await expectText(page, ".model-error", "That key was rejected. Copy it again from the provider");
        const stored = await page.evaluate(() => localStorage.getItem("tovrand:modelConfig"));
        assert(stored === null, `stored: ${stored}`);
        const calls = await page.evaluate(() => window.__fake.calls.map((c) => c.cmd));
        assert(!calls.includes("set_model_api_key"), "the key was stored after a failed validation");
        await shotChecked(page, join(artifacts, "model-tab-rejected.png"));
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "dropzone: a dropped file without headers gives the headers error, with no model request",
      async () => {
        await fakeModel?.reset();
        const { page } = await openApp(
          { "tovrand:onboardingComplete": "true", "tovrand:modelConfig": JSON.stringify(ANTHROPIC), "tovrand:settings": '{"spamhausEnabled":false}' },
          { modelKey: "sk-e2e-key" },
        );
        await page.evaluate(() => {
          window.__fake.handlers.read_file = () => "X-Nothing: here\r\n\r\nbody";
        });
        await page.click('[data-tab="dropzone"]');
        await page.evaluate(() => window.__tovrandEvent("webview:drag-drop", JSON.stringify({ paths: ["/tmp/bare.eml"], position: { x: 5, y: 5 } })));
        await expectText(page, ".drop-error", "Could not read email headers. Make sure you're dropping a valid .eml file.");
        if (fakeModel) {
          const requests = (await fakeModel.requests()).filter((r) => r.method === "POST");
          assert(requests.length === 0, `model requests: ${requests.length}`);
        }
        await page.close();
      },
    ],
    [
      "wizard: a fresh install shows the model and filter steps",
      async () => {
        const { page, errors } = await openApp({});
        await page.waitForSelector(".wizard");
        // Steps 1 and 2 need nothing more from this test's accounts.
        // A fresh install first asks about anonymous usage events.
        await page.getByRole("button", { name: "No thanks" }).click();
        for (let step = 0; step < 2; step++) await page.locator(".wizard-footer .btn-primary").click();
        await expectText(page, ".wizard-step h2", "Choose an AI model");
        await shotChecked(page, join(artifacts, "wizard-model-step.png"));
        await page.evaluate(() => {
          window.__fake.handlers.validate_model_config = () => null;
          window.__fake.handlers.set_model_api_key = () => null;
        });
        await page.getByPlaceholder("sk-ant-...").fill("sk-ant-api03-e2e-0123456789abcdef");
        await page.locator(".wizard-footer .btn-primary").click();
        await expectText(page, ".wizard-step h2", "Set up your filters");
        await page.getByRole("button", { name: /Recruiter Shield/ }).click();
        await shotChecked(page, join(artifacts, "wizard-filters-step.png"));
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
  ];
  if (!fakeModel) {
    console.warn("fake model server not built: the Dropzone and banner browser tests are skipped");
    return tests;
  }
  tests.push(
    [
      "dropzone: a dropped message gives the result and the trace, with one model request; Apply only for its own account",
      async () => {
        await fakeModel.reset();
        await fakeModel.configure({ replyText: '{"category":"marketing","confidence":91,"reasoning":"a storewide sale"}' });
        const { page, errors } = await openApp(
          {
            "tovrand:onboardingComplete": "true",
            "tovrand:modelConfig": JSON.stringify(ANTHROPIC),
            "tovrand:settings": '{"spamhausEnabled":false}',
            "tovrand:ruleOverrides": JSON.stringify({ marketing: { enabled: true } }),
          },
          { modelKey: "sk-e2e-key" },
        );
        await page.evaluate((files) => {
          window.__fake.handlers.read_file = ({ path }) => files[path];
          window.__fake.handlers.apply_mail_action = () => null;
          // The file's message as the account holds it: Gmail's own id, found by its Message-ID.
          window.__fake.handlers.inbound_verdict = (a) => ({ inboundAuthenticated: null, autoSubmitted: false, bulk: false, message: { accountId: a.accountId, messageId: "18c2f0a1b2c3d4e5" } });
        }, { "/tmp/sale.eml": SALE_EML, "/tmp/elsewhere.eml": SALE_EML.replace("To: maria.lindqvist@gmail.com", "To: someone@elsewhere.example") });
        await page.click('[data-tab="dropzone"]');
        await page.evaluate(() => window.__tovrandEvent("webview:drag-drop", JSON.stringify({ paths: ["/tmp/sale.eml"], position: { x: 5, y: 5 } })));
        await page.waitForSelector('[data-testid="drop-result"]');
        await expectText(page, '[data-testid="drop-result"]', "91% confidence");
        await page.waitForSelector('[data-testid="evaluation-path"]');
        const requests = (await fakeModel.requests()).filter((r) => r.path === "/v1/messages");
        assert(requests.filter((r) => r.method === "POST").length === 1, `model requests: ${requests.length}`);
        await expectText(page, '[data-testid="drop-badge"]', "Archive");
        await shotChecked(page, join(artifacts, "dropzone-result.png"));
        // Each part of the result, the trace too, is a box of its own, kept apart from the next.
        const parts = await page.$$eval('[data-testid="drop-result"] > *', (els) =>
          els.map((el) => ({ cls: el.className, border: getComputedStyle(el).borderTopStyle, top: el.getBoundingClientRect().top, bottom: el.getBoundingClientRect().bottom })),
        );
        assert(parts.every((p) => p.border !== "none"), `unboxed parts of the result: ${parts.filter((p) => p.border === "none").map((p) => p.cls).join(", ")}`);
        assert(parts.every((p, i) => i === 0 || p.top >= parts[i - 1].bottom + 4), `parts of the result touch: ${JSON.stringify(parts)}`);
        await page.getByRole("button", { name: "Apply Rule" }).click();
        await expectText(page, ".apply-row", "Rule applied.");
        const applied = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => c.args));
        assert(applied.length === 1 && applied[0].accountId === "acc-1" && applied[0].action === "archive" && applied[0].messageId === "18c2f0a1b2c3d4e5", `applied: ${JSON.stringify(applied)}`);

        // Addressed to none of the accounts: judged all the same, but nothing to apply it to.
        await page.evaluate(() => window.__tovrandEvent("webview:drag-drop", JSON.stringify({ paths: ["/tmp/elsewhere.eml"], position: { x: 5, y: 5 } })));
        await expectText(page, '[data-testid="drop-result"]', "someone@elsewhere.example");
        await expectText(page, '[data-testid="drop-badge"]', "Archive");
        assert((await page.getByRole("button", { name: "Apply Rule" }).count()) === 0, "Apply Rule offered for a message of no account");
        await shotChecked(page, join(artifacts, "dropzone-no-account.png"));
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "dropzone: a message a chosen rule missed reads why, from the result for a built-in rule and from the model for a custom one",
      async () => {
        await fakeModel.reset();
        await fakeModel.configure({ replyText: '{"category":"marketing","confidence":91,"reasoning":"a storewide sale"}' });
        const description = "Archive emails whose body mentions mars";
        const mars = { id: "custom_mars", title: "Mars mail", description, constraintSourceDescription: description, action: "archive", enabled: true, bodyContainsConstraint: { contains: "mars" } };
        const { page, errors } = await openApp(
          {
            "tovrand:onboardingComplete": "true",
            "tovrand:modelConfig": JSON.stringify(ANTHROPIC),
            "tovrand:settings": '{"spamhausEnabled":false}',
            "tovrand:customRules": JSON.stringify([mars]),
          },
          { modelKey: "sk-e2e-key" },
        );
        await page.evaluate((eml) => {
          window.__fake.handlers.read_file = () => eml;
        }, SALE_EML);
        await page.click('[data-tab="dropzone"]');
        await page.evaluate(() => window.__tovrandEvent("webview:drag-drop", JSON.stringify({ paths: ["/tmp/sale.eml"], position: { x: 5, y: 5 } })));
        await page.waitForSelector('[data-testid="drop-result"]');
        await expectText(page, '[data-testid="drop-badge"]', "Allowed to inbox");
        await page.getByRole("button", { name: "Explain", exact: true }).click();
        await page.getByRole("button", { name: "Select a rule that should have matched" }).click();
        const dialog = '[role="dialog"]';
        await expectText(page, dialog, "Pick a rule below to get an explanation for why this email did not match it.");
        const explain = page.getByRole("button", { name: "Explain why it missed" });
        assert(await explain.isDisabled(), "Explain why it missed is enabled before a rule is chosen");

        // The built-in Marketing rule is off by default: said without asking the model.
        const before = (await fakeModel.requests()).length;
        await page.getByPlaceholder("Search rules...").fill("marketing");
        await page.locator(".rule-picker-item", { hasText: "Marketing" }).first().click();
        await explain.click();
        await expectText(page, dialog, "This rule is disabled. Enable it in the Rules tab for it to apply.");
        assert((await fakeModel.requests()).length === before, "a built-in rule's explanation asked the model");

        // The custom rule: the model is told which constraint failed, and its answer is shown.
        await fakeModel.configure({ replyText: '{"reasoning":"The rule needs the body to mention mars; this sale never does."}' });
        await page.getByPlaceholder("Search rules...").fill("mars");
        await page.locator(".rule-picker-item", { hasText: "Mars mail" }).click();
        await explain.click();
        await expectText(page, dialog, "The rule needs the body to mention mars; this sale never does.");
        const asked = (await fakeModel.requests()).filter((r) => r.method === "POST").map((r) => JSON.parse(r.body).messages[0].content);
        const prompt = asked.find((t) => t.startsWith("Explain why this email did not match the selected rule."));
        assert(prompt && prompt.includes("- failed_constraint: body!~mars"), "the mismatch prompt lacks the failed constraint");
        await shotChecked(page, join(artifacts, "dropzone-why-missed.png"));
        const shot = await page.locator(dialog).boundingBox();
        assert(shot && shot.width > 300 && shot.height > 200, `explain dialog box: ${JSON.stringify(shot)}`);
        assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      },
    ],
    [
      "banner: a classification answered 401 invalid x-api-key shows its text and one diagnostics entry",
      async () => {
        await fakeModel.reset();
        // The server accepts another key only, so it answers 401 as the provider does.
        await fakeModel.configure({ validKey: "sk-some-other-key" });
        const { page } = await openApp(
          { "tovrand:onboardingComplete": "true", "tovrand:modelConfig": JSON.stringify(ANTHROPIC), "tovrand:settings": '{"spamhausEnabled":false}', "tovrand:diagnosticsEnabled": "true" },
          { modelKey: "sk-e2e-key" },
        );
        await page.evaluate((eml) => {
          window.__fake.handlers.read_file = () => eml;
        }, SALE_EML);
        await page.click('[data-tab="dropzone"]');
        await page.evaluate(() => window.__tovrandEvent("webview:drag-drop", JSON.stringify({ paths: ["/tmp/sale.eml"], position: { x: 5, y: 5 } })));
        await expectText(page, '[data-testid="provider-error-banner"]', "Your Anthropic API key was rejected, so Tovrand can't classify or filter any email.");
        await shotChecked(page, join(artifacts, "provider-error-banner.png"));
        // A second refusal of the same kind adds no second entry.
        await page.getByRole("button", { name: "Classify this email again" }).click();
        await page.waitForSelector('[data-testid="drop-result"]');
        await page.click('[data-tab="diagnostics"]');
        await expectText(page, ".diag-title", "Anthropic classification disabled");
        const entries = await page.$$eval(".diag-title", (els) => els.filter((e) => e.textContent.includes("classification disabled")).length);
        assert(entries === 1, `diagnostics entries: ${entries}`);
        await page.close();
      },
    ],
  );
  return tests;
}
