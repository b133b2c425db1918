import { describe, expect, it } from "vitest";
import { OWN_THREAD_MISS, builtinMissExplanation, pickerEntries } from "./dropzone-model.js";

const spam = { id: "spam", category: "spam", label: "Spam", threshold: 85, enabled: true };
const label = (c) => ({ spam: "Spam", marketing: "Marketing" })[c] ?? String(c).replace(/_/g, " ");
const classified = (category, confidence) => ({ outcome: "inbox", classification: { category, confidence }, decision: {} });

describe("why a built-in rule missed", () => {
  it.each([
    ["the rule is off", { ...spam, enabled: false }, classified("spam", 99), "This rule is disabled. Enable it in the Rules tab for it to apply."],
    ["a reply to the user's own thread", spam, { ...classified("spam", 99), outcome: "allowlisted", selfThread: true }, OWN_THREAD_MISS],
    ["an allowed sender", spam, { ...classified("spam", 99), outcome: "allowlisted" }, "This sender is on your allowlist, so no rules were evaluated. Allowlisted messages are delivered to your inbox unmodified."],
    ["no classification", spam, { outcome: "inbox", classification: null, decision: {} }, "The email was not classified. The model may have timed out or the API key may be missing."],
    ["another category", spam, classified("marketing", 92), 'The model classified this email as "Marketing" (92% confidence), not "Spam". This rule only triggers on emails in the Spam category.'],
    ["too little confidence", spam, classified("spam", 60), "The model's confidence for Spam is 60%, which is below this rule's threshold of 85%. Increase the filter strength slider in the Rules tab to catch lower-confidence emails."],
    ["another rule first", spam, { ...classified("spam", 90), outcome: "filtered", decision: { resolution: { matchedRuleId: "custom_1" } } }, "This rule's conditions are met (90% confidence ≥ 85% threshold), but a different rule matched first and took priority."],
    ["met but not filtered", spam, classified("spam", 85), 'This rule\'s conditions appear to be met (85% Spam confidence ≥ 85% threshold) but the email was not filtered. A custom rule may have intercepted before built-in rules were evaluated. Try clicking "Reclassify this email" to get a fresh result.'],
  ])("%s", (_name, rule, result, text) => {
    expect(builtinMissExplanation(rule, result, label)).toBe(text);
  });
});

it("the picker lists built-in rules by category and threshold, custom rules by title or the description's start", () => {
  const long = "x".repeat(60);
  expect(
    pickerEntries([{ id: "cold", label: "Cold Email", category: "cold_email", threshold: 80, enabled: false }], [
      { id: "c1", title: "", description: long, enabled: false },
      { id: "c2", title: "Mars", description: "mentions mars" },
    ]),
  ).toEqual([
    { id: "cold", label: "Cold Email", sourceLabel: "Built-in", description: "cold email · 80% threshold · disabled", disabled: true },
    { id: "c1", label: "x".repeat(50), sourceLabel: "Custom", description: `${long} · disabled`, disabled: true },
    { id: "c2", label: "Mars", sourceLabel: "Custom", description: "mentions mars", disabled: false },
  ]);
});
