// The fake model server's keyword mode (`fake_model_server --classify`), driven by the page's
// own prompt builders and reply readers: each prompt kind must come back in the shape its
// reader accepts, with a verdict a user trying the window would call plausible.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import "./register.js";
import { classifyEmail } from "./classify.js";
import { runCustomRulesPass } from "./custom-rules.js";
import { anthropic, ollama, setUpShell, startOwnFakeModelServer, tearDownShell } from "./test/engine-fixtures.js";
import { fakeModelServer } from "./test/fake-model.js";
import { extractBriefingSignals } from "../briefings/capture.js";
import { requestBriefingSummary, resetBriefingSummaryLimiter } from "../briefings/summary.js";
import { explainRuleMismatch, extractRuleConstraints, generateRuleTitle, refineRule } from "./rule-tools.js";

let own = null;
beforeAll(async () => {
  own = await startOwnFakeModelServer(["--classify"]);
});
afterAll(() => own?.stop());
beforeEach((ctx) => {
  if (!own) ctx.skip();
  setUpShell();
  globalThis.__TOVRAND_LAUNCH__ = fakeModelServer(own.base).launch();
});
afterEach(tearDownShell);

const MAIL = {
  cold: ["Dana Reyes <dana@growthly.example>", "Quick idea for your team", "Hi Maria, I help design studios book more clients. Worth a 15 minute call next week?"],
  newsletter: ["Garden Weekly <news@gardenweekly.example>", "This week in the garden: roundup #42", "In this issue: tomatoes, compost and more.\nView in browser | Unsubscribe"],
  marketing: ["Northwind <deals@northwind.example>", "24 hours only: 30% off everything", "Our winter sale ends tonight. Shop now and use code WINTER30. Unsubscribe"],
  spam: ["Apple Support <alerts@kontakt-servis.example>", "Your Apple ID has been locked", "Verify your account within 24 hours or your account will be suspended. Claim your gift card."],
  personal: ["Marco Bellini <marco@gmail.example>", "Re: dinner Saturday?", "Sounds great, we'll bring dessert. See you at 7!"],
  request: ["Ana Ortiz <ana@lumen.example>", "Lease renewal", "Could you send me the signed lease by Friday? The landlord needs it."],
};
const classify = (kind, config = anthropic) => {
  const [from, subject, body] = MAIL[kind];
  return classifyEmail(from, subject, { ...config, apiKey: "sk-test" }, { body, to: "maria@home.example", accountEmail: "maria@home.example" });
};

