import { describe, expect, it } from "vitest";
import { makeDefaultRules } from "./vocabulary.js";
import {
  RULE_PACKS,
  applyRuleOverrides,
  applyRulePacks,
  movePack,
  packIdsFromRules,
  setRuleOverride,
  stripPackEffects,
  togglePack,
} from "./packs.js";

const ruleOf = (rules, category) => rules.find((r) => r.category === category);
const summaryOf = (result, id) => result.packSummaries.find((s) => s.id === id);

describe("pack stacking", () => {
  it("has the eighteen packs in catalogue order", () => {
    expect(RULE_PACKS).toHaveLength(18);
    expect(RULE_PACKS[0].id).toBe("clean_inbox_basics");
    expect(RULE_PACKS[17].id).toBe("minimalist");
  });

  it("first in the stack wins; a pack whose every part lost is overridden", () => {
    const r = applyRulePacks(makeDefaultRules(), ["minimalist", "clean_inbox_basics"]);
    const cold = ruleOf(r.effectiveRules, "cold_email");
    expect(cold.threshold).toBe(80);
    expect(cold.packState.winningPackId).toBe("minimalist");
    expect(cold.packState.contributions.map((c) => c.packId)).toEqual(["minimalist", "clean_inbox_basics"]);
    // Each "before" starts from the previous pack's "after".
    expect(ruleOf(r.effectiveRules, "newsletter").packState.contributions[1].before.enabled).toBe(true);
    const cib = summaryOf(r, "clean_inbox_basics");
    expect(cib.state).toBe("overridden");
    expect(cib.order).toBe(2);
    expect(cib.categories.map((c) => [c.category, c.status, c.overriddenBy])).toEqual([
      ["cold_email", "overridden", "Minimalist Pack"],
      ["newsletter", "overridden", "Minimalist Pack"],
      ["spam", "overridden", "Minimalist Pack"],
      ["marketing", "overridden", "Minimalist Pack"],
    ]);
    expect(summaryOf(r, "minimalist").state).toBe("applied");
    expect(summaryOf(r, "recruiter_shield")).toMatchObject({ state: "inactive", order: null, active: false });
  });

  it("a pack with some parts won and some lost is conflicted", () => {
    const r = applyRulePacks(makeDefaultRules(), ["clean_inbox_basics", "minimalist"]);
    const m = summaryOf(r, "minimalist");
    expect(m.state).toBe("conflicted");
    expect(m.categories.find((c) => c.category === "social")).toMatchObject({ status: "applied", changes: ["enabled"] });
    expect(ruleOf(r.effectiveRules, "spam").threshold).toBe(90);
    expect(r.stackState.ruleProvenance.map((p) => p.category)).toEqual([
      "cold_email", "marketing", "newsletter", "social", "spam",
    ]);
  });

  it("skips repeats and unknown ids, describes changes, and derives the pack's custom rule", () => {
    const r = applyRulePacks(makeDefaultRules(), ["family", "nope", "family", "commerce_organizer"]);
    expect(r.stackState.appliedPackIds).toEqual(["family", "commerce_organizer"]);
    expect(r.derivedCustomRules).toHaveLength(1);
    const school = r.derivedCustomRules[0];
    expect(school).toMatchObject({ action: "move_to_folder", folder: "School", threshold: 70, enabled: true, sourcePackId: "family", sourcePackOrder: 0 });
    expect(school.id).toBe(`pack_family_${school.sourceSignature}`);
    expect(school.sourceSignature.endsWith("\u241Fmove_to_folder\u241Fschool")).toBe(true);
    expect(summaryOf(r, "family").customRules[0].status).toBe("applied");
    const spam = applyRulePacks(makeDefaultRules(), ["startup_founder"]);
    expect(summaryOf(spam, "startup_founder").categories[0].changes).toEqual(["enabled"]);
    const moved = applyRulePacks([{ id: "x", category: "spam", threshold: 85, action: "archive", folder: "Old", enabled: true }], ["clean_inbox_basics"]);
    expect(ruleOf(moved.effectiveRules, "spam").packState.contributions[0].changes).toEqual([
      "less aggressive filtering",
      "action changed to Trash",
    ]);
  });
});

describe("taking pack values out", () => {
  it("restores untouched values and keeps the user's own", () => {
    const packed = applyRulePacks(makeDefaultRules(), ["clean_inbox_basics"]).effectiveRules;
    const newsletter = ruleOf(packed, "newsletter");
    expect(newsletter).toMatchObject({ enabled: true, threshold: 75 });
    const changedByUser = packed.map((r) => (r.category === "newsletter" ? { ...r, threshold: 90 } : r));
    const stripped = stripPackEffects(changedByUser);
    expect(ruleOf(stripped, "newsletter")).toEqual({ ...ruleOf(makeDefaultRules(), "newsletter"), threshold: 90 });
    expect(ruleOf(stripped, "spam")).toEqual(ruleOf(makeDefaultRules(), "spam"));
    expect(stripped.every((r) => !("packState" in r))).toBe(true);
    expect(packIdsFromRules(packed)).toEqual(["clean_inbox_basics"]);
    expect(packIdsFromRules([{ packState: { packId: "recruiter_shield" } }])).toEqual(["recruiter_shield"]);
  });
});

describe("overrides and stack edits", () => {
  it("overrides lay over rules, an override without folder keeps the rule's", () => {
    const o = setRuleOverride({}, "commerce", { threshold: 50, bogus: 1 });
    expect(o).toEqual({ commerce: { threshold: 50 } });
    const [commerce] = applyRuleOverrides(makeDefaultRules().filter((r) => r.id === "commerce"), o);
    expect(commerce).toMatchObject({ threshold: 50, folder: "Commerce" });
  });

  it.each([
    [["a", "b", "c"], "a", "up", ["a", "b", "c"]],
    [["a", "b", "c"], "c", "down", ["a", "b", "c"]],
    [["a", "b", "c"], "b", "up", ["b", "a", "c"]],
    [["a", "b", "c"], "z", "up", ["a", "b", "c"]],
  ])("movePack(%j, %s, %s)", (ids, id, dir, expected) => {
    expect(movePack(ids, id, dir)).toEqual(expected);
  });

  it("toggling appends at the bottom or removes", () => {
    expect(togglePack(["a"], "b")).toEqual(["a", "b"]);
    expect(togglePack(["a", "b"], "a")).toEqual(["b"]);
  });
});
