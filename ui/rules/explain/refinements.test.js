import { describe, expect, it, vi } from "vitest";
import { buildRefinementOptions, describeEmailGroup, sortRefinementButtons, undoRefinement, withFinalAction } from "./refinements.js";

const HANDLER_NAMES = [
  "addToAllowlist", "removeFromAllowlist", "addToBlockedSenders", "removeFromBlockedSenders", "moveBlockedToAllowlist",
  "moveAllowlistToBlocked", "disableSpamhaus", "enableSpamhaus", "disableMarkAsReadNoMatterWhat", "enableMarkAsReadNoMatterWhat",
  "configureModel", "refineThisRule", "selectAnotherRuleToRefine", "disableThisRule", "enableThisRule", "deleteThisRule",
  "recreateCustomRule", "overrideWithCustomRule", "createCustomRule", "addToUnsubscribeProtection", "removeFromUnsubscribeProtection",
  "attemptUnsubscribeNow", "changePostUnsubscribeAction", "setPostUnsubscribeAction", "disableAutoUnsubscribeAccount",
  "enableAutoUnsubscribeAccount", "disableAutoUnsubscribeGlobal", "enableAutoUnsubscribeGlobal", "retryFailedAction",
  "reconnectMailbox", "editActionsOnThisMessage", "markAsUnread", "markAsRead",
];
const handlers = () => Object.fromEntries(HANDLER_NAMES.map((n) => [n, vi.fn(async () => {})]));
const input = (over = {}) => ({
  signals: { senderEmail: "pat@shop.example", senderDomain: "shop.example", senderRaw: "Pat <pat@shop.example>", hasUnsubscribeLinks: true, subscriptionProtected: false, accountId: "acc-1" },
  state: { settings: { spamhausEnabled: true, markAsReadNoMatterWhat: false }, allowlist: [], blockedSenders: [], unsubscribeProtection: [], customRules: [] },
  matchedRuleId: null,
  context: "pre-action",
  plannedActions: [],
  ...over,
});
const ids = (opts) => opts.map((o) => o.id);

describe("refinement options", () => {
  it.each([
    ["spamhaus-blocked", {}, ["disable-spamhaus"]],
    ["spamhaus-blocked", { state: { ...input().state, settings: { spamhausEnabled: false } } }, []],
    ["email-block", {}, ["add-email-to-blocklist", "move-email-block-to-allowlist", "add-domain-to-blocklist"]],
    ["domain-block", { state: { ...input().state, allowlist: [{ domain: "PAT@shop.example" }] } }, ["add-domain-to-blocklist", "add-email-to-blocklist", "remove-email-from-allowlist"]],
    ["domain-block", {}, ["add-domain-to-blocklist", "add-email-to-blocklist", "add-email-to-allowlist"]],
    ["cannot-classify", {}, ["configure-model"]],
    ["custom-rule-matched", { matchedRuleId: "custom_1" }, ["refine-this-rule", "select-another-rule-to-refine", "disable-this-rule", "delete-this-rule", "add-email-to-allowlist", "add-domain-to-allowlist"]],
    ["no-rule-matched", {}, ["create-custom-rule", "select-rule-that-should-have-matched", "add-email-to-allowlist", "add-domain-to-allowlist", "add-email-to-blocklist", "add-domain-to-blocklist"]],
  ])("%s %j", (outcomePath, over, expected) => {
    expect(ids(buildRefinementOptions(input({ outcomePath, ...over }), handlers()))).toEqual(expected);
  });

  it("post-action-only options are left out before anything ran", () => {
    const common = {
      outcomePath: "no-rule-matched",
      signals: { ...input().signals, subscriptionProtected: true },
      plannedActions: [{ type: "unsubscribe" }],
      actionResults: [{ action: "archive", status: "error", error: "token expired" }, { action: "mark_as_read", status: "success" }],
    };
    const pre = ids(buildRefinementOptions(input(common), handlers()));
    const post = ids(buildRefinementOptions(input({ ...common, context: "post-action" }), handlers()));
    for (const id of ["attempt-unsubscribe-now", "retry-failed-0", "reconnect-mailbox-0", "mark-as-unread"]) {
      expect(pre).not.toContain(id);
      expect(post).toContain(id);
    }
    expect(pre).toContain("edit-actions-on-this-message");
    const sorted = sortRefinementButtons(buildRefinementOptions(input({ ...common, context: "post-action" }), handlers()));
    expect(sorted.at(-1).scope).toBe("this-message");
  });

  it("an option without its handler is not offered; a click is recorded with its snapshot", async () => {
    const h = handlers();
    delete h.addToBlockedSenders;
    const recorded = [];
    const opts = buildRefinementOptions(
      input({ outcomePath: "custom-rule-matched", matchedRuleId: "c1", state: { ...input().state, customRules: [{ id: "c1", description: "x" }] } }),
      h,
      (r) => recorded.push(r),
    );
    expect(ids(opts).some((id) => id.includes("blocklist"))).toBe(false);
    await opts.find((o) => o.id === "delete-this-rule").onClick();
    expect(h.deleteThisRule).toHaveBeenCalledWith("c1");
    expect(recorded[0]).toMatchObject({ refinementId: "delete-this-rule", undoClass: "snapshot", snapshot: { priorRule: { id: "c1", description: "x" } } });
  });
});

