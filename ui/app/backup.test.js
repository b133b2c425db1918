import { afterEach, describe, expect, it, vi } from "vitest";
import {
  IMPORT_ERRORS,
  applySettingsBackup,
  backupSummary,
  collectSettingsBackup,
  parseSettingsBackup,
  RestoreIncompleteError,
  restoreAccountPrefs,
  serializeBackup,
} from "./backup.js";
import { clearDiagnostics, getDiagnostics } from "./diagnostics.js";
import { registerService, resetRegistry } from "./plugins.js";
import { installFakeNative } from "../test/fake-native.js";

afterEach(() => resetRegistry());

const minimal = { kind: "tovrand-settings-backup", version: 1 };
const text = (o) => JSON.stringify(o);

describe("parseSettingsBackup refuses", () => {
  it.each([
    ["text that is not JSON", "{oops", IMPORT_ERRORS.invalidJson],
    ["an array", "[]", IMPORT_ERRORS.unrecognized],
    ["null", "null", IMPORT_ERRORS.unrecognized],
    ["a wrong kind", text({ kind: "other", version: 1 }), IMPORT_ERRORS.unrecognized],
    ["a rules file", text({ version: 5, rules: [], customRules: [] }), IMPORT_ERRORS.rulesFile],
    ["a rules file with a kind", text({ kind: "x", rules: [], customRules: [] }), IMPORT_ERRORS.rulesFile],
    ["version 0", text({ ...minimal, version: 0 }), IMPORT_ERRORS.unrecognized],
    ["version as text", text({ ...minimal, version: "1" }), IMPORT_ERRORS.unrecognized],
    ["no version", text({ kind: minimal.kind }), IMPORT_ERRORS.unrecognized],
    ["version 2", text({ ...minimal, version: 2 }), IMPORT_ERRORS.newer],
    ["version 1.5", text({ ...minimal, version: 1.5 }), IMPORT_ERRORS.newer],
  ])("%s", (_name, input, message) => {
    expect(() => parseSettingsBackup(input)).toThrow(message);
  });
});

describe("parseSettingsBackup normalises members without failing", () => {
  it("falls back member by member", () => {
    const b = parseSettingsBackup(
      text({
        ...minimal,
        exportedAt: 12,
        includesApiKey: true,
        settings: { demoMode: true, gmailApplyActionsToThread: "yes", unsubscribeFailureAction: "TRASH", spamhausEnabled: false },
        modelConfig: { provider: "openai", apiKey: "sk-secret", model: "gpt-4o-mini" },
        modelConfigValidated: true,
        rules: "nope",
        customRules: { not: "a list" },
        appliedPackIds: ["a", 3],
        ruleOverrides: [],
        allowlist: [{ id: "1", domain: "a.org" }],
        blockedDomains: null,
        unsubscribedSenders: ["News@Example.COM", 5],
        contactsDefaultState: "ALLOWED",
        contactsUiPrefs: "x",
        accountPrefs: [{ email: "a@x.org", mode: "turbo", enabled: false }, { email: 4 }, "junk", { email: "b@x.org", mode: "learning" }],
        diagnosticsEnabled: "true",
      }),
    );
    expect(b.exportedAt).toBe("");
    expect(b.includesApiKey).toBe(false);
    expect(b.settings).toMatchObject({ gmailApplyActionsToThread: false, unsubscribeFailureAction: "leave", spamhausEnabled: false });
    expect(b.settings).not.toHaveProperty("demoMode");
    expect(b.modelConfig.apiKey).toBe("");
    expect(b.modelConfig).toMatchObject({ provider: "openai", ollamaModel: "qwen3", classificationBudgetPerHour: 500 });
    expect(b.modelConfigValidated).toBe(false);
    expect(b.rules).toEqual([]);
    expect(b.customRules).toEqual([]);
    expect(b.appliedPackIds).toEqual([]);
    expect(b.ruleOverrides).toEqual({});
    expect(b.allowlist).toHaveLength(1);
    expect(b.blockedDomains).toEqual([]);
    expect(b.unsubscribedSenders).toEqual([]);
    expect(b.contactsDefaultState).toBe("rules");
    expect(b.contactsUiPrefs).toEqual({});
    expect(b.accountPrefs).toEqual([{ email: "a@x.org", enabled: false }, { email: "b@x.org", mode: "learning" }]);
    expect(b.diagnosticsEnabled).toBe(false);
  });

  it("keeps what is well formed", () => {
    const b = parseSettingsBackup(
      text({
        ...minimal,
        settings: { gmailApplyActionsToThread: true, unsubscribeFailureAction: "trash" },
        unsubscribedSenders: ["News@Example.COM"],
        contactsDefaultState: "blocked",
        diagnosticsEnabled: true,
        appliedPackIds: ["minimalist"],
      }),
    );
    expect(b.settings).toMatchObject({ gmailApplyActionsToThread: true, unsubscribeFailureAction: "trash" });
    expect(b.unsubscribedSenders).toEqual(["news@example.com"]);
    expect(b.contactsDefaultState).toBe("blocked");
    expect(b.diagnosticsEnabled).toBe(true);
    expect(b.appliedPackIds).toEqual(["minimalist"]);
  });

  it("asks the rule-pack engine which packs are kept, deriving them from the rules when absent", () => {
    registerService("triage", {
      packIdsOfStoredRules: () => ["from_rules"],
      applyRulePacks: (rules, ids) => ({ effectiveRules: rules, derivedCustomRules: [], stackState: { appliedPackIds: ids.filter((i) => i !== "unknown") } }),
    });
    expect(parseSettingsBackup(text({ ...minimal, appliedPackIds: ["unknown", "family"] })).appliedPackIds).toEqual(["family"]);
    expect(parseSettingsBackup(text({ ...minimal })).appliedPackIds).toEqual(["from_rules"]);
  });

  it("summarises the counts, with an unknown export time", () => {
    const b = parseSettingsBackup(text({ ...minimal, exportedAt: "not a date", customRules: [{}, {}], accountPrefs: [{ email: "a" }] }));
    expect(backupSummary(b)).toEqual([
      ["Exported", "unknown"],
      ["Built-in rules", 0],
      ["Custom rules", 2],
      ["Rule packs", 0],
      ["Allowed senders", 0],
      ["Blocked senders", 0],
      ["Unsubscribe protection", 0],
      ["Account preferences", 1],
    ]);
  });
});