describe("keyword mode", () => {
  it.each([
    ["cold", "cold_email"],
    ["newsletter", "newsletter"],
    ["marketing", "marketing"],
    ["spam", "spam"],
    ["personal", "personal"],
    ["request", "personal"],
  ])("classifies a %s message as %s through Anthropic and through a small local model", async (kind, category) => {
    for (const config of [anthropic, ollama("llama3.2")]) {
      const r = await classify(kind, config);
      expect(r).toMatchObject({ category, status: "ok" });
      expect(r.confidence).toBeGreaterThanOrEqual(70);
      expect(r.reasoning).toMatch(/\S/);
    }
  });

  it("a clear pitch clears the auto-reply floor; a single cue does not", async () => {
    expect((await classify("cold")).confidence).toBeGreaterThanOrEqual(90);
    const once = await classifyEmail("P <p@x.example>", "Hello", { ...anthropic, apiKey: "k" }, { body: "We help teams ship." });
    expect(once.category).toBe("cold_email");
    expect(once.confidence).toBeLessThan(80);
  });

  it("picks the custom rule whose words the message carries, and none for other mail", async () => {
    const rules = [
      { id: "r-webinar", description: "invitations to the quarterly webinar series", action: "archive", enabled: true },
      { id: "r-news", description: "gardening newsletters", action: "archive", enabled: true },
    ];
    const run = (from, subject, body) =>
      runCustomRulesPass({ from, subject, body, to: "me@x.example" }, rules, { ...anthropic, apiKey: "k" }, undefined, false, {});
    expect(await run("Events <events@conf.example>", "Join our quarterly webinar", "Register for the webinar series today.")).toMatchObject({ ruleId: "r-webinar" });
    expect(await run(...MAIL.newsletter)).toMatchObject({ ruleId: "r-news" });
    expect(await run(...MAIL.personal)).toMatchObject({ ruleId: null });
  });

  it("answers the briefing's action capture and opening paragraph", async () => {
    const config = { ...anthropic, apiKey: "k" };
    const [from, subject, body] = MAIL.request;
    const asks = await extractBriefingSignals({ accountId: "a", from, subject, body: `${body} Deadline 2026-12-01.`, modelConfig: config });
    expect(asks).toMatchObject({ needsAction: true, actionType: "submit", deadline: "2026-12-01" });
    expect(asks.actionSummary).toContain("Ana Ortiz");
    expect(asks.evidence).toContain("signed lease");
    const [nf, ns, nb] = MAIL.newsletter;
    expect(await extractBriefingSignals({ accountId: "a", from: nf, subject: ns, body: nb, modelConfig: config })).toMatchObject({ needsAction: false, actionType: "none" });

    resetBriefingSummaryLimiter();
    const summary = await requestBriefingSummary({
      scheduleId: "s1",
      modelConfig: config,
      needsAttention: [{ from: "Ana Ortiz", actionSummary: asks.actionSummary }],
      outstanding: [{ from: "Bo", actionSummary: "Reply to Bo about the offsite" }],
      counts: { fyi: 2, filtered: 5, blocked: 0 },
    });
    expect(summary).toMatch(/^You have 2 things to act on, 1 new and 1 still waiting from before\. Start with Ana Ortiz: /);
  });

  it("reads a rule's sender and subject and gives it a title", async () => {
    const config = { ...anthropic, apiKey: "k" };
    const c = await extractRuleConstraints(config, 'Archive emails from alerts@status.example.com with "[Status]" in the subject');
    expect(c.senderConstraint.email).toBe("alerts@status.example.com");
    expect(c.subjectConstraint.contains).toBe("[Status]");
    expect((await extractRuleConstraints(config, "Archive all promotional emails")).senderConstraint).toEqual({ email: null, domain: null, displayName: null });
    expect(await generateRuleTitle(config, "archive newsletters about gardening and seeds every week", "Archive")).toEqual({ title: "Archive newsletters about gardening and seeds" });
    const [from, subject] = MAIL.cold;
    const refined = await refineRule(config, { from, subject, ruleId: "cold", ruleAction: "trash", refinementMode: "exclude" });
    expect(refined.suggestedDescription).toBe("Trash emails from growthly.example except those about Quick idea for your team");
    expect(refined.reasoning).not.toMatch(/invalid JSON|did not return/);
    const miss = await explainRuleMismatch(config, { ruleLabel: "Mars", deterministicFailReason: "body!~mars", from, subject, body: "x" });
    expect(miss.reasoning).toBe(`The rule requires the body to contain "mars", but this email's body does not.`);
  });

  it("still answers OK to the settings' test prompt, and a scripted answer wins", async () => {
    const server = fakeModelServer(own.base);
    await server.script("anthropic", { text: '{"category":"travel","confidence":88,"reasoning":"x"}' });
    expect(await classify("cold")).toMatchObject({ category: "travel" });
    const res = await fetch(`${own.base}/v1/messages`, {
      method: "POST",
      headers: { "x-api-key": "k", "anthropic-version": "2023-06-01" },
      body: JSON.stringify({ model: "m", max_tokens: 5, messages: [{ role: "user", content: "Reply with exactly: OK." }] }),
    });
    expect((await res.json()).content[0].text).toBe("OK");
  });
});
