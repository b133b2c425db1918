import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useEffect } from "react";
import { OnboardingWizard } from "./OnboardingWizard.jsx";
import { WizardAccountsStep } from "./WizardAccountsStep.jsx";
import { deliveryKindOf, finishOnboarding, isModelConfigComplete, planCalibration, previewedActivityFromScan } from "./wizard.js";
import { registerService, registerSlot, resetRegistry } from "../app/plugins.js";
import { installFakeNative } from "../test/fake-native.js";
import "../mailbox/register.js";
import { createActivityFeed, feedMessageKey } from "../mailbox/activity-feed.js";
import { previewedSummary } from "../app/page-state.js";
import { executePlannedActions } from "../subscriptions/planned-actions.js";
import { createPipelineCore } from "../triage/pipeline.js";
import { evaluateMessage, resetDecisionCaches } from "../triage/decision.js";
import { decisionInputFor } from "../triage/decision-input.js";
import { WizardReviewStep } from "../mailbox/WizardReviewStep.jsx";
import { makeDefaultRules } from "../triage/vocabulary.js";
import { anthropic, setUpShell, tearDownShell } from "../triage/test/engine-fixtures.js";

const settle = () =>
  act(async () => {
    for (let i = 0; i < 8; i++) await Promise.resolve();
  });

let errorSpy;
beforeEach(() => {
  errorSpy = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  errorSpy.mockRestore();
  resetRegistry();
});

describe("plain rules", () => {
  it.each([
    [{ provider: "ollama", apiKey: "" }, true],
    [{ provider: "anthropic", apiKey: "  " }, false],
    [{ provider: "openai", apiKey: " sk " }, true],
    [undefined, false],
  ])("isModelConfigComplete(%j) is %s", (config, complete) => {
    expect(isModelConfigComplete(config)).toBe(complete);
  });

  it.each([
    [{ deliveryKind: "manual", listId: "x" }, "manual"],
    [{ listId: "x", isListSubscription: true }, "list"],
    [{ isListSubscription: true }, "group"],
    [{}, "direct"],
  ])("deliveryKindOf(%j) is %s", (summary, kind) => {
    expect(deliveryKindOf(summary)).toBe(kind);
  });
});

describe("planCalibration", () => {
  const state = {
    settings: { autoUnsubscribeByDefault: false, spamhausEnabled: true },
    rules: [
      { id: "r1", category: "newsletter", threshold: 70 },
      { id: "r2", category: "promo", threshold: 80 },
    ],
    packIds: ["pack-a"],
    allowlist: [{ id: "allow_1", domain: "Example.com" }],
    customRules: [{ id: "c1", senderConstraint: { email: "Boss@Corp.com" } }],
    blockedSenders: [{ id: "b1", domain: "spam.example" }],
    unsubscribeProtection: [{ id: "p1", key: "News@Shop.com", name: "Shop", deliveryKind: "list" }],
  };

  it("changes nothing for empty decisions", () => {
    expect(planCalibration({}, state, 5)).toEqual({});
  });

  it("an already applied pack is not added twice; the rules are recomputed with the packs", () => {
    const applyRulePacks = vi.fn((rules, packIds) => ({
      effectiveRules: rules.map((r) => ({ ...r, packs: packIds.join("+") })),
      derivedCustomRules: [],
      stackState: { appliedPackIds: packIds },
    }));
    registerService("triage", { applyRulePacks, baseRules: (rules) => rules });
    const plan = planCalibration(
      { acceptedPackIds: ["pack-a", "pack-b"], thresholdSuggestions: [{ category: "promo", suggestedThreshold: 55 }] },
      state,
      5,
    );
    expect(plan.packIds).toEqual(["pack-a", "pack-b"]);
    expect(applyRulePacks).toHaveBeenCalledWith(state.rules, ["pack-a", "pack-b"]);
    expect(plan.rules).toEqual([
      { id: "r1", category: "newsletter", threshold: 70, packs: "pack-a+pack-b" },
      { id: "r2", category: "promo", threshold: 55, packs: "pack-a+pack-b" },
    ]);
  });

  it("adds only new senders to each list, with the ids of this finish", () => {
    const plan = planCalibration(
      {
        enableAutoUnsubscribe: true,
        allowlistDomains: ["EXAMPLE.com", "friends.org"],
        allowlistSenders: ["ann@friends.org"],
        newCustomRules: [
          { description: "a", senderConstraint: { email: "new@vendor.com" } },
          { description: "b", senderConstraint: { email: "NEW@vendor.com" } },
          { description: "c", senderConstraint: { email: "boss@corp.com" } },
          { description: "d" },
        ],
        blockDomains: ["SPAM.example", "junk.example"],
        blockSenders: ["x@junk.example"],
        keepSubscriptions: [
          { key: "news@shop.com", name: "Shop", deliveryKind: "list" },
          { key: "daily@paper.com", name: "Paper", deliveryKind: "direct" },
        ],
      },
      state,
      1700,
    );
    expect(plan.settings).toEqual({ autoUnsubscribeByDefault: true, spamhausEnabled: true });
    expect(plan.allowlist.slice(1)).toEqual([
      { id: "allowlist_1700_0", domain: "friends.org" },
      { id: "allowlist_1700_1", domain: "ann@friends.org" },
    ]);
    expect(plan.customRules.slice(1).map((r) => [r.id, r.description])).toEqual([
      ["wizard_rule_1700_0", "a"],
      ["wizard_rule_1700_1", "b"],
      ["wizard_rule_1700_2", "d"],
    ]);
    expect(plan.blockedSenders.slice(1)).toEqual([
      { id: "blocked_1700_0", domain: "junk.example" },
      { id: "blocked_1700_1", domain: "x@junk.example" },
    ]);
    expect(plan.unsubscribeProtection.slice(1)).toEqual([
      { key: "daily@paper.com", name: "Paper", deliveryKind: "direct", id: "protect_1700_0" },
    ]);
    expect(plan.rules).toBeUndefined();
  });
});

