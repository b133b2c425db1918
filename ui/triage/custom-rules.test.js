import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  evaluateRuleConstraints,
  matchRuleDescription,
  normalizeRuleDescription,
  runCustomRulesPass,
  senderConstraintOf,
} from "./custom-rules.js";
import { keyMatches } from "../mail/protection.js";
import { growth } from "../test/growth.js";
import { anthropic, json, modelByPrompt, promptOf, setUpShell, tearDownShell } from "./test/engine-fixtures.js";

let native;
beforeEach(() => {
  native = setUpShell();
});
afterEach(tearDownShell);

const msg = (over = {}) => ({
  from: "Billing <alerts@billing.example.com>",
  subject: "Invoice ready",
  to: "me@home.test",
  cc: "",
  body: "Your invoice is attached.",
  listId: "",
  unsubscribeLinks: [],
  inReplyTo: "",
  isAccountRecipient: true,
  numRecipients: 1,
  attachments: [],
  ...over,
});
const rule = (id, description, over = {}) => ({ id, description, action: "archive", enabled: true, ...over });

describe("the deterministic reading", () => {
  it.each([
    ["a domain after 'from' matches a subdomain sender", rule("r", "Archive emails from example.com"), msg(), { verdict: "match", confidence: 95 }],
    ["two domains joined by 'or' go to the model", rule("r", "Archive emails from news.a.com or b.com"), msg({ from: "x@news.a.com" }), { verdict: "unknown" }],
    ["'not directly to me' matches a Cc-only message", rule("r", "Trash emails not sent directly to me"), msg({ isAccountRecipient: false }), { verdict: "match", reasoning: "Not a direct To: recipient" }],
    ["'not directly to me' refuses a message addressed to me", rule("r", "Trash emails not sent directly to me"), msg(), { verdict: "no_match", reason: "description:isDirectRecipient!=false" }],
    ["a stored subject constraint fails with its trace", rule("r", "Archive Jira mail", { subjectConstraint: { contains: "[JIRA]" } }), msg(), { verdict: "no_match", reason: "constraint:subject!~[JIRA]" }],
    ["a quoted subject word", rule("r", "Archive when subject contains 'invoice'"), msg(), { verdict: "match", reasoning: "Subject: Invoice ready" }],
  ])("%s", (_, r, m, expected) => {
    expect(matchRuleDescription(r, m)).toMatchObject(expected);
  });

  it("a negative direct-recipient phrasing is never read as the positive one", () => {
    // Without a sender in the description, the phrase alone decides.
    const r = rule("r", "Trash mail where I am not a direct recipient");
    expect(matchRuleDescription(r, msg({ isAccountRecipient: false }))).toMatchObject({ verdict: "match", confidence: 90 });
    expect(matchRuleDescription(r, msg())).toEqual({ verdict: "no_match", reason: "description:isDirectRecipient!=false" });
  });

  it("derives a sender only from a quoted domain or a host after 'from', never from a quoted address", () => {
    expect(senderConstraintOf(rule("r", "Archive mail from 'boss@corp.com'"))).toBeNull();
    expect(senderConstraintOf(rule("r", "Archive mail from 'corp.com' please"))).toEqual({ email: null, domain: "corp.com", displayName: null });
    expect(senderConstraintOf(rule("r", "Archive what comes from the billing system at Billing.Example.com"))).toMatchObject({ domain: "billing.example.com" });
    expect(senderConstraintOf(rule("r", "Archive mail from corp.com", { senderConstraint: null }))).toBeNull();
  });

  it("an ambiguous From fails every sender constraint", () => {
    const r = rule("r", "x", { senderConstraint: { email: null, domain: "example.com", displayName: null } });
    const from = '"Billing, alerts@billing.example.com" evil@attacker.test';
    expect(evaluateRuleConstraints(r, msg({ from }))).toEqual({ ok: false, failed: "sender.ambiguous_from" });
    expect(evaluateRuleConstraints(r, msg({ from: "Two <a@example.com>, <b@example.com>" }))).toEqual({ ok: false, failed: "sender.ambiguous_from" });
  });

  it("a dotless domain constraint matches any label; the recipient domain needs a suffix", () => {
    const byLabel = rule("r", "x", { senderConstraint: { domain: "billing" } });
    expect(evaluateRuleConstraints(byLabel, msg())).toEqual({ ok: true });
    const to = rule("r", "x", { recipientConstraint: { domain: "home.test" } });
    expect(evaluateRuleConstraints(to, msg({ to: "Me <me@mail.home.test>" }))).toEqual({ ok: true });
    expect(evaluateRuleConstraints(to, msg({ to: "me@otherhome.test" }))).toEqual({ ok: false, failed: "to.domain!=home.test" });
  });

  it("removes a leading verb that repeats the action", () => {
    expect(normalizeRuleDescription("  Delete newsletters from X", "trash")).toBe("newsletters from X");
    expect(normalizeRuleDescription("Deleted items", "trash")).toBe("Deleted items");
    expect(normalizeRuleDescription("File receipts", "move_to_folder")).toBe("receipts");
  });
});

