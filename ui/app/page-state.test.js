import { afterEach, describe, expect, it } from "vitest";
import { registerService, resetRegistry } from "./plugins.js";
import {
  loadAppliedPackIds,
  loadRules,
  loadSettings,
  loadUnsubscribeProtection,
  loadUnsubscribedHistory,
  loadUnsubscribedSenders,
  mergeUnsubscribedHistory,
  previewedSummary,
  goLiveCandidates,
  statusLine,
  upsertAccount,
  setAccountStatus,
} from "./page-state.js";
import { accountsBadge, contactsBadge, cycleTab, rulesBadgeText, subscriptionsBadge } from "./tabs.js";
import { loadModelConfig, modelBadgeText, normalizeModelConfig } from "./model-config.js";
import { feedMessageKey } from "../mailbox/activity-feed.js";

afterEach(() => resetRegistry());

const builtIn = [
  { id: "newsletter", category: "newsletter", enabled: true },
  { id: "marketing", category: "marketing", enabled: false },
  { id: "spam", category: "spam", enabled: true },
];

describe("loading stored rules", () => {
  it.each([
    ["an empty stored list gives the built-in list", [], builtIn.map((r) => r.category)],
    ["no stored list gives the built-in list", null, builtIn.map((r) => r.category)],
    [
      "a missing built-in category is appended at the end",
      [{ id: "spam", category: "spam", enabled: false }],
      ["spam", "newsletter", "marketing"],
    ],
  ])("%s", (_name, stored, categories) => {
    registerService("triage", { defaultRules: builtIn, migrateStoredRules: (r) => r.map((x) => ({ ...x, migrated: true })) });
    const rules = loadRules(stored);
    expect(rules.map((r) => r.category)).toEqual(categories);
    if (stored?.length) expect(rules[0].migrated).toBe(true);
  });

  it("keeps stored rules as they are when no triage engine is present", () => {
    const stored = [{ id: "x", category: "x", enabled: true }];
    expect(loadRules(stored)).toEqual(stored);
  });

  it("derives applied packs from the rules when none are stored", () => {
    registerService("triage", { packIdsOfStoredRules: () => ["minimalist", "family"] });
    expect(loadAppliedPackIds([], builtIn)).toEqual(["minimalist", "family"]);
    expect(loadAppliedPackIds(["developer_pack"], builtIn)).toEqual(["developer_pack"]);
  });
});