describe("previewedActivityFromScan", () => {
  it("records rule actions and unsubscribes, skips the rest", () => {
    const base = { accountId: "a", seq: 4, uid: 9, from: "f", to: "t", subject: "s", body: "b", category: "promo", confidence: 90 };
    const items = previewedActivityFromScan(
      [
        { ...base, messageId: "m1", ruleAction: { type: "archive" }, matchedRuleId: "r1", customRuleReasoning: "because" },
        { ...base, seq: 5, ruleAction: null, shouldUnsubscribe: true },
        { ...base, seq: 6, ruleAction: null, shouldUnsubscribe: false },
      ],
      1000,
    );
    expect(items).toHaveLength(2);
    expect(items[0]).toMatchObject({
      id: "a-m1",
      action: "archived",
      matchedRuleId: "r1",
      previewed: true,
      replay: { classification: { matchedCustomRuleId: "r1", status: "ok", category: "promo" } },
    });
    expect(items[0].timestamp.getTime()).toBe(1000);
    expect(items[1]).toMatchObject({ id: "a-5", action: "allowed" });
    expect("matchedRuleId" in items[1]).toBe(false);
    expect("matchedCustomRuleId" in items[1].replay.classification).toBe(false);
    // Mail of a kept (allowlisted) sender would be delivered untouched: no preview.
    const kept = previewedActivityFromScan([{ ...base, from: "News <news@paper.example>", ruleAction: "archive" }], 1000, [{ id: "x", domain: "news@paper.example" }]);
    expect(kept).toEqual([]);
  });

  describe("going live replays a preview from what the feed keeps", () => {
    beforeEach(() => {
      localStorage.clear();
      resetDecisionCaches();
    });
    afterEach(tearDownShell);

    // A cold pitch that replies inside a thread the user started: its direct parent is the
    // sender's own message, the thread's root (first in References) the user's.
    const scanned = {
      accountId: "g1", seq: 4, uid: 9, messageId: "<m3@vendor.test>", threadId: "t1",
      from: "Pat <pat@vendor.test>", to: "me@home.test", subject: "Re: our call", body: "Secret draft numbers",
      inReplyTo: "<m2@vendor.test>", references: "<root@home.test> <m2@vendor.test>",
      category: "cold_email", confidence: 95, reasoning: "pitch", ruleAction: "archive", matchedRuleId: "cold", unsubscribeLinks: [],
    };

    it.each([
      ["waiting as a preview (no mode yet)", undefined, true],
      ["let through (the account was live)", "live", false],
    ])("the review's decision replaces the unclassified first record of mail that came before a model was set: %s", async (_how, mode, previewed) => {
      setUpShell({ record_briefing_record: () => null, get_model_api_key: () => "" });
      const feed = createActivityFeed(localStorage);
      const rules = makeDefaultRules().map((r) => (r.category === "marketing" ? { ...r, enabled: true } : r));
      const lure = { ...scanned, inReplyTo: undefined, references: undefined, subject: "Your parcel is waiting", body: "" };
      let state = {
        modelConfig: { provider: "anthropic", apiKey: "" }, rules, customRules: [], allowlist: [], blockedSenders: [], syncedContacts: [],
        accounts: [{ id: "g1", provider: "gmail", email: "me@home.test", enabled: true, mode }], unsubscribeProtection: [], spamhausEnabled: false, setupInProgress: true,
      };
      const dispatched = [];
      const core = createPipelineCore({ inputs: () => state, feed, storage: localStorage, executePlannedActions, dispatchMailAction: async (req) => dispatched.push(req) });
      // Step 1: the message arrives; there is no key yet, so it waits unclassified.
      await core.handle(lure);
      expect(feed.items.map((i) => [i.action, i.previewed, i.replay])).toEqual([["allowed", previewed, undefined]]);
      // Step 5 judged it with the model just set; finishing records the review's previews.
      const rule = rules.find((r) => r.category === "marketing");
      feed.addActivityItems(previewedActivityFromScan([{ ...lure, category: "marketing", confidence: 95, ruleAction: rule.action, matchedRuleId: rule.id }], 1000));
      expect(feed.items.map((i) => [i.category, i.previewed])).toEqual([["marketing", true]]);
      expect(previewedSummary(feed.items, "g1", feedMessageKey).messageCount).toBe(1);
      state = { ...state, setupInProgress: false, modelConfig: anthropic, accounts: [{ ...state.accounts[0], mode: "live" }] };
      await core.replayLearningBacklog("g1");
      expect(dispatched.map((d) => [d.messageId, d.action])).toEqual([["<m3@vendor.test>", rule.action]]);
      expect(feed.items.map((i) => [i.action, i.previewed])).toEqual([[feed.items[0].action, false]]);
    });

    // An Outlook newsletter named by Graph's id on both roads: the new-mail payload and the
    // review's fetched record. Its first handling may end only after the review finished
    // (the keychain was asked for the model key and answered late): the judged preview stays
    // the message's one item and decision either way.
    it.each([
      ["waiting as a preview, handled before the review", undefined, false],
      ["waiting as a preview, handled after the review", undefined, true],
      ["let through (the account was live), handled after the review", "live", true],
    ])("an Outlook newsletter that came at step 1 is shown and replayed as the review judged it: %s", async (_how, mode, late) => {
      const graphId = "AAMkAGI2TG93AAA=";
      const inbound = {
        accountId: "o1", seq: 0, messageId: graphId, from: "Weekly <news@paper.example>", to: "me@corp.example",
        subject: "This week", body: "read on", listId: "<weekly.paper.example>", autoSubmitted: false, bulk: true,
      };
      const fetched = { ...inbound, isRead: false, unsubscribeLinks: [], subscriptionScore: 0 };
      let answerKey;
      const keyAsked = new Promise((resolve) => (answerKey = resolve));
      setUpShell({
        record_briefing_record: () => null,
        get_model_api_key: () => (late ? keyAsked.then(() => "") : ""),
        fetch_inbox_messages: () => [fetched],
        update_account_preferences: (args) => args,
      });
      registerService("triage", { decisionInputFor, evaluateMessage });
      const feed = createActivityFeed(localStorage);
      const rules = makeDefaultRules().map((r) => (r.category === "newsletter" ? { ...r, enabled: true } : r));
      const account = { id: "o1", provider: "outlook", email: "me@corp.example", enabled: true, mode };
      let state = {
        modelConfig: { provider: "anthropic", apiKey: "" }, rules, customRules: [], allowlist: [], blockedSenders: [], syncedContacts: [],
        accounts: [account], unsubscribeProtection: [], spamhausEnabled: false, setupInProgress: true,
      };
      const dispatched = [];
      const core = createPipelineCore({ inputs: () => state, feed, storage: localStorage, executePlannedActions, dispatchMailAction: async (req) => dispatched.push(req) });
      // Step 1: no model yet.
      const handled = core.handle(inbound);
      if (!late) await handled;
      // Step 5 scans with the model just set; finishing records the review's previews.
      let scanned = [];
      render(
        <WizardReviewStep
          accounts={[account]} settings={{}} rules={rules} modelConfig={anthropic} calibrationPhase="matched"
          onRegisterDerivedInboxCleanerScan={(s) => (scanned = s?.scannedMessages ?? scanned)}
        />,
      );
      await vi.waitFor(() => expect(scanned.map((m) => [m.messageId, m.ruleAction])).toEqual([[graphId, "archive"]]));
      await finishOnboarding({ decisions: {}, p: { accounts: [account], onAddActivity: feed.addActivityItems }, rules, packIds: [], scannedMessages: scanned, now: 1000 });
      answerKey();
      await handled;
      expect(feed.items.map((i) => [i.messageId, i.category, i.action, i.previewed])).toEqual([[graphId, "newsletter", "archived", true]]);
      expect(feed.record.previewsOf("o1").map((pv) => [pv.messageId, pv.category])).toEqual([[graphId, "newsletter"]]);
      state = { ...state, setupInProgress: false, modelConfig: anthropic, accounts: [{ ...account, mode: "live" }] };
      await core.replayLearningBacklog("o1");
      expect(dispatched.map((d) => [d.messageId, d.action])).toEqual([[graphId, "archive"]]);
    });

    it("keeps no body, and the reply check asks the Sent mailbox for the thread's root", async () => {
      const asked = [];
      const native = setUpShell({
        record_briefing_record: () => null,
        message_exists_in_sent: (args) => (asked.push(args.rfc822MessageId), ["pat@vendor.test"]),
      });
      const feed = createActivityFeed(localStorage);
      feed.addActivityItems(previewedActivityFromScan([scanned], 1000));
      expect(localStorage.getItem("tovrand:activity")).not.toContain("Secret draft numbers");
      expect(Object.keys(feed.items[0].replay).sort()).toEqual(["autoSubmitted", "bulk", "cc", "classification", "inReplyTo", "inboundAuthenticated", "listId", "references", "sender", "unsubscribeLinks"]);

      const account = { id: "g1", provider: "gmail", email: "me@home.test", enabled: true, mode: "live" };
      const dispatched = [];
      const core = createPipelineCore({
        inputs: () => ({
          modelConfig: anthropic, rules: makeDefaultRules(), customRules: [], allowlist: [], blockedSenders: [], syncedContacts: [], accounts: [account],
          unsubscribeProtection: [], beginSidebarActivity: () => () => {}, spamhausEnabled: false,
        }),
        feed,
        storage: localStorage,
        briefing: { buildBriefingRecord: (r) => ({ id: r.id }), recordBriefingActionOutcome: async () => true, isOpen: () => false },
        executePlannedActions,
        dispatchMailAction: async (req) => dispatched.push(req),
      });
      await core.replayLearningBacklog("g1");
      expect(asked).toEqual(["<root@home.test>"]);
      expect(dispatched).toEqual([]);
      expect(feed.items[0]).toMatchObject({ action: "allowed", previewed: false });
      expect(native.count("message_exists_in_sent")).toBe(1);
    });
  });
});