describe("undo", () => {
  const deleted = { refinementId: "delete-this-rule", undoClass: "snapshot", snapshot: { priorRule: { id: "c1", description: "x" }, expectNoRuleWithId: "c1" } };

  it("recreates a deleted rule, unless its id exists again", async () => {
    const h = handlers();
    expect(await undoRefinement(deleted, h, { customRules: [{ id: "c1" }] })).toEqual({
      status: "conflict",
      reason: "A rule with this id already exists. Cannot safely undo the delete.",
    });
    expect(h.recreateCustomRule).not.toHaveBeenCalled();
    expect(await undoRefinement(deleted, h, { customRules: [] })).toEqual({ status: "ok" });
    expect(h.recreateCustomRule).toHaveBeenCalledWith({ id: "c1", description: "x" });
  });

  it.each([
    [{ refinementId: "add-email-to-allowlist", undoClass: "trivial", target: { value: "a@b.test" } }, { status: "ok" }],
    [{ refinementId: "add-email-to-allowlist", undoClass: "trivial", target: {} }, { status: "no-undo", reason: "missing target value" }],
    [{ refinementId: "configure-model", undoClass: "none" }, { status: "no-undo", reason: "This refinement has no undo." }],
    [{ refinementId: "odd", undoClass: "trivial" }, { status: "no-undo", reason: "no trivial inverse defined for odd" }],
    [{ refinementId: "disable-this-rule", undoClass: "trivial", target: {} }, { status: "no-undo", reason: "missing rule target" }],
    [{ refinementId: "x", undoClass: "weird" }, { status: "no-undo", reason: "unknown undoClass" }],
  ])("%j", async (record, expected) => {
    expect(await undoRefinement(record, handlers(), {})).toEqual(expected);
  });

  it("a missing handler is named before anything runs", async () => {
    expect(await undoRefinement({ refinementId: "disable-spamhaus", undoClass: "trivial" }, {}, {})).toEqual({ status: "missing-handler", handler: "enableSpamhaus" });
  });
});

describe("summary phrase and trace", () => {
  it.each([
    [{ from: "Pat <pat@Shop.Example>", subject: " Big   sale ", action: "trash" }, "Trash emails from shop.example about Big sale"],
    [{ from: "pat@shop.example", category: "cold_email" }, "Archive cold email emails from shop.example"],
    [{ subject: "Hi" , action: "label"}, "Label emails about Hi"],
    [{}, "Archive similar emails"],
  ])("%j", (group, phrase) => {
    expect(describeEmailGroup(group)).toBe(phrase);
  });

  it("replaces the final action only when it differs", () => {
    const t = { finalAction: "archive", steps: [] };
    expect(withFinalAction(t, "archive")).toBe(t);
    expect(withFinalAction(t, "trashed").finalAction).toBe("trashed");
    expect(withFinalAction(null, "x")).toBeNull();
  });
});