describe("loading lists and settings", () => {
  it("migrates old unsubscribe protection entries", () => {
    const loaded = loadUnsubscribeProtection(
      [
        { id: "p1", key: "news@example.com", name: "News", deliveryKind: "list" },
        { domain: "shop.example" },
        { id: "old", domain: "deals.example", label: "Deals" },
        {},
      ],
      1700000000000,
    );
    expect(loaded).toEqual([
      { id: "p1", key: "news@example.com", name: "News", deliveryKind: "list" },
      { id: "migrated_1700000000000_1", key: "shop.example", name: "shop.example", deliveryKind: "manual" },
      { id: "old", key: "deals.example", name: "Deals", deliveryKind: "manual" },
      { id: "migrated_1700000000000_3", key: "", name: "", deliveryKind: "manual" },
    ]);
    expect(loadUnsubscribeProtection({ not: "a list" })).toEqual([]);
    expect(loadUnsubscribeProtection([null])).toEqual([
      { id: expect.stringMatching(/^migrated_\d+_0$/), key: "", name: "", deliveryKind: "manual" },
    ]);
  });

  it("overlays stored settings on the defaults", () => {
    expect(loadSettings({ markAsReadNoMatterWhat: true, extra: 1 })).toEqual({
      markAsReadByDefault: false,
      markAsReadNoMatterWhat: true,
      autoUnsubscribeByDefault: false,
      spamhausEnabled: true,
      postUnsubscribeAction: "archive",
      gmailApplyActionsToThread: false,
      unsubscribeFailureAction: "leave",
      extra: 1,
    });
    expect(loadSettings("nonsense").spamhausEnabled).toBe(true);
  });

  it("holds unsubscribed senders lower-cased and turns history times back into dates", () => {
    expect([...loadUnsubscribedSenders(["News@Example.com", 3, "a@b.c"])]).toEqual(["news@example.com", "a@b.c"]);
    const [item] = loadUnsubscribedHistory([{ id: "u1", timestamp: "2025-01-02T03:04:05.000Z" }]);
    expect(item.timestamp).toBeInstanceOf(Date);
    expect(item.timestamp.toISOString()).toBe("2025-01-02T03:04:05.000Z");
  });

  it("adds each completed unsubscribe once, oldest first", () => {
    const h0 = [{ id: "u2", action: "unsubscribed", timestamp: new Date(200) }];
    const activity = [
      { id: "u3", action: "unsubscribed", timestamp: new Date(300) },
      { id: "u2", action: "unsubscribed", timestamp: new Date(200) },
      { id: "x", action: "archived", timestamp: new Date(50) },
      { id: "u1", action: "unsubscribed", timestamp: new Date(100) },
    ];
    expect(mergeUnsubscribedHistory(h0, activity).map((i) => i.id)).toEqual(["u1", "u2", "u3"]);
    expect(mergeUnsubscribedHistory(h0, [activity[2]])).toBe(h0);
  });

  it("normalises the stored model configuration and never takes a key from storage", () => {
    expect(loadModelConfig({ provider: "openai", model: " gpt-4o-mini ", apiKey: "sk-leak" }, "sk-store")).toEqual({
      provider: "openai",
      apiKey: "sk-store",
      model: "gpt-4o-mini",
      ollamaModel: "qwen3",
      classificationBudgetPerHour: 500,
    });
    expect(loadModelConfig(null, "").provider).toBe("anthropic");
  });

  it.each([
    [250.7, 251],
    [2.6, 3],
    ["", 500],
    [0, 500],
    [-4, 500],
    ["300", 300],
    [1e9, 100000],
    [0.5, 1],
  ])("clamps a budget of %j to %j", (budget, out) => {
    expect(normalizeModelConfig({ classificationBudgetPerHour: budget }).classificationBudgetPerHour).toBe(out);
  });
});

describe("going live and the learning backlog", () => {
  const activity = [
    { id: "1", accountId: "a", previewed: true, replay: {}, action: "archived", matchedRuleId: "newsletter" },
    { id: "2", accountId: "a", previewed: true, replay: {}, action: "archived", matchedRuleId: "newsletter" },
    { id: "3", accountId: "a", previewed: true, replay: {}, action: "trashed", category: "spam" },
    { id: "4", accountId: "a", previewed: true, replay: {}, action: "allowed" },
    { id: "5", accountId: "a", previewed: true, action: "archived" },
    { id: "6", accountId: "a", previewed: false, replay: {}, action: "archived" },
    { id: "7", accountId: "b", previewed: true, replay: {}, action: "labeled" },
  ];
  it("summarises previewed, replayable items that would act", () => {
    expect(previewedSummary(activity, "a")).toEqual({ messageCount: 3, ruleCount: 2 });
    expect(previewedSummary(activity, "b")).toEqual({ messageCount: 1, ruleCount: 1 });
    expect(previewedSummary(activity, "c")).toEqual({ messageCount: 0, ruleCount: 0 });
  });

  it("counts a message previewed twice (the onboarding scan's and new mail's) once, as going live acts on it once", () => {
    const preview = (id, over) => ({ id, accountId: "a", previewed: true, replay: {}, action: "trashed", category: "spam", ...over });
    const backlog = [
      preview("onboarding-m1", { seq: 9, uid: 4, messageId: "<m1@x>" }),
      preview("new-m1", { seq: 2, uid: 4, messageId: "<m1@x>" }),
      preview("new-m2", { seq: 3, uid: 5, messageId: "<m2@x>" }),
      preview("no-id", {}),
    ];
    expect(previewedSummary(backlog, "a", feedMessageKey)).toEqual({ messageCount: 3, ruleCount: 1 });
  });

  it("keeps only enabled accounts in learning mode", () => {
    const accounts = [
      { id: "1", mode: "learning" },
      { id: "2", mode: "live" },
      { id: "3" },
      { id: "4", mode: "learning", enabled: false },
      { id: "5", mode: "Learning" },
    ];
    expect(goLiveCandidates(accounts).map((a) => a.id)).toEqual(["1"]);
    expect(goLiveCandidates(accounts.slice(1))).toEqual([]);
  });
});