// Stand-ins for the steps other areas provide.
function registerSteps(review = {}) {
  registerSlot("WizardContactsStep", () => <div data-testid="contacts-step" />);
  registerSlot("WizardModelStep", ({ config, onChange, saveError }) => (
    <div data-testid="model-step">
      <button type="button" onClick={() => onChange({ ...config, apiKey: "  sk-key  " })}>
        type key
      </button>
      {saveError ? <p data-testid="save-error">{saveError}</p> : null}
    </div>
  ));
  registerSlot("WizardFiltersStep", ({ onChangeRules }) => (
    <button type="button" onClick={() => onChangeRules([{ id: "edited", category: "promo" }])}>
      edit rules
    </button>
  ));
  registerSlot("WizardReviewStep", (props) => {
    useEffect(() => {
      // As the review's own cancel does, a stopped scan takes its findings with it.
      props.onRegisterCancelScan(() => {
        review.cancelScan?.();
        if (review.cancelClears) props.onRegisterDerivedInboxCleanerScan(null);
      });
      props.onRegisterDerivedInboxCleanerScan({ scannedMessages: review.scanned ?? [] });
      if (review.capabilities) props.onCalibrationCapabilities(review.capabilities);
      if (review.decisions) props.onCalibrationDecisionsChange(review.decisions);
      if (review.scanning) props.onScanningStateChange(true);
      // eslint-disable-next-line react-hooks/exhaustive-deps
    }, []);
    return <div data-testid={`review-${props.calibrationPhase}`} />;
  });
}

