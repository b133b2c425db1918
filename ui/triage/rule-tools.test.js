import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { anthropic, modelByPrompt, setUpShell, tearDownShell } from "./test/engine-fixtures.js";
import {
  buildMismatchPrompt,
  explainRuleMismatch,
  extractRuleConstraints,
  fallbackMismatchExplanation,
  fallbackRuleTitle,
  generateRuleTitle,
  refineRule,
  unconstrainedSet,
} from "./rule-tools.js";

beforeEach(() => setUpShell());
afterEach(tearDownShell);

const trashRule = { ruleId: "spam", ruleLabel: "Spam", ruleDescription: "", ruleAction: "trash", isCustomRule: false };
const message = { from: "Deals <Offers@Shop.Example>", subject: "Big sale", category: "marketing", confidence: 80 };

describe("refinement", () => {
  it("a prose reply gives the suggestion built from the message", async () => {
    const { requests } = modelByPrompt(() => "Sure! I think you should narrow it.");
    const out = await refineRule(anthropic, { ...trashRule, ...message });
    expect(out).toEqual({
      suggestedDescription: "Trash emails from shop.example about Big sale",
      reasoning: "The model returned invalid JSON, so a rule suggestion was generated from the email details instead.",
    });
    expect(requests).toHaveLength(1); // no retries
    const prompt = requests[0].body.messages[0].content;
    expect(prompt).toMatch(/BEGIN_UNTRUSTED_EMAIL [0-9a-f]{16}\nFrom: Deals <Offers@Shop.Example>\nSubject: Big sale\nCategory: marketing\nConfidence: 80\nReasoning: n\/a\n/);
    expect(prompt).toContain("- type: built-in");
  });

  it("takes the model's suggestion, and an empty one falls back; a failing call rejects", async () => {
    modelByPrompt(() => '{"description":"  Trash deals from shop.example ","reasoning":" stable domain "}');
    expect(await refineRule(anthropic, { ...trashRule, ...message })).toEqual({
      suggestedDescription: "Trash deals from shop.example",
      reasoning: "stable domain",
    });
    modelByPrompt(() => '{"suggested_description":"  "}');
    const empty = await refineRule(anthropic, { ...trashRule, ...message, refinementMode: "exclude" });
    expect(empty.suggestedDescription).toBe("Trash emails from shop.example except those about Big sale");
    modelByPrompt(() => ({ status: 401, body: { type: "error", error: { type: "authentication_error", message: "invalid x-api-key" } } }));
    await expect(refineRule(anthropic, { ...trashRule, ...message })).rejects.toThrow();
  });
});

describe("mismatch explanation", () => {
  it("carries the deterministic check and the rule type", () => {
    const prompt = buildMismatchPrompt({ ruleLabel: "Mars", isCustomRule: true, deterministicFailReason: "body!~mars", from: "a@b.test", subject: "s", classificationConfidence: 0 }, "0123456789abcdef");
    expect(prompt).toContain("- enabled: true\n\nDeterministic check (ground truth");
    expect(prompt).toContain("- failed_constraint: body!~mars");
    expect(prompt).toContain("Classification confidence: 0\n");
    expect(buildMismatchPrompt({ isCustomRule: false })).toContain("- type: built-in");
  });

  it.each([
    [{ isEnabled: false }, '"Spam" is disabled, so Tovrand ignored it for this email.'],
    [{ allowlisted: true }, 'This sender is on your allowlist, so "Spam" was not evaluated — allowlisted messages are delivered to your inbox without applying any rules.'],
    [{ ruleDescription: "Trash mail from shop.example" }, '"Spam" looks sender-specific, but this message does not appear to come from the expected sender or domain.'],
    [{}, '"Spam" looks for a different sender or message pattern than this email, which centers on Big sale.'],
    [{ subject: " " }, '"Spam" does not appear to match the sender, subject, or body cues in this email.'],
  ])("fallback for %j", (over, expected) => {
    expect(fallbackMismatchExplanation({ ruleLabel: "Spam", ...message, ...over })).toBe(expected);
  });

  it("an unreadable reply gives the fallback", async () => {
    modelByPrompt(() => "no idea");
    expect(await explainRuleMismatch(anthropic, { ruleLabel: "Spam", ...message, isEnabled: false })).toEqual({
      reasoning: '"Spam" is disabled, so Tovrand ignored it for this email.',
    });
  });
});

describe("constraint extraction", () => {
  it("normalises the answer: trimmed lower-case domains, a text yes is no boolean", async () => {
    modelByPrompt(() =>
      JSON.stringify({
        from: { domain: "  Vendor.EXAMPLE ", email: "", displayName: 3 },
        subject: { contains: " [Invoice] " },
        hasAttachment: "yes",
        inReplyTo: false,
        isDirectRecipient: true,
        numRecipients: { greaterThan: 5, lessThan: "9" },
      }),
    );
    const c = await extractRuleConstraints(anthropic, "Archive invoices from vendor.example");
    expect(c.senderConstraint).toEqual({ email: null, domain: "vendor.example", displayName: null });
    expect(c.subjectConstraint).toEqual({ contains: "[Invoice]" });
    expect(c.hasAttachmentConstraint).toBeNull();
    expect(c.inReplyToConstraint).toEqual({ present: false });
    expect(c.isDirectRecipientConstraint).toEqual({ value: true });
    expect(c.numRecipientsConstraint).toEqual({ greaterThan: 5, lessThan: null });
  });

  it("any failure gives the unconstrained set", async () => {
    modelByPrompt(() => ({ status: 500, body: "oops" }));
    expect(await extractRuleConstraints(anthropic, "x")).toEqual(unconstrainedSet());
  });
});

describe("titles", () => {
  it.each([
    ["Filter: archive all weekly newsletters from example.org please", "archive all weekly newsletters from"],
    ['"Custom rule - trash `promo` mail"', "trash promo mail"],
    ["!!!", "Custom Rule"],
  ])("fallback title of %s", (description, expected) => {
    expect(fallbackRuleTitle(description)).toBe(expected);
  });

  it("a reply without braces gives the fallback; a model title is cut and cleaned", async () => {
    modelByPrompt(() => "Archive Newsletters");
    expect(await generateRuleTitle(anthropic, "Filter: archive newsletters")).toEqual({ title: "archive newsletters" });
    const { requests } = modelByPrompt(() => '{"title":"Rule:  \\"Archive\\"   weekly digest mails from the big vendor"}');
    expect(await generateRuleTitle(anthropic, "x", "Archive")).toEqual({ title: "Archive weekly digest mails from" });
    expect(requests[0].body.messages[0].content).toContain('- The rule will archive matching emails; start the title with that verb (e.g., "Archive ...").');
  });
});
