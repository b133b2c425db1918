import { describe, expect, it } from "vitest";
import { makeDefaultRules } from "./vocabulary.js";
import {
  buildThresholdEvidence,
  groupAllowedSenders,
  groupFilteredSenders,
  suggestRulePacks,
  suggestThresholds,
} from "./calibration.js";
import { strengthOfThreshold, thresholdOfStrength } from "./strength.js";

const msg = (from, over = {}) => ({ from, subject: "s", category: "newsletter", confidence: 80, ruleAction: null, ...over });
const rule = (category, threshold, action) => ({ ...makeDefaultRules().find((r) => r.category === category), threshold, action });
const ev = (category, kind, ...confidences) => confidences.map((confidence) => ({ category, confidence, kind }));

describe("filter strength", () => {
  it.each([
    [70, 59], [40, 120], [99, 0],
  ])("threshold %i shows %i%%", (threshold, level) => {
    expect(strengthOfThreshold(threshold)).toBe(level);
  });
  it("a level maps back to a threshold", () => {
    expect(thresholdOfStrength(59)).toBe(70);
    expect(thresholdOfStrength(100)).toBe(50);
  });
});

describe("sender groups and pack suggestions", () => {
  it("orders groups by size, then by sender address", () => {
    const four = (from) => Array.from({ length: 4 }, () => msg(from, { ruleAction: "archive", ruleLabel: "Newsletter" }));
    const records = [...four("Zed <z@b.test>"), ...four("a@b.test"), ...Array.from({ length: 5 }, () => msg("m@c.test", { ruleAction: "trash" })), msg("free@d.test")];
    expect(groupFilteredSenders(records).map((g) => [g.senderKey, g.count])).toEqual([["m@c.test", 5], ["a@b.test", 4], ["z@b.test", 4]]);
    expect(groupFilteredSenders(records)[1]).toMatchObject({ action: "archive", ruleLabel: "Newsletter", senderDomain: "b.test" });
    expect(groupAllowedSenders(records).map((g) => g.senderKey)).toEqual(["free@d.test"]);
  });

  it("suggests a pack only with three allowed messages of its categories", () => {
    const two = [msg("r1@x.test", { category: "recruiter" }), msg("r2@x.test", { category: "recruiter" })];
    expect(suggestRulePacks(two, []).map((s) => s.packId)).not.toContain("recruiter_shield");
    const three = [...two, msg("R1@x.test", { category: "recruiter", confidence: 55 })];
    const shield = suggestRulePacks(three, []).find((s) => s.packId === "recruiter_shield");
    expect(shield).toMatchObject({ count: 3, primaryCategory: "recruiter", sampleSenders: ["r1@x.test", "r2@x.test"] });
    expect(suggestRulePacks(three, ["recruiter_shield"]).map((s) => s.packId)).not.toContain("recruiter_shield");
  });
});

describe("threshold suggestions", () => {
  it("a kept spam message at 88 raises the trash rule from 85 to 87", () => {
    const evidence = [...ev("spam", "false_positive", 88), ...ev("spam", "true_positive", 95, 97)];
    expect(suggestThresholds(evidence, [rule("spam", 85, "trash")])).toEqual([
      expect.objectContaining({ suggestedThreshold: 87, direction: "raise", supportingCount: 1,
        reason: "1 message you kept were classified spam at up to 88%. Raising the threshold to 87 filters this category less aggressively." }),
    ]);
  });

  it("kept and filtered at the same confidence: no suggestion at all", () => {
    const evidence = [...ev("spam", "false_positive", 90), ...ev("spam", "true_positive", 90), ...ev("spam", "false_negative", 50, 50)];
    expect(suggestThresholds(evidence, [rule("spam", 85, "archive")])).toEqual([]);
  });

  it("two corrections never lower below the shipped default; three do", () => {
    const rules = [rule("newsletter", 70, "archive")];
    expect(suggestThresholds(ev("newsletter", "false_negative", 60, 65), rules)).toEqual([]);
    expect(suggestThresholds(ev("newsletter", "false_negative", 60, 65, 62), rules)).toEqual([
      expect.objectContaining({ suggestedThreshold: 66, direction: "lower", supportingCount: 3 }),
    ]);
  });

  it("a trash rule is never lowered", () => {
    expect(suggestThresholds(ev("spam", "false_negative", 40, 41, 42, 43, 44), [rule("spam", 85, "trash")])).toEqual([]);
  });

  it("builds evidence from kept groups and accepted packs", () => {
    const groups = groupFilteredSenders([msg("a@x.test", { ruleAction: "archive", confidence: 72 }), msg("b@x.test", { ruleAction: "archive", confidence: 90 })]);
    const evidence = buildThresholdEvidence(groups, ["a@x.test"], [{ corrections: [{ category: "recruiter", confidence: 60 }] }]);
    expect(evidence).toEqual([
      { category: "newsletter", confidence: 72, kind: "false_positive" },
      { category: "newsletter", confidence: 90, kind: "true_positive" },
      { category: "recruiter", confidence: 60, kind: "false_negative" },
    ]);
  });
});