const accountsOn = [
  { id: "a", provider: "gmail", email: "a@x.com", status: "connected", enabled: true, mode: "live" },
  { id: "b", provider: "icloud", email: "b@x.com", status: "connected", enabled: false, autoUnsubscribeEnabled: true },
];

function wizardProps(over = {}) {
  return {
    accounts: accountsOn,
    modelConfig: { provider: "anthropic", apiKey: "", model: "m", ollamaModel: "q", classificationBudgetPerHour: 500 },
    modelConfigValidated: false,
    onSaveModelConfig: vi.fn(async () => {}),
    rules: [{ id: "r1", category: "promo", threshold: 80 }],
    appliedPackIds: [],
    onSaveRules: vi.fn(),
    onSaveAppliedPackIds: vi.fn(),
    allowlist: [],
    onSaveAllowlist: vi.fn(),
    blockedSenders: [],
    onSaveBlockedSenders: vi.fn(),
    customRules: [],
    onSaveCustomRules: vi.fn(),
    syncedContacts: [],
    contactsSyncing: false,
    contactsSyncProgress: null,
    settings: { autoUnsubscribeByDefault: false },
    onSaveSettings: vi.fn(),
    unsubscribeProtection: [],
    onSaveUnsubscribeProtection: vi.fn(),
    unsubscribedSenders: new Set(),
    onSaveUnsubscribedSenders: vi.fn(),
    onAddActivity: vi.fn(),
    onComplete: vi.fn(),
    onSkip: vi.fn(),
    ...over,
  };
}