describe("the pass", () => {
  const unknownRules = (n) => Array.from({ length: n }, (_, i) => rule(`u${i + 1}`, `Mail that feels like topic ${i + 1}`));

  it("answers a deterministic match without any model call", async () => {
    const { requests } = modelByPrompt(() => json("none", 0));
    const r = await runCustomRulesPass(msg(), [rule("r1", "Archive emails from example.com")], anthropic);
    expect(r).toMatchObject({ ruleId: "r1", confidence: 95 });
    expect(requests).toHaveLength(0);
    expect(native.debugLines()).toContain('[tovrand:classifier] deterministic_match rule=r1 confidence=95 subject="Invoice ready"');
  });

  it("17 rules go out as batches of 8, 8 and 1; on equal confidence the earlier batch wins", async () => {
    const { requests } = modelByPrompt((prompt) => {
      if (prompt.includes("u1 = ")) return json("u3", 80, "the billing footer");
      if (prompt.includes("u9 = ")) return json("u12", 80, "the billing header");
      return json("none", 0);
    });
    const r = await runCustomRulesPass(msg(), unknownRules(17), anthropic);
    expect(requests).toHaveLength(3);
    const sizes = requests.map((q) => (promptOf(q).match(/^u\d+ = /gm) ?? []).length);
    expect(sizes).toEqual([8, 8, 1]);
    expect(r).toEqual({ ruleId: "u3", confidence: 80, reasoning: "the billing footer" });
  });

  it.each([
    ["the rule's own description", "Mail that feels like topic 1", "echo-desc"],
    ["a header copied back", "From: Billing <alerts@billing.example.com>", "header-echo"],
  ])("rejects an answer whose reasoning is %s", async (_, reasoning, kind) => {
    modelByPrompt(() => json("u1", 90, reasoning));
    const r = await runCustomRulesPass(msg(), unknownRules(1), anthropic);
    expect(r).toEqual({ ruleId: null, confidence: 0 });
    expect(native.debugLines()).toContain(`[tovrand:classifier] custom_rule_post_validation rejected ${kind} rule=u1 subject="Invoice ready"`);
  });

  it("eliminates rules that cannot match before asking, and a failing batch counts as no match", async () => {
    const { requests } = modelByPrompt(() => ({ status: 400, body: { type: "error", error: { type: "invalid_request_error", message: "bad" } } }));
    const rules = [rule("gone", "Archive when subject contains 'zebra'"), ...unknownRules(1)];
    const pending = runCustomRulesPass(msg(), rules, anthropic);
    const r = await pending;
    expect(r).toEqual({ ruleId: null, confidence: 0 });
    expect(requests.length).toBeGreaterThanOrEqual(1);
    expect(native.debugLines()).toContain(
      '[tovrand:classifier] deterministic_pre_filter: 1 eliminated, 1 to LLM subject="Invoice ready"',
    );
  });
});

describe("crafted sender and recipient headers", () => {
  it("are read in time proportional to their length", () => {
    const rule = { senderConstraint: { domain: "example.com" }, recipientConstraint: { domain: "example.net" } };
    for (const make of [(n) => "a".repeat(n), (n) => "<".repeat(n), (n) => `${"\uFEFF".repeat(n)}@`]) {
      const message = (n) => ({ from: make(n), to: make(n) });
      expect(growth((m) => evaluateRuleConstraints(rule, m), message, 20_000)).toBeLessThan(10);
      expect(growth((s) => keyMatches(s, "example.com"), make, 20_000)).toBeLessThan(10);
    }
    expect(evaluateRuleConstraints(rule, { from: '"x@evil.test" <a@mail.example.com>', to: "Me <me@a.example.net>" })).toEqual({
      ok: true,
    });
  }, 30_000);
});