describe("collectSettingsBackup", () => {
  it("never carries a key and marks nothing validated", () => {
    localStorage.setItem("tovrand:modelConfig", text({ provider: "openai", apiKey: "sk-live", model: "gpt-4o" }));
    localStorage.setItem("tovrand:modelConfigValidated", "true");
    localStorage.setItem("tovrand:settings", text({ demoMode: true, markAsReadByDefault: true }));
    localStorage.setItem("tovrand:diagnosticsEnabled", "true");
    localStorage.setItem("tovrand:contacts:sortKey", "name");
    localStorage.setItem("tovrand:contacts:sourcesExpanded", "true");
    const b = collectSettingsBackup(
      [{ id: "1", email: "a@x.org", enabled: true, mode: "live", password: "never", contactsSyncEnabled: false }],
      "allowed",
      new Date("2025-02-03T04:05:06Z"),
    );
    const json = serializeBackup(b);
    expect(json).not.toContain("sk-live");
    expect(json).not.toContain("never");
    expect(json.split("\n")[1]).toBe('  "kind": "tovrand-settings-backup",');
    expect(Object.keys(b)).toEqual([
      "kind", "version", "exportedAt", "includesApiKey", "settings", "modelConfig", "modelConfigValidated",
      "rules", "customRules", "appliedPackIds", "ruleOverrides", "rulePackState", "allowlist", "blockedDomains",
      "unsubscribeProtection", "unsubscribedSenders", "contactsDefaultState", "contactsUiPrefs", "accountPrefs",
      "diagnosticsEnabled",
    ]);
    expect(b).toMatchObject({
      exportedAt: "2025-02-03T04:05:06.000Z",
      includesApiKey: false,
      modelConfigValidated: false,
      modelConfig: { provider: "openai", apiKey: "", model: "gpt-4o", ollamaModel: "qwen3" },
      contactsDefaultState: "allowed",
      contactsUiPrefs: { sortKey: "name", sourcesExpanded: true },
      diagnosticsEnabled: true,
      accountPrefs: [{ email: "a@x.org", enabled: true, mode: "live", contactsSyncEnabled: false }],
    });
    expect(b.settings).not.toHaveProperty("demoMode");
    expect(b.settings.markAsReadByDefault).toBe(true);
  });

  it("derives the applied packs from the stored rules when none are stored", () => {
    registerService("triage", { packIdsOfStoredRules: () => ["minimalist"] });
    localStorage.setItem("tovrand:rules", text([{ id: "spam", category: "spam" }]));
    localStorage.setItem("tovrand:appliedPackIds", "[]");
    const b = collectSettingsBackup([], "rules", new Date(0));
    expect(b.appliedPackIds).toEqual(["minimalist"]);
    expect(b.rulePackState).toEqual({ appliedPackIds: ["minimalist"] });
  });
});