const forward = () => document.querySelector(".wizard-forward .btn-primary");
const back = () => document.querySelector(".wizard-footer > .btn-secondary");
const current = () => Number(document.querySelector(".wizard").dataset.step);
const clickForward = async () => {
  fireEvent.click(forward());
  await settle();
};

describe("OnboardingWizard", () => {
  it("step 1 needs an enabled account", async () => {
    installFakeNative({});
    const none = accountsOn.map((a) => ({ ...a, enabled: false }));
    const { rerender } = render(<OnboardingWizard {...wizardProps({ accounts: none })} />);
    expect(forward().disabled).toBe(true);
    expect(screen.getByText("Enable at least one account to continue.")).toBeTruthy();
    expect(back().disabled).toBe(true);
    rerender(<OnboardingWizard {...wizardProps()} />);
    expect(forward().disabled).toBe(false);
  });

  it("walks forward with each step's rule, and a failed model save keeps step 3", async () => {
    registerSteps();
    const fake = installFakeNative({ contacts_cancel_sync: () => Promise.reject("busy") });
    const props = wizardProps({ contactsSyncing: true });
    props.onSaveModelConfig.mockRejectedValueOnce(new Error("API key is invalid"));
    render(<OnboardingWizard {...props} />);
    await clickForward();
    expect(current()).toBe(2);
    expect(forward().textContent).toBe("Cancel Sync and Continue →");
    await clickForward();
    expect(fake.count("contacts_cancel_sync")).toBe(1);
    expect(errorSpy).toHaveBeenCalledWith("contacts_cancel_sync failed", "busy");
    expect(current()).toBe(3);
    expect(forward().disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "type key" }));
    expect(forward().disabled).toBe(false);
    await clickForward();
    expect(current()).toBe(3);
    expect(screen.getByTestId("save-error").textContent).toBe("API key is invalid");
    expect(props.onSaveModelConfig).toHaveBeenLastCalledWith(expect.objectContaining({ apiKey: "sk-key" }));
    await clickForward();
    expect(current()).toBe(4);
    fireEvent.click(screen.getByRole("button", { name: "edit rules" }));
    await clickForward();
    expect(props.onSaveRules).toHaveBeenCalledWith([{ id: "edited", category: "promo" }]);
    expect(props.onSaveAppliedPackIds).toHaveBeenCalledWith([]);
    expect(current()).toBe(5);
    expect(screen.getByTestId("review-matched")).toBeTruthy();
  });

  async function toStep5(props) {
    render(<OnboardingWizard {...props} />);
    for (let i = 0; i < 4; i++) await clickForward();
  }

  it("moves from 5 to 6 by itself when only allowed messages were found; Back from 6 then goes to 4", async () => {
    registerSteps({ capabilities: { hasMatched: false, hasAllowed: true } });
    installFakeNative({});
    await toStep5(wizardProps({ modelConfig: { provider: "ollama" } }));
    await settle();
    expect(current()).toBe(6);
    expect(screen.getByTestId("review-allowed")).toBeTruthy();
    fireEvent.click(back());
    expect(current()).toBe(4);
  });

  it("step 5 offers the choice when allowed messages exist; Back cancels the scan", async () => {
    const cancelScan = vi.fn();
    registerSteps({ capabilities: { hasMatched: true, hasAllowed: true }, cancelScan });
    installFakeNative({});
    await toStep5(wizardProps({ modelConfig: { provider: "ollama" } }));
    expect(current()).toBe(5);
    expect(screen.getByRole("button", { name: "Skip and finish setup" })).toBeTruthy();
    expect(forward().textContent).toBe("Next: review your inbox");
    await clickForward();
    expect(current()).toBe(6);
    expect(forward().textContent).toBe("Finish setup");
    fireEvent.click(back());
    expect(current()).toBe(5);
    fireEvent.click(back());
    expect(current()).toBe(4);
    expect(cancelScan).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["step 5, Skip and finish setup", async () => fireEvent.click(screen.getByRole("button", { name: "Skip and finish setup" }))],
    ["step 6, Finish setup", async () => {
      await clickForward();
      expect(forward().textContent).toBe("Finish setup");
      fireEvent.click(forward());
    }],
  ])("finishing from %s records the review's previews", async (_way, finishFrom) => {
    registerSteps({ capabilities: { hasMatched: true, hasAllowed: true }, cancelClears: true, scanned: [{ accountId: "a", seq: 1, messageId: "m", ruleAction: "archive" }] });
    installFakeNative({ update_account_preferences: (args) => args });
    const props = wizardProps({ modelConfig: { provider: "ollama" } });
    await toStep5(props);
    await finishFrom();
    await settle();
    expect(props.onComplete).toHaveBeenCalledTimes(1);
    expect(props.onAddActivity).toHaveBeenCalledWith([expect.objectContaining({ id: "a-m", action: "archived", previewed: true })]);
  });

  it("shows a disabled Scanning… while the sample scan runs", async () => {
    registerSteps({ scanning: true });
    installFakeNative({});
    await toStep5(wizardProps({ modelConfig: { provider: "ollama" } }));
    expect(forward().textContent).toBe("Scanning…");
    expect(forward().disabled).toBe(true);
  });

  it("finishOnboarding sets every account to learning, applies the decisions, records the preview and completes; a refused switch stops it", async () => {
    const cancelScan = vi.fn();
    registerSteps({
      capabilities: { hasMatched: true, hasAllowed: false },
      cancelScan,
      decisions: { allowlistDomains: ["friends.org"], enableAutoUnsubscribe: true },
      scanned: [{ accountId: "a", seq: 1, messageId: "m", ruleAction: "trash" }],
    });
    let refuse = true;
    const fake = installFakeNative({ update_account_preferences: (args) => (refuse && args.id === "b" ? Promise.reject("gone") : args) });
    const props = wizardProps({ modelConfig: { provider: "ollama" } });
    await toStep5(props);
    expect(forward().textContent).toBe("Finish setup");
    await clickForward();
    // Refused for b: the setup is not finished and nothing of it is saved yet.
    expect(screen.getByRole("alert").textContent).toBe("Could not switch this account to Learning mode, so setup is not finished: b@x.com: gone");
    expect(props.onComplete).not.toHaveBeenCalled();
    for (const save of ["onSaveSettings", "onSaveAllowlist", "onAddActivity"]) expect(props[save]).not.toHaveBeenCalled();
    expect(current()).toBe(5);

    refuse = false;
    await clickForward();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(cancelScan).not.toHaveBeenCalled(); // "Finish setup" on step 5 finishes as it stands
    expect(props.onSaveSettings).toHaveBeenCalledWith({ autoUnsubscribeByDefault: true });
    expect(props.onSaveAllowlist).toHaveBeenCalledWith([expect.objectContaining({ domain: "friends.org" })]);
    expect(props.onAddActivity).toHaveBeenCalledTimes(1);
    expect(props.onAddActivity).toHaveBeenCalledWith([expect.objectContaining({ id: "a-m", action: "trashed", previewed: true })]);
    expect(fake.calls.filter((c) => c.cmd === "update_account_preferences").map((c) => c.args).slice(2)).toEqual([
      { id: "a", enabled: true, autoUnsubscribeEnabled: null, mode: "learning" },
      { id: "b", enabled: false, autoUnsubscribeEnabled: true, mode: "learning" },
    ]);
    expect(props.onComplete).toHaveBeenCalledTimes(1);
    expect(props.onSaveCustomRules).not.toHaveBeenCalled();
  });

  it("skipping needs an enabled account and a validated model; it only sets learning mode, and a refusal keeps the wizard open", async () => {
    let refuse = true;
    const fake = installFakeNative({ update_account_preferences: (args) => (refuse && args.id === "a" ? Promise.reject("disk full") : args) });
    const { rerender } = render(<OnboardingWizard {...wizardProps()} />);
    expect(screen.queryByText("Skip this, I know what I'm doing →")).toBeNull();
    const props = wizardProps({ modelConfigValidated: true });
    rerender(<OnboardingWizard {...props} />);
    fireEvent.click(screen.getByText("Skip this, I know what I'm doing →"));
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("a@x.com: disk full");
    expect(props.onSkip).not.toHaveBeenCalled();
    refuse = false;
    fireEvent.click(screen.getByText("Skip this, I know what I'm doing →"));
    await settle();
    expect(fake.calls.filter((c) => c.cmd === "update_account_preferences").map((c) => c.args.mode)).toEqual(["learning", "learning", "learning", "learning"]);
    expect(props.onSkip).toHaveBeenCalledTimes(1);
    for (const save of ["onSaveRules", "onSaveAllowlist", "onSaveSettings", "onAddActivity", "onComplete"]) {
      expect(props[save]).not.toHaveBeenCalled();
    }
  });

  it("StoredKeyArrivingAfterMountReachesTheModelStep", async () => {
    let seen = null;
    registerSlot("WizardModelStep", ({ config }) => {
      seen = config;
      return null;
    });
    installFakeNative({});
    const props = wizardProps({ modelConfigValidated: false });
    const { rerender } = render(<OnboardingWizard {...props} />);
    rerender(<OnboardingWizard {...props} modelConfig={{ ...props.modelConfig, apiKey: "sk-stored" }} />);
    await clickForward();
    await clickForward();
    expect(current()).toBe(3);
    expect(seen.apiKey).toBe("sk-stored");
    expect(forward().disabled).toBe(false);
  });

  it("a step no area provides says so instead of showing nothing", async () => {
    installFakeNative({});
    render(<OnboardingWizard {...wizardProps()} />);
    await clickForward();
    expect(screen.getByText("This step is not included in this build of Tovrand.")).toBeTruthy();
  });

  it("offers the consent dialog on step 1 until a choice is stored", async () => {
    registerSlot("AnalyticsConsentDialog", ({ onDecided }) => (
      <button type="button" onClick={onDecided}>
        decide
      </button>
    ));
    installFakeNative({});
    render(<OnboardingWizard {...wizardProps()} />);
    fireEvent.click(screen.getByRole("button", { name: "decide" }));
    expect(screen.queryByRole("button", { name: "decide" })).toBeNull();
    document.body.innerHTML = "";
    localStorage.setItem("tovrand:privacy:productAnalytics", "disabled");
    render(<OnboardingWizard {...wizardProps()} />);
    expect(screen.queryByRole("button", { name: "decide" })).toBeNull();
  });
});