describe("account list updates", () => {
  it("replaces an added account by id or by address ignoring case, else appends", () => {
    const list = [{ id: "1", email: "A@x.org" }];
    expect(upsertAccount(list, { id: "2", email: "a@X.org", status: "connected" })).toEqual([
      { id: "2", email: "a@X.org", status: "connected" },
    ]);
    expect(upsertAccount(list, { id: "3", email: "b@x.org" })).toHaveLength(2);
    expect(setAccountStatus(list, "1", "error")[0].status).toBe("error");
    expect(setAccountStatus(list, "9", "error")).toBe(list);
  });
});

describe("sidebar", () => {
  it.each([
    [{}, "Watching", false],
    [{ analyzing_email: 1 }, "Analyzing email", true],
    [{ analyzing_email: 2, checking_mail: 1 }, "Checking for mail", true],
    [{ scanning_subscriptions: 1, deleting: 1, unsubscribing: 1 }, "Unsubscribing", true],
    [{ applying_rules: 1, scanning_subscriptions: 1 }, "Applying rules", true],
  ])("status line for %j", (counts, label, busy) => {
    expect(statusLine(counts)).toEqual({ label, busy });
  });

  // "Watching" only while an enabled account is there to watch; a run still shows its label.
  it.each([
    [[], {}, "No account connected"],
    [[{ id: "a", enabled: false }], {}, "No account enabled"],
    [[{ id: "a", enabled: false }, { id: "b" }], {}, "Watching"],
    [[], { checking_mail: 1 }, "Checking for mail"],
  ])("status line with accounts %j and counts %j", (accounts, counts, label) => {
    expect(statusLine(counts, accounts).label).toBe(label);
  });

  it.each([
    ["analytics", 1, false, "help"],
    ["analytics", 1, true, "diagnostics"],
    ["diagnostics", 1, true, "help"],
    ["help", 1, false, "briefings"],
    ["briefings", -1, false, "help"],
    ["help", -1, true, "diagnostics"],
  ])("from %s by %d (diagnostics %s) to %s", (from, step, diag, to) => {
    expect(cycleTab(from, step, diag)).toBe(to);
  });

  it("badges", () => {
    const accounts = [
      { id: "1", status: "connected" },
      { id: "2", status: "needs_reauth", enabled: false },
      { id: "3", status: "connected", enabled: false },
    ];
    expect(accountsBadge(accounts)).toEqual({ kind: "text", text: "1 of 3" });
    expect(accountsBadge([...accounts, { id: "4", status: "needs_reauth" }])).toEqual({ kind: "warning" });
    expect(accountsBadge([{ id: "1", enabled: false }])).toEqual({ kind: "text", text: "0 of 1" });

    expect(rulesBadgeText([{ enabled: true }, { enabled: false }], [{ enabled: true }])).toBe("2 of 3");

    expect(modelBadgeText({ provider: "ollama", ollamaModel: "" })).toBe("no model set");
    expect(modelBadgeText({ provider: "ollama", ollamaModel: "qwen3" })).toBe("qwen3");
    expect(modelBadgeText({ provider: "anthropic", model: "claude-x" })).toBe("claude-x");

    expect(contactsBadge([], true)).toBe("spinner");
    expect(contactsBadge([{ provider: "gmail", contactsScopeGranted: false }], false)).toBe("warning");
    expect(contactsBadge([{ provider: "gmail", contactsScopeGranted: false, contactsSyncEnabled: false }], false)).toBe(null);
    expect(contactsBadge([{ provider: "icloud", contactsLastSyncError: "not_implemented" }], false)).toBe(null);
    expect(contactsBadge([{ provider: "icloud", contactsLastSyncError: "HTTP 500" }], false)).toBe("warning");
    expect(contactsBadge([{ provider: "icloud", contactsLastSyncError: "x", enabled: false }], false)).toBe(null);

    expect(subscriptionsBadge(true, {}, [])).toBe("spinner");
    expect(subscriptionsBadge(false, { autoUnsubscribeByDefault: true }, [{}])).toBe("bolt");
    expect(subscriptionsBadge(false, { autoUnsubscribeByDefault: true }, [{ autoUnsubscribeEnabled: false }])).toBe(null);
    expect(subscriptionsBadge(false, { autoUnsubscribeByDefault: false }, [{}])).toBe(null);
  });
});
