import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeNative } from "../test/fake-native.js";
import { loadRules, loadSettings } from "../app/page-state.js";
import { defaultRules } from "../app/neighbours.js";
import "./register.js";
import {
  CATEGORIES,
  isUnsubscribeEligible,
  makeDefaultRules,
  normalizeCategory,
  normalizeConfidence,
} from "./vocabulary.js";

describe("categories", () => {
  it("21 one-line descriptions, and the summarised ones carry their decisive sentences", () => {
    expect(CATEGORIES).toHaveLength(21);
    for (const c of CATEGORIES) expect(c.description).not.toMatch(/\n/);
    const text = Object.fromEntries(CATEGORIES.map((c) => [c.id, c.description]));
    expect(text.spam.startsWith("unsolicited malicious, deceptive, or fraudulent email. REQUIRE a concrete malicious signal")).toBe(true);
    expect(text.spam).toContain("The defining tell is the DOMAIN MISMATCH, not the wording");
    expect(text.spam).toContain("do NOT default to unknown merely because there is no body text to read");
    expect(text.commerce).toContain(
      "Commerce REQUIRES a specific transaction: money charged, a bill issued or paid, or an order placed. An email that only manages the payment instrument itself, with no amount and no purchase, is finance",
    );
    expect(text.security_alert).toContain("CRITICAL: this category is ONLY for genuine alerts where the sending domain actually belongs to the service being referenced.");
    expect(text.finance).toContain("A brokerage trade confirmation is investment-account activity (finance), NOT a merchant purchase (commerce).");
    expect(text.dev_notifications).toContain("A recurring build, deploy, or workflow-run report is a machine status notification, NOT a newsletter");
    expect(text.calendar).toContain("The defining trait is an invitation to, or a change to, a specific dated meeting or event.");
  });
});

describe("normalisers", () => {
  let native;
  beforeEach(() => {
    globalThis.webkit = { messageHandlers: { tovrand: {} } };
    native = installFakeNative({ log_debug: () => null });
  });
  afterEach(() => delete globalThis.webkit);

  it.each([
    ["Security_Alert ", "security_alert", false],
    ["unknown", "unknown", false],
    ["", "unknown", false],
    [42, "unknown", false],
    ["transactional", "unknown", true],
    ["unclassified", "unknown", true],
  ])("category %j gives %s", (raw, expected, logged) => {
    expect(normalizeCategory(raw, "Subj")).toBe(expected);
    expect(native.count("log_debug")).toBe(logged ? 1 : 0);
    if (logged) {
      expect(native.calls[0].args.message).toBe(
        `[tovrand:classifier] category_off_vocabulary raw=${JSON.stringify(raw)} subject="Subj" -> unknown`,
      );
    }
  });

  it.each([
    [87.6, 88],
    [-5, 0],
    [140, 100],
    ["abc", 0],
    [undefined, 0],
    ["72", 72],
    [Infinity, 0],
  ])("confidence %j gives %i", (raw, expected) => expect(normalizeConfidence(raw)).toBe(expected));

  it("unsubscribe eligibility", () => {
    expect(["spam", "newsletter", "fake_personalization"].every(isUnsubscribeEligible)).toBe(true);
    expect(["personal", "commerce", "unknown", "unclassified"].some(isUnsubscribeEligible)).toBe(false);
  });
});

describe("default rules through the frame", () => {
  it("twenty rules in order; personal has none; copies are independent", () => {
    const rules = defaultRules();
    expect(rules).toHaveLength(20);
    expect(rules.map((r) => r.id).slice(0, 3)).toEqual(["cold", "newsletter", "spam"]);
    expect(rules.find((r) => r.category === "personal")).toBeUndefined();
    expect(rules.filter((r) => r.enabled).map((r) => r.id)).toEqual(["cold", "spam"]);
    expect(rules.find((r) => r.id === "security_alert")).toEqual({
      id: "security_alert", category: "security_alert", label: "Security Alert", threshold: 65,
      action: "move_to_folder", enabled: false, folder: "Security",
    });
    rules[0].threshold = 1;
    expect(makeDefaultRules()[0].threshold).toBe(80);
  });

  it("a stored list without the family rule gains it at the end; an empty one gives the defaults", () => {
    const stored = makeDefaultRules().filter((r) => r.id !== "family").map((r) => (r.id === "spam" ? { ...r, threshold: 90 } : r));
    const loaded = loadRules(stored);
    expect(loaded).toHaveLength(20);
    expect(loaded.at(-1)).toMatchObject({ id: "family", threshold: 70, folder: "Family", enabled: false });
    expect(loaded.find((r) => r.id === "spam").threshold).toBe(90);
    expect(loadRules([])).toEqual(makeDefaultRules());
  });

  it("a stored settings object without spamhausEnabled reads it as true", () => {
    expect(loadSettings({ markAsReadByDefault: true }).spamhausEnabled).toBe(true);
  });
});