describe("WizardAccountsStep", () => {
  it("opens the form with no accounts; a provider error shows even after Cancel and a second connect", async () => {
    const fake = installFakeNative({ connect_gmail_account: () => null });
    render(<WizardAccountsStep accounts={[]} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Connect with Google" }));
    expect(screen.getByText("Waiting for Google sign-in…")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getByText("No accounts connected yet.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "+ Add Account" }));
    fireEvent.click(screen.getByRole("button", { name: "Connect with Google" }));
    expect(fake.count("connect_gmail_account")).toBe(2);
    await act(async () => fake.emit("gmail:error", "Authorization timed out"));
    expect(screen.getByRole("alert").textContent).toBe("Authorization timed out");
    expect(screen.getByRole("button", { name: "Connect with Google" }).disabled).toBe(false);
  });

  it("closes the form when an account arrives; switches and removes through commands", async () => {
    const fake = installFakeNative({ update_account_preferences: () => new Promise(() => {}), remove_account: () => null });
    const { rerender } = render(<WizardAccountsStep accounts={[]} />);
    await settle();
    const added = { id: "a", provider: "outlook", email: "a@corp.com", status: "needs_reauth", enabled: true };
    await act(async () => fake.emit("account:added", added));
    rerender(<WizardAccountsStep accounts={[added]} />);
    expect(screen.queryByRole("button", { name: "Connect with Google" })).toBeNull();
    expect(screen.getByText("Needs re-auth")).toBeTruthy();
    fireEvent.click(screen.getByRole("switch"));
    expect(screen.getByRole("switch").disabled).toBe(true);
    expect(fake.calls.at(-1)).toEqual({ cmd: "update_account_preferences", args: { id: "a", enabled: false, autoUnsubscribeEnabled: null } });
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove account" }));
    await settle();
    expect(fake.calls.at(-1)).toEqual({ cmd: "remove_account", args: { id: "a" } });
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("an account in error gives its reason in the server's words, beside its dot and label", () => {
    installFakeNative({});
    const account = { id: "a", provider: "icloud", email: "a@icloud.com", status: "error", enabled: true,
      statusMessage: 'Login failed: No("[AUTHENTICATIONFAILED] Authentication failed.")' };
    const { container } = render(<WizardAccountsStep accounts={[account]} />);
    const status = container.querySelector(".wizard-account-row .account-status");
    expect(status.querySelector(".account-status-line").textContent).toBe("Error");
    expect(status.querySelector(".account-status-line .account-dot.dot-red")).toBeTruthy();
    expect(status.querySelector(".account-status-message").textContent).toBe("Login failed: Authentication failed.");
  });

  it("a refused switch or removal says so", async () => {
    installFakeNative({ update_account_preferences: () => Promise.reject("disk full"), remove_account: () => Promise.reject("locked") });
    render(<WizardAccountsStep accounts={[{ id: "a", provider: "gmail", email: "a@corp.com", status: "connected", enabled: true }]} />);
    fireEvent.click(screen.getByRole("switch"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Could not disable a@corp.com: disk full");
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove account" }));
    await settle();
    expect(within(screen.getByRole("alertdialog")).getByRole("alert").textContent).toBe("Could not remove the account: locked");
  });
});
