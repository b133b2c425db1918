import { describe, expect, it } from "vitest";
import { entryMatches, matchesProtection } from "../mail/protection.js";
import { decideRule, planActions, resolveCustomRule, shouldAutoUnsubscribe } from "./resolution.js";
import { makeDefaultRules } from "./vocabulary.js";

const builtIns = makeDefaultRules();
const cold = builtIns.find((r) => r.category === "cold_email");
const newsletter = { ...builtIns.find((r) => r.category === "newsletter"), enabled: true };

describe("sender entries", () => {
  it.each([
    ["a leading-dot domain covers its subdomains", "A <a@mail.shop.test>", ".shop.test", true],
    ["and the domain itself", "a@shop.test", "@shop.test", true],
    ["a full address only that address", "b@shop.test", "a@shop.test", false],
    ["not a lookalike domain", "a@evilshop.test", "shop.test", false],
    ["a bare domain text", "news.shop.test", "shop.test", true],
    ["a text with a blank never matches", "shop test", "test", false],
  ])("%s", (_, from, domain, expected) => {
    expect(entryMatches(from, { domain })).toBe(expected);
  });

  it("protection keys match list identifiers the same way", () => {
    expect(matchesProtection("weekly.news.shop.test", [{ key: "news.shop.test" }])).toBe(true);
    expect(matchesProtection("x@y.test", [])).toBe(false);
  });
});

describe("which rule acts", () => {
  const custom = { id: "c1", description: "Mail about offsites", action: "trash", enabled: true };
  it.each([
    ["custom 82 against built-in 82 at threshold 80: the custom rule", 82, "c1"],
    ["custom 81: the built-in rule", 81, "cold"],
  ])("%s", (_, customConf, expected) => {
    const c = { category: "cold_email", confidence: 82, matchedCustomRuleId: "c1", customRuleConfidence: customConf, status: "ok" };
    expect(decideRule(c, builtIns, [custom]).matchedRuleId).toBe(expected);
  });

  it("an unclassified result never selects a built-in rule", () => {
    const r = decideRule({ category: "unclassified", confidence: 100 }, builtIns, []);
    expect(r).toMatchObject({ activeRule: null, activityAction: "allowed", ruleAction: null });
  });

  it("a model-named rule below its threshold is dropped", () => {
    const c = { category: "personal", confidence: 90, matchedCustomRuleId: "c1", customRuleConfidence: 60 };
    const out = resolveCustomRule({ from: "a@b.test", classification: c, customRules: [custom] });
    expect(out.activeCustomRule).toBeNull();
    expect(out.classification.matchedCustomRuleId).toBeUndefined();
  });

  describe("a rule bound to a sender applies to that sender's mail whatever the model said", () => {
    const bound = { id: "s1", description: "Trash mail from vendor.test", action: "trash", enabled: true };
    const base = { from: "Sales <sales@vendor.test>", subject: "Quote", to: "me@home.test", body: "", attachments: [] };
    it.each([
      ["with no other constraint", bound, "s1"],
      ["unless a stored constraint fails", { ...bound, subjectConstraint: { contains: "invoice" } }, null],
      ["unless its description rules the message out", { ...bound, senderConstraint: { domain: "vendor.test" }, description: "Trash when subject contains 'invoice'" }, null],
    ])("%s", (_, rule, expected) => {
      const out = resolveCustomRule({ from: base.from, classification: { category: "commerce", confidence: 90 }, customRules: [rule], message: base });
      expect(out.activeCustomRule?.id ?? null).toBe(expected);
    });
  });
});

describe("automatic unsubscribe and the plan", () => {
  const resolution = decideRule({ category: "newsletter", confidence: 90 }, [newsletter], [], {});
  const facts = {
    autoUnsubscribeEnabled: true,
    classification: { category: "newsletter", confidence: 90 },
    resolution,
    unsubscribeLinks: ["https://news.test/u"],
    from: "news@news.test",
    unsubscribeProtection: [],
  };
  it("is due for an eligible acting rule with links, and not for a protected sender or without links", () => {
    expect(shouldAutoUnsubscribe(facts)).toBe(true);
    expect(shouldAutoUnsubscribe({ ...facts, unsubscribeProtection: [{ key: "news.test" }] })).toBe(false);
    expect(shouldAutoUnsubscribe({ ...facts, unsubscribeLinks: [" "] })).toBe(false);
    expect(shouldAutoUnsubscribe({ ...facts, classification: { category: "newsletter", confidence: 60 } })).toBe(false);
  });

  it.each([
    ["post action archive", { postUnsubscribeAction: "archive" }, [{ type: "unsubscribe", postAction: { type: "archive" } }]],
    ["with mark-as-read", { postUnsubscribeAction: "archive", markAsRead: true }, [{ type: "mark_as_read" }, { type: "unsubscribe", postAction: { type: "archive" } }]],
    ["no post action", { postUnsubscribeAction: null }, [{ type: "archive" }, { type: "unsubscribe" }]],
    ["a post move without a folder keeps the rule's own action", { postUnsubscribeAction: "move_to_folder", postUnsubscribeFolder: "  " }, [{ type: "archive" }, { type: "unsubscribe" }]],
    ["a label rule without a name plans nothing of its own", { ruleAction: "label", folder: "", shouldUnsubscribe: false }, []],
  ])("%s", (_, over, expected) => {
    expect(planActions({ ruleAction: "archive", folder: undefined, markAsRead: false, shouldUnsubscribe: true, ...over })).toEqual(expected);
  });
});
