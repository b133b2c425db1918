import { describe, expect, it } from "vitest";
import { DEFAULT_TRIAGE_SETTINGS, makeDefaultRules } from "./vocabulary.js";
import { applyRulePacks } from "./packs.js";
import { exportRuleFile, parseRuleFile } from "./rule-file.js";

const file = (extra) => JSON.stringify({ version: 5, rules: [], customRules: [], ...extra });

describe("rule file import errors", () => {
  it.each([
    ["not json", "Invalid JSON format."],
    [file({ version: 6 }), "Unrecognized rule export format."],
    [file({ version: "5" }), "Unrecognized rule export format."],
    [file({ rules: {} }), "Unrecognized rule export format."],
    ["[]", "Unrecognized rule export format."],
    [file({ rules: [3] }), "Invalid rule file: rule 0 is not an object."],
    [file({ rules: [{ folder: "a\tb" }] }), "Invalid rule file: rule 0 folder contains control characters and was rejected."],
    [file({ rules: [{ label: "x".repeat(256) }] }), "Invalid rule file: rule 0 label is longer than 255 characters."],
    [file({ rules: [{ action: "delete" }] }), "Invalid rule file: rule 0 action is not a supported action."],
    [file({ rules: [{ threshold: 101 }] }), "Invalid rule file: rule 0 threshold must be a number between 0 and 100."],
    [file({ customRules: [{ description: "ok" }, { description: "d".repeat(2001) }] }), "Invalid rule file: custom rule 1 description is longer than 2000 characters."],
    [file({ customRules: [{ description: 5 }] }), "Invalid rule file: custom rule 0 description must be text."],
    [file({ ruleOverrides: [] }), "Invalid rule file: ruleOverrides is not an object."],
    [file({ ruleOverrides: { cold: 3 } }), "Invalid rule file: ruleOverrides.cold is not an object."],
    [file({ ruleOverrides: { cold: { action: "x" } } }), "Invalid rule file: ruleOverrides.cold action is not a supported action."],
    [file({ settings: 1 }), "Invalid rule file: settings is not an object."],
    [file({ settings: { postUnsubscribeAction: "burn" } }), "Invalid rule file: settings postUnsubscribeAction is not a supported action."],
    [file({ settings: { unsubscribeFailureAction: "keep" } }), "Invalid rule file: settings unsubscribeFailureAction is not a supported action."],
    [file({ allowlist: {} }), "Invalid rule file: allowlist is not a list."],
    [file({ blockedDomains: [{ id: "b1" }, 2] }), "Invalid rule file: blockedDomains entry 0 is missing id or domain."],
    [file({ allowlist: [{ id: 7, domain: "x" }] }), "Invalid rule file: allowlist entry 0 id must be text."],
  ])("%s", (text, message) => {
    expect(() => parseRuleFile(text)).toThrow(new Error(message));
  });
});

describe("rule file import", () => {
  it("accepts version 1, line breaks in descriptions, and cleans settings and custom rules", () => {
    const parsed = parseRuleFile(
      JSON.stringify({
        version: 1,
        rules: [],
        customRules: [
          {
            id: "c1",
            description: "Archive\nreceipts",
            action: "archive",
            senderConstraint: { email: "evil@x.test", domain: null, displayName: null },
            constraintSourceDescription: "Archive\nreceipts",
            sourcePackId: "family",
          },
        ],
        settings: { gmailApplyActionsToThread: true, spamhausEnabled: false, injected: "x" },
        allowlist: [{ id: "a1", domain: "friend.test", note: "dropped" }],
      }),
    );
    expect(parsed.customRules).toEqual([{ id: "c1", description: "Archive\nreceipts", action: "archive" }]);
    expect(parsed.settings).toEqual({ ...DEFAULT_TRIAGE_SETTINGS, spamhausEnabled: false });
    expect(parsed.allowlist).toEqual([{ id: "a1", domain: "friend.test" }]);
    expect(parsed.blockedDomains).toBeUndefined();
    expect(parsed.ruleOverrides).toEqual({});
  });

  it("exports version 5 and reads back the same configuration", () => {
    const base = makeDefaultRules();
    const effective = applyRulePacks(base, ["recruiter_shield", "minimalist"]).effectiveRules;
    const customRules = [{ id: "c1", title: "Receipts", description: "Archive receipts", action: "archive", enabled: true, threshold: 70 }];
    const overrides = { spam: { threshold: 95 }, cold: {} };
    const allowlist = [{ id: "a1", domain: "friend.test" }];
    const text = exportRuleFile(effective, customRules, [], overrides, DEFAULT_TRIAGE_SETTINGS, allowlist, [], new Date(0));
    expect(text.startsWith('{\n  "version": 5,\n  "exportedAt": "1970-01-01T00:00:00.000Z"')).toBe(true);
    const back = parseRuleFile(text);
    expect(back.rules).toEqual(base);
    expect(back.customRules).toEqual(customRules);
    expect(back.appliedPackIds).toEqual(["recruiter_shield", "minimalist"]);
    expect(back.ruleOverrides).toEqual({ spam: { threshold: 95 } });
    expect(back.rulePackState.appliedPackIds).toEqual(["recruiter_shield", "minimalist"]);
    expect(back.allowlist).toEqual(allowlist);
  });
});