describe("applySettingsBackup", () => {
  it("writes the keys, keeps this install's demo mode, validated flag and key, and completes onboarding", () => {
    localStorage.setItem("tovrand:settings", text({ demoMode: true }));
    localStorage.setItem("tovrand:modelConfigValidated", "true");
    localStorage.setItem("tovrand:contacts:sortDir", "desc");
    const b = parseSettingsBackup(
      text({
        ...minimal,
        settings: { markAsReadByDefault: true, demoMode: false },
        modelConfig: { provider: "ollama", apiKey: "sk-from-file", ollamaModel: " llama3 " },
        customRules: [{ id: "c1" }],
        unsubscribedSenders: ["A@B.C"],
        contactsUiPrefs: { stateFilter: "blocked", sourcesExpanded: false },
        diagnosticsEnabled: false,
      }),
    );
    applySettingsBackup(b);
    const get = (k) => localStorage.getItem(k);
    expect(JSON.parse(get("tovrand:settings"))).toMatchObject({ markAsReadByDefault: true, demoMode: true });
    const model = JSON.parse(get("tovrand:modelConfig"));
    expect(model).toEqual({ provider: "ollama", model: "claude-haiku-4-5-20251001", ollamaModel: "llama3", classificationBudgetPerHour: 500 });
    expect(get("tovrand:modelConfigValidated")).toBe("true");
    expect(JSON.parse(get("tovrand:customRules"))).toEqual([{ id: "c1" }]);
    expect(JSON.parse(get("tovrand:unsubscribedSenders"))).toEqual(["a@b.c"]);
    expect(get("tovrand:onboardingComplete")).toBe("true");
    expect(get("tovrand:diagnosticsEnabled")).toBe("false");
    expect(get("tovrand:contacts:stateFilter")).toBe("blocked");
    expect(get("tovrand:contacts:sourcesExpanded")).toBe("false");
    expect(get("tovrand:contacts:sortDir")).toBe("desc");
    expect(Object.values(localStorage).join("")).not.toContain("sk-from-file");
  });
});

describe("restoreAccountPrefs", () => {
  it("matches connected accounts by address ignoring case, skips the rest and goes on after failures", async () => {
    const fake = installFakeNative({
      get_accounts: () => [
        { id: "1", email: "Ann@Example.org", contactsSyncEnabled: true },
        { id: "2", email: "bob@example.org", contactsSyncEnabled: false },
        { id: "3", email: "cid@example.org" },
      ],
      update_account_preferences: (args) => {
        if (args.id === "3") throw "Account 3 not found";
        return { id: args.id };
      },
      contacts_set_account_sync_enabled: () => ({ prefs: { defaultContactState: "rules" }, contacts: [] }),
      contacts_set_default_state: ({ state }) => ({ prefs: { defaultContactState: state }, contacts: [] }),
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const b = parseSettingsBackup(
      text({
        ...minimal,
        contactsDefaultState: "blocked",
        accountPrefs: [
          { email: "ann@example.ORG", enabled: false, mode: "live", contactsSyncEnabled: true },
          { email: "nobody@example.org", enabled: true },
          { email: "bob@example.org", autoReplyCategories: ["personal"], contactsSyncEnabled: true },
          { email: "cid@example.org", contactsSyncEnabled: false },
        ],
      }),
    );
    clearDiagnostics();
    const refused = await restoreAccountPrefs(b).catch((e) => e);
    // The rest is applied; the refusal is the call's failure and a Diagnostics entry.
    expect(refused).toBeInstanceOf(RestoreIncompleteError);
    expect(refused.applied).toBe(2);
    expect(refused.failures).toEqual(["Preferences of cid@example.org: Account 3 not found"]);
    expect(getDiagnostics().map((d) => [d.status, d.detail])).toEqual([["error", "Preferences of cid@example.org: Account 3 not found"]]);
    const updates = fake.calls.filter((c) => c.cmd === "update_account_preferences").map((c) => c.args);
    expect(updates[0]).toEqual({
      id: "1", enabled: false, autoUnsubscribeEnabled: null, mode: "live",
      autoReplyEnabled: null, autoReplyCategories: null, autoReplyTemplate: null,
    });
    expect(updates.map((u) => u.id)).toEqual(["1", "2", "3"]);
    const syncs = fake.calls.filter((c) => c.cmd === "contacts_set_account_sync_enabled").map((c) => c.args);
    expect(syncs).toEqual([
      { accountEmail: "bob@example.org", enabled: true },
      { accountEmail: "cid@example.org", enabled: false },
    ]);
    expect(fake.calls.at(-1)).toEqual({ cmd: "contacts_set_default_state", args: { state: "blocked" } });
    expect(error.mock.calls).toEqual([["update_account_preferences failed:", "cid@example.org", "Account 3 not found"]]);
    error.mockRestore();
  });

  it("fails, with an entry in Diagnostics for each, when the accounts cannot be read or a contact preference is refused", async () => {
    installFakeNative({ get_accounts: () => Promise.reject("accounts.json is unreadable"), contacts_set_default_state: () => Promise.reject("contacts store locked") });
    clearDiagnostics();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const refused = await restoreAccountPrefs(parseSettingsBackup(text({ ...minimal, accountPrefs: [{ email: "a" }] }))).catch((e) => e);
    expect(refused.applied).toBe(0);
    expect(refused.failures).toEqual(["Reading the accounts for their preferences: accounts.json is unreadable", "The contacts' default state: contacts store locked"]);
    expect(getDiagnostics()).toHaveLength(2);
    expect(error.mock.calls[0][0]).toBe("get_accounts during restore failed:");
    error.mockRestore();
  });

  it("succeeds quietly when everything is taken", async () => {
    installFakeNative({ get_accounts: () => [], contacts_set_default_state: () => null });
    clearDiagnostics();
    expect(await restoreAccountPrefs(parseSettingsBackup(text(minimal)))).toBe(0);
    expect(getDiagnostics()).toEqual([]);
  });
});
