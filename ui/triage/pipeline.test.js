import { executePlannedActions } from "../subscriptions/planned-actions.js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StrictMode } from "react";
import { act, renderHook, waitFor } from "@testing-library/react";
import "../mailbox/register.js";
import "../briefings/register.js";
import "./register.js";
import { serviceFor } from "../app/plugins.js";
import { createActivityFeed } from "../mailbox/activity-feed.js";
import { clearDiagnostics, getDiagnostics } from "../app/diagnostics.js";
import { createBoundedQueue, createPipelineCore, useLiveMailPipeline } from "./pipeline.js";
import { resetDecisionCaches } from "./decision.js";
import { makeDefaultRules } from "./vocabulary.js";
import { anthropic, json, modelByPrompt, promptOf, setUpShell, tearDownShell } from "./test/engine-fixtures.js";

let native;
let schedules;
beforeEach(() => {
  localStorage.clear();
  clearDiagnostics();
  resetDecisionCaches();
  schedules = [];
  native = setUpShell({
    record_briefing_record: () => null,
    apply_briefing_outcome: () => true,
    apply_briefing_extraction: () => true,
    record_briefing_body: () => null,
    list_briefing_schedules: () => schedules,
    frontend_ready: () => null,
  });
});
afterEach(tearDownShell);

describe("bounded queue", () => {
  it("never drops: warns once above the limit, again only after coming back down", async () => {
    const release = [];
    const handled = [];
    const onOverflow = vi.fn();
    const q = createBoundedQueue((n) => new Promise((ok) => release.push(() => ok(handled.push(n)))), { concurrency: 1, maxLength: 2, onOverflow });
    for (let i = 0; i < 6; i++) q.push(i);
    expect(onOverflow).toHaveBeenCalledTimes(1);
    expect(q.size()).toBe(6);
    while (release.length > 0 || q.size() > 0) {
      release.shift()?.();
      await new Promise((ok) => setTimeout(ok, 0));
    }
    expect(handled).toEqual([0, 1, 2, 3, 4, 5]);
    q.push(6);
    q.push(7);
    q.push(8);
    q.push(9);
    expect(onOverflow).toHaveBeenCalledTimes(2);
  });

  it("frees the slot of a handler stuck past the watchdog; the next item starts", async () => {
    vi.useFakeTimers();
    const started = [];
    const onWatchdogTimeout = vi.fn();
    const q = createBoundedQueue((item) => (started.push(item.seq), item.seq === 1 ? new Promise(() => {}) : Promise.resolve()), {
      concurrency: 1,
      watchdogMs: 135_000,
      onWatchdogTimeout,
    });
    q.push({ accountId: "a", seq: 1 });
    q.push({ accountId: "a", seq: 2 });
    await vi.advanceTimersByTimeAsync(134_999);
    expect(started).toEqual([1]);
    await vi.advanceTimersByTimeAsync(1);
    expect(onWatchdogTimeout).toHaveBeenCalledWith({ accountId: "a", seq: 1 });
    expect(started).toEqual([1, 2]);
  });
});

// ---- the handler ---------------------------------------------------------------------------

const gmail = { id: "g1", provider: "gmail", email: "me@home.test", enabled: true, mode: "live" };
const icloud = { id: "i1", provider: "icloud", email: "me@icloud.test", enabled: true, mode: "live" };
const rules = makeDefaultRules().map((r) => (r.category === "newsletter" ? { ...r, enabled: true } : r));

function pipeline({ accounts = [gmail, icloud], inputs = {}, executor, dispatch } = {}) {
  const feed = createActivityFeed(localStorage);
  const state = {
    modelConfig: anthropic,
    rules,
    customRules: [],
    allowlist: [],
    blockedSenders: [],
    syncedContacts: [],
    accounts,
    markAsReadByDefault: false,
    markAsReadNoMatterWhat: false,
    autoUnsubscribeByDefault: true,
    unsubscribeProtection: [],
    beginSidebarActivity: vi.fn(() => () => {}),
    spamhausEnabled: false,
    postUnsubscribeAction: "archive",
    ...inputs,
  };
  const autoReply = { sendAutoReply: vi.fn(async () => ({ status: "sent" })) };
  const dispatched = [];
  const core = createPipelineCore({
    inputs: () => state,
    feed,
    storage: localStorage,
    autoReply,
    executePlannedActions: executor ?? executePlannedActions,
    dispatchMailAction:
      dispatch ??
      (async (req) => {
        dispatched.push(req);
      }),
  });
  return { core, feed, state, autoReply, dispatched };
}

const outcomes = () => native.calls.filter((c) => c.cmd === "apply_briefing_outcome").map((c) => c.args);
const settle = () => new Promise((ok) => setTimeout(ok, 0));

const mail = (over = {}) => ({
  accountId: "g1",
  seq: 4,
  messageId: "<m1@vendor.test>",
  threadId: "t1",
  from: "Pat <pat@vendor.test>",
  subject: "Hello",
  to: "me@home.test",
  body: "Hi",
  unsubscribeLinks: [],
  inboundAuthenticated: true,
  ...over,
});

describe("de-duplication", () => {
  it("handles a Gmail message reported twice once, and an iCloud message without uid every time", async () => {
    const p = pipeline({ inputs: { allowlist: [{ id: "a", domain: "vendor.test" }] } });
    await p.core.handle(mail());
    await p.core.handle(mail());
    await p.core.handle(mail({ accountId: "i1" }));
    await p.core.handle(mail({ accountId: "i1" }));
    expect(p.feed.items.map((i) => i.accountId)).toEqual(["i1", "i1", "g1"]);
    expect(JSON.parse(localStorage.getItem("tovrand:processedMessages"))).toEqual({
      "g1 mid <m1@vendor.test>": { processedAtMs: expect.any(Number), version: 3 },
    });
  });

  it("drops mail of a disabled or unknown account without an item", async () => {
    const p = pipeline({ accounts: [{ ...gmail, enabled: false }] });
    await p.core.handle(mail());
    await p.core.handle(mail({ accountId: "nope" }));
    expect(p.feed.items).toEqual([]);
  });
});

describe("start-up facts the frame has not loaded yet", () => {
  // Catch-up mail is reported right after frontend_ready, possibly before the frame's own
  // get_accounts answer has reached the pipeline's inputs.
  it("are looked up in the native registry, with their mode; unknown there too, the mail is dropped", async () => {
    native.table.get_accounts = () => [gmail, { ...icloud, mode: "learning" }];
    const p = pipeline({ accounts: [], inputs: { blockedSenders: [{ id: "b", domain: "vendor.test" }] } });
    await p.core.handle(mail());
    await p.core.handle(mail({ accountId: "i1", uid: 9, uidValidity: 1 }));
    await p.core.handle(mail({ accountId: "gone", messageId: "<m2@vendor.test>" }));
    expect(p.feed.items.map((i) => [i.accountId, i.action, i.previewed])).toEqual([
      ["i1", "trashed", true],
      ["g1", "trashed", false],
    ]);
    // The learning account's blocked message is only previewed: one trash, for the live one.
    expect(p.dispatched).toEqual([expect.objectContaining({ accountId: "g1", action: "trash" })]);
    expect(native.count("get_accounts")).toBe(3);
  });

  it("the configuration the frame started with takes the stored key, asked once; a configuration the frame set holds", async () => {
    const keys = [];
    modelByPrompt((prompt, body, init) => (keys.push(init.headers["x-api-key"]), json("cold_email", 95)));
    native.table.get_model_api_key = () => "sk-ant-stored";
    const p = pipeline({ inputs: { modelConfig: { ...anthropic, apiKey: "" } } });
    await p.core.handle(mail());
    await p.core.handle(mail({ messageId: "<m2@vendor.test>" }));
    expect(keys).toEqual(["sk-ant-stored", "sk-ant-stored"]);
    expect(p.feed.items.map((i) => [i.category, i.action])).toEqual([["cold_email", "archived"], ["cold_email", "archived"]]);
    expect(native.count("get_model_api_key")).toBe(1);

    // The user cleared the key: the frame's new configuration is not completed from the store.
    p.state.modelConfig = { ...anthropic, apiKey: "" };
    await p.core.handle(mail({ messageId: "<m3@vendor.test>" }));
    expect(keys).toHaveLength(2);
    expect(p.feed.items[0]).toMatchObject({ category: "unknown", confidence: 0, action: "allowed" });
    expect(native.count("get_model_api_key")).toBe(1);
  });

  it("with no key stored the mail is allowed unjudged", async () => {
    native.table.get_model_api_key = () => "";
    const p = pipeline({ inputs: { modelConfig: { ...anthropic, apiKey: "" } } });
    await p.core.handle(mail());
    expect(p.feed.items[0]).toMatchObject({ category: "unknown", action: "allowed" });
  });
});

describe("learning accounts", () => {
  it("a blocked message is a trashed preview with nothing sent; going live the replay trashes it", async () => {
    const p = pipeline({ accounts: [{ ...gmail, mode: "learning" }], inputs: { blockedSenders: [{ id: "b", domain: "vendor.test" }] } });
    await p.core.handle(mail());
    expect(p.feed.items[0]).toMatchObject({ action: "trashed", category: "blocked", previewed: true, replay: { unsubscribeLinks: [] } });
    expect(p.dispatched).toEqual([]);
    expect(native.count("record_briefing_record")).toBe(0);

    p.state.accounts = [gmail];
    await p.core.replayLearningBacklog("g1");
    expect(p.dispatched).toEqual([expect.objectContaining({ accountId: "g1", action: "trash", markAsRead: true, messageId: "<m1@vendor.test>" })]);
    expect(p.feed.items[0]).toMatchObject({ action: "trashed", previewed: false, replay: undefined });
    expect(native.calls.filter((c) => c.cmd === "record_briefing_record").map((c) => c.args.record)).toEqual([
      expect.objectContaining({ id: "g1:mid:<m1@vendor.test>", disposition: "blocked", actionTaken: "trashed" }),
    ]);
  });
});

describe("while setup is in progress", () => {
  it("an account never given a mode only previews; one the user made live acts; after setup the modeless one acts", async () => {
    const fresh = { id: "g1", provider: "gmail", email: "me@home.test", enabled: true };
    const p = pipeline({ accounts: [fresh, icloud], inputs: { setupInProgress: true, blockedSenders: [{ id: "b", domain: "vendor.test" }] } });
    await p.core.handle(mail());
    await p.core.handle(mail({ accountId: "i1", uid: 9, uidValidity: 1 }));
    expect(p.feed.items.map((i) => [i.accountId, i.action, i.previewed])).toEqual([
      ["i1", "trashed", false],
      ["g1", "trashed", true],
    ]);
    expect(p.dispatched).toEqual([expect.objectContaining({ accountId: "i1", action: "trash" })]);

    p.state.setupInProgress = false;
    await p.core.handle(mail({ messageId: "<m2@vendor.test>" }));
    expect(p.feed.items[0]).toMatchObject({ accountId: "g1", action: "trashed", previewed: false });
    expect(p.dispatched.map((d) => d.accountId)).toEqual(["i1", "g1"]);
  });

  it("an account the frame does not know yet, looked up in the registry without a mode, only previews", async () => {
    native.table.get_accounts = () => [{ id: "g1", provider: "gmail", email: "me@home.test", enabled: true }];
    const p = pipeline({ accounts: [], inputs: { setupInProgress: true, blockedSenders: [{ id: "b", domain: "vendor.test" }] } });
    await p.core.handle(mail());
    expect(p.feed.items[0]).toMatchObject({ action: "trashed", previewed: true });
    expect(p.dispatched).toEqual([]);
  });
});

describe("going live after another view acted on the mail", () => {
  const blocked = { blockedSenders: [{ id: "b", domain: "vendor.test" }] };
  const learningPipeline = (dispatch) => pipeline({ accounts: [{ ...gmail, mode: "learning" }], inputs: blocked, dispatch });

  it("a preview the Inbox Cleaner has acted on is not replayed, and the feed counts the message once", async () => {
    const p = learningPipeline();
    await p.core.handle(mail());
    await p.core.handle(mail({ messageId: "<m2@vendor.test>", seq: 5 }));
    // The Cleaner trashed m1 (its own item), and failed on m2 for a reason that leaves it there.
    p.feed.addActivityItems([
      { id: "inbox-cleaner-g1-<m1@vendor.test>-trashed", accountId: "g1", seq: 4, messageId: "<m1@vendor.test>", action: "trashed", timestamp: new Date() },
      { id: "inbox-cleaner-g1-<m2@vendor.test>-error", accountId: "g1", seq: 5, messageId: "<m2@vendor.test>", action: "error", error: "Network is unreachable", timestamp: new Date() },
    ]);
    expect(p.feed.items.map((i) => [i.messageId, i.action, i.previewed === true])).toEqual([
      ["<m1@vendor.test>", "trashed", false],
      ["<m2@vendor.test>", "error", false],
      ["<m2@vendor.test>", "trashed", true],
    ]);
    p.state.accounts = [gmail];
    await p.core.replayLearningBacklog("g1");
    expect(p.dispatched.map((d) => d.messageId)).toEqual(["<m2@vendor.test>"]);
  });

  it("a message previewed twice (by the onboarding scan and as new mail) is acted on once", async () => {
    const p = learningPipeline();
    await p.core.handle(mail());
    p.feed.addActivityItems([{ ...p.feed.items[0], id: "onboarding-g1-m1", seq: 9 }]);
    p.state.accounts = [gmail];
    await p.core.replayLearningBacklog("g1");
    expect(p.dispatched.map((d) => d.messageId)).toEqual(["<m1@vendor.test>"]);
    expect(p.feed.items.map((i) => [i.action, i.previewed === true])).toEqual([["trashed", false]]);
  });

  it("a replayed action refused because the message is gone is skipped, not an error", async () => {
    // The native answer for a message the provider no longer has says so as a member.
    const p = learningPipeline(async () => {
      throw { message: "Could not locate message in mailbox", gone: true };
    });
    await p.core.handle(mail());
    p.state.accounts = [gmail];
    await p.core.replayLearningBacklog("g1");
    expect(p.feed.items[0]).toMatchObject({ action: "allowed", previewed: false, replay: undefined, error: undefined });
    expect(p.feed.items[0].skippedReason).toContain("Could not locate message in mailbox");
    expect(p.feed.metrics.g1.errors).toBe(0);
    await settle();
    expect(outcomes()).toEqual([{ id: "g1:mid:<m1@vendor.test>", outcome: { kind: "skipped", note: "Message no longer in the mailbox" } }]);
  });

  it("a replayed action refused in words like a missing message's, without the member, is a failure to try again", async () => {
    const p = learningPipeline(async () => {
      throw "Could not locate message in mailbox: the mailbox's UIDVALIDITY changed";
    });
    await p.core.handle(mail());
    p.state.accounts = [gmail];
    await p.core.replayLearningBacklog("g1");
    expect(p.feed.items[0]).toMatchObject({ action: "error", error: "Could not locate message in mailbox: the mailbox's UIDVALIDITY changed" });
    expect(p.feed.items[0].skippedReason).toBeUndefined();
    expect(p.feed.record.isActedOn(mail())).toBe(false);
    expect(p.feed.metrics.g1.errors).toBe(1);
  });
});

describe("live accounts", () => {
  it("an allowlisted message whose mark-as-read fails stays allowed and counts an error", async () => {
    const p = pipeline({
      inputs: { allowlist: [{ id: "a", domain: "vendor.test" }], markAsReadNoMatterWhat: true },
      dispatch: async () => {
        throw "Account g1 not found";
      },
    });
    await p.core.handle(mail());
    expect(p.feed.items[0]).toMatchObject({ action: "allowed", error: "Mark as read failed: Account g1 not found" });
    expect(p.feed.metrics.g1).toMatchObject({ allowed: 1, errors: 1 });
    await waitFor(() => expect(outcomes()).toEqual([{ id: "g1:mid:<m1@vendor.test>", outcome: { kind: "failed", note: "Action attempt failed: Account g1 not found" } }]));
  });

  it("a briefing record the native side refuses is said on the message's item and in Diagnostics", async () => {
    native = setUpShell({
      record_briefing_record: () => {
        throw "Disk quota exceeded";
      },
      apply_briefing_outcome: () => true,
      list_briefing_schedules: () => [],
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const p = pipeline({ inputs: { allowlist: [{ id: "a", domain: "vendor.test" }] } });
    await p.core.handle(mail());
    expect(p.feed.items[0]).toMatchObject({ action: "allowed", briefingError: "Disk quota exceeded" });
    expect(getDiagnostics()).toContainEqual(expect.objectContaining({ status: "error", title: "Briefing record not saved" }));
  });

  const listMail = mail({ listId: "news.vendor.test", unsubscribeLinks: ["https://vendor.test/u", ""] });
  const unsub = (result) => async (actions) => actions.map((action) => (action.type === "unsubscribe" ? { action, ...result } : { action, status: "success" }));

  it.each([
    ["unsubscribed", { status: "success", unsubscribeUrl: "https://vendor.test/u" }, { action: "unsubscribed", unsubscribeUrl: "https://vendor.test/u" }, ["success", "Unsubscribe succeeded"], null],
    ["unsubscribed but whose archive failed", { status: "success", unsubscribeUrl: "https://vendor.test/u", postActionStatus: "error", postActionError: "Folder not found" }, { action: "error", error: "Unsubscribed, but the follow-up action failed: Folder not found" }, ["error", "Unsubscribed, but the follow-up action failed"], { kind: "failed", note: "Action attempt failed: Folder not found" }],
    ["fell back to trash", { status: "success", finalAction: "trashed", reason: "no form" }, { action: "trashed", unsubscribeFailureReason: "no form" }, ["warning", "Unsubscribe fell back to trash"], { kind: "fellBackToTrash", note: "Unsubscribe fell back to trash: no form" }],
    ["left in place", { status: "success", finalAction: "left" }, { action: "allowed", unsubscribeFailureReason: "Automated unsubscribe failed." }, ["warning", "Unsubscribe failed, message left in place"], { kind: "leftInPlace", note: "Unsubscribe failed, message left in place" }],
    ["skipped", { status: "skipped", reason: "cooldown" }, { action: "allowed", unsubscribeSkippedReason: "cooldown" }, ["info", "Unsubscribe skipped"], { kind: "skipped", note: "Unsubscribe skipped: cooldown" }],
    ["failed", { status: "error", error: "timeout" }, { action: "error", error: "timeout" }, ["error", "Unsubscribe failed"], { kind: "failed", note: "Unsubscribe attempt failed: timeout" }],
  ])("an unsubscribe that %s", async (_, result, item, [status, title], outcome) => {
    const executor = vi.fn(unsub(result));
    const p = pipeline({ executor });
    await p.core.handle(listMail);
    expect(executor.mock.calls[0][0]).toEqual([{ type: "unsubscribe", postAction: { type: "archive" } }]);
    expect(executor.mock.calls[0][1]).toMatchObject({ unsubscribeLinks: ["https://vendor.test/u"], unsubscribeFailureAction: "leave" });
    expect(p.feed.items).toHaveLength(1);
    expect(p.feed.items[0]).toMatchObject(item);
    // The try is counted by the native side as it runs, not again by the item.
    expect(p.feed.metrics.g1.unsubscribeTried).toBe(0);
    expect(p.feed.metrics.g1.errors).toBe(result.status === "error" || result.postActionStatus === "error" ? 1 : 0);
    expect(getDiagnostics()[0]).toMatchObject({ kind: "unsubscribe", status, title });
    await settle();
    expect(outcomes()).toEqual(outcome ? [{ id: "g1:mid:<m1@vendor.test>", outcome }] : []);
    expect(p.state.beginSidebarActivity.mock.calls.map((c) => c[0])).toEqual(["checking_mail", "unsubscribing"]);
  });

  it("going live, a replayed unsubscribe whose follow-up action failed is an error, not unsubscribed", async () => {
    const executor = vi.fn(unsub({ status: "success", postActionStatus: "error", postActionError: "Folder not found" }));
    const p = pipeline({ accounts: [{ ...gmail, mode: "learning" }], executor });
    await p.core.handle(listMail);
    expect(p.feed.items[0]).toMatchObject({ previewed: true });
    p.state.accounts = [gmail];
    await p.core.replayLearningBacklog("g1");
    expect(p.feed.items[0]).toMatchObject({ action: "error", error: "Unsubscribed, but the follow-up action failed: Folder not found", previewed: false });
  });

  it("live mail and the going-live replay both hand the command the message's one-click link", async () => {
    native.table.auto_unsubscribe = () => ({ success: true, finalAction: "unsubscribed", selectedUrl: "https://vendor.test/one", reason: "" });
    const oneClick = "https://vendor.test/one";
    const live = pipeline();
    await live.core.handle({ ...listMail, oneClickUnsubscribeUrl: oneClick });
    const learning = pipeline({ accounts: [{ ...gmail, mode: "learning" }] });
    await learning.core.handle({ ...listMail, messageId: "<m2@other.test>", from: "Other <o@other.test>", oneClickUnsubscribeUrl: oneClick });
    learning.state.accounts = [gmail];
    await learning.core.replayLearningBacklog("g1");
    const sent = native.calls.filter((c) => c.cmd === "auto_unsubscribe").map((c) => c.args);
    expect(sent).toHaveLength(2);
    for (const args of sent) expect(args).toMatchObject({ oneClickUnsubscribeUrl: oneClick, unsubscribeLinks: ["https://vendor.test/u"], postAction: "archive" });
  });

  it("a cold email that is unsubscribed from gets no automatic reply; without links it does", async () => {
    modelByPrompt(() => json("cold_email", 95));
    const account = { ...gmail, autoReplyEnabled: true };
    const executor = vi.fn(unsub({ status: "success" }));
    const p = pipeline({ accounts: [account], executor });
    await p.core.handle(mail({ unsubscribeLinks: ["https://vendor.test/u"] }));
    expect(p.feed.items[0].action).toBe("unsubscribed");
    expect(p.autoReply.sendAutoReply).not.toHaveBeenCalled();

    await p.core.handle(mail({ messageId: "<m2@vendor.test>" }));
    expect(p.autoReply.sendAutoReply).toHaveBeenCalledWith({ accountId: "g1", from: "Pat <pat@vendor.test>", messageId: "<m2@vendor.test>", threadId: "t1", template: undefined });
    expect(p.feed.items[0]).toMatchObject({ action: "archived", autoReplied: true, matchedRuleId: "cold" });
    expect(executor.mock.calls.map((c) => c[0])).toEqual([[{ type: "unsubscribe", postAction: { type: "archive" } }], [{ type: "archive" }]]);
  });

  it("a failed automatic reply is written on the message's item, not only in the diagnostics", async () => {
    modelByPrompt(() => json("cold_email", 95));
    const p = pipeline({ accounts: [{ ...gmail, autoReplyEnabled: true }] });
    p.autoReply.sendAutoReply.mockResolvedValueOnce({ status: "error", error: "Draft send 503 Service Unavailable: busy" });
    await p.core.handle(mail());
    expect(p.feed.items[0]).toMatchObject({ action: "archived", autoReplyError: "Draft send 503 Service Unavailable: busy" });
    expect(p.feed.items[0].autoReplied).toBeUndefined();
    expect(getDiagnostics()[0]).toMatchObject({ kind: "auto_reply", status: "error", title: "Auto-reply failed" });

    p.autoReply.sendAutoReply.mockRejectedValueOnce(new Error("bridge gone"));
    await p.core.handle(mail({ messageId: "<m3@vendor.test>" }));
    expect(p.feed.items[0]).toMatchObject({ action: "archived", autoReplyError: "bridge gone" });
  });

  it("a decision that throws removes the processed mark so a later delivery is handled", async () => {
    const p = pipeline({ inputs: { rules: null, customRules: [{ id: "x", enabled: true, get description() { throw new Error("broken rule"); } }] } });
    await expect(p.core.handle(mail())).rejects.toThrow("broken rule");
    expect(localStorage.getItem("tovrand:processedMessages")).toBe("{}");
  });

  it("the live dispatcher sends nothing for the mail action of a learning account", async () => {
    // Without a stand-in, mail actions go through the native command, which this build lacks:
    // the refusal becomes the item's error.
    const p = pipeline({ inputs: { blockedSenders: [{ id: "b", domain: "vendor.test" }] }, dispatch: null });
    const live = createPipelineCore({ inputs: () => p.state, feed: p.feed, storage: localStorage, executePlannedActions });
    await live.handle(mail());
    // The trash failed, so the planned mark-as-read is still tried on its own.
    expect(native.count("apply_mail_action")).toBe(2);
    expect(native.calls.find((c) => c.cmd === "apply_mail_action").args).toEqual({
      accountId: "g1", seq: 4, uid: undefined, uidValidity: undefined, messageId: "<m1@vendor.test>", threadId: "t1",
      action: "trash", folder: undefined, labelName: undefined, markAsRead: true, applyToThread: false,
    });
    expect(p.feed.items[0].action).toBe("error");
    p.state.accounts = [{ ...gmail, mode: "learning" }];
    await live.handle(mail({ messageId: "<m9@vendor.test>" }));
    expect(native.count("apply_mail_action")).toBe(2);
    expect(p.feed.items[0]).toMatchObject({ action: "trashed", previewed: true });
  });
});

describe("the end of the watchers' hand-over", () => {
  // A Gmail message as its watcher reports it: the provider's own id, no uid.
  const gmailMail = (id) => mail({ messageId: id });

  it("a message marked handled by a run that stopped before its outcome is judged when handed over again", async () => {
    native.table.mark_messages_decided = () => null;
    // The stopped run marked the message, then the program quit while the model answered.
    localStorage.setItem("tovrand:processedMessages", JSON.stringify({ "g1 mid 18c2f0a1b2c3d4e5": { processedAtMs: Date.now(), version: 3 } }));
    const p = pipeline({ inputs: { allowlist: [{ id: "a", domain: "vendor.test" }] } });
    await p.core.handle(gmailMail("18c2f0a1b2c3d4e5"));
    await settle();
    expect(p.feed.items).toHaveLength(1);
    expect(native.calls.filter((c) => c.cmd === "mark_messages_decided").map((c) => c.args)).toEqual([
      { accountId: "g1", messageIds: ["18c2f0a1b2c3d4e5"] },
    ]);
  });

  it("a message handed over again while its first handling runs is left to it: judged, acted on and decided once", async () => {
    native.table.mark_messages_decided = () => null;
    let answer;
    modelByPrompt(() => new Promise((ok) => (answer = () => ok(json("newsletter", 95)))));
    const p = pipeline();
    const first = p.core.handle(gmailMail("18c2f0a1b2c3d4e5"));
    await vi.waitFor(() => expect(answer).toBeTypeOf("function"));
    await p.core.handle(gmailMail("18c2f0a1b2c3d4e5"));
    await settle();
    // The second decided nothing: the first is still judging.
    expect(native.count("mark_messages_decided")).toBe(0);
    answer();
    await first;
    await settle();
    expect(p.feed.items).toHaveLength(1);
    expect(p.dispatched).toHaveLength(1);
    expect(native.calls.filter((c) => c.cmd === "mark_messages_decided").map((c) => c.args)).toEqual([
      { accountId: "g1", messageIds: ["18c2f0a1b2c3d4e5"] },
    ]);
  });

  it("tells the native side once the decision is recorded, one call per account and turn; never for mail not decided", async () => {
    native.table.mark_messages_decided = () => null;
    const learning = { ...gmail, id: "g2", mode: "learning" };
    const p = pipeline({ accounts: [gmail, learning, icloud, { ...gmail, id: "off", enabled: false }], inputs: { allowlist: [{ id: "a", domain: "vendor.test" }] } });
    await Promise.all([p.core.handle(gmailMail("18c2f0a1b2c3d4e5")), p.core.handle(gmailMail("18c2f0a1b2c3d4e6"))]);
    await settle();
    expect(native.calls.filter((c) => c.cmd === "mark_messages_decided").map((c) => c.args)).toEqual([
      { accountId: "g1", messageIds: ["18c2f0a1b2c3d4e5", "18c2f0a1b2c3d4e6"] },
    ]);
    expect(p.feed.items).toHaveLength(2);

    // A preview is a decision too; a message reported again after it was handled ends its
    // hand-over again; iCloud mail (named by uid) and mail of an account not watched do not.
    await p.core.handle({ ...gmailMail("18c2f0a1b2c3d4e7"), accountId: "g2" });
    await p.core.handle(gmailMail("18c2f0a1b2c3d4e5"));
    await p.core.handle(mail({ accountId: "i1", uid: 7, uidValidity: 3 }));
    await p.core.handle({ ...gmailMail("18c2f0a1b2c3d4e8"), accountId: "off" });
    await settle();
    expect(native.calls.filter((c) => c.cmd === "mark_messages_decided").map((c) => c.args).slice(1)).toEqual([
      { accountId: "g2", messageIds: ["18c2f0a1b2c3d4e7"] },
      { accountId: "g1", messageIds: ["18c2f0a1b2c3d4e5"] },
    ]);
  });
});

describe("the hook", () => {
  it("subscribes to new mail before it reports the page ready, and feeds events through the queue (also when mounted twice)", async () => {
    const accounts = [{ ...gmail, mode: "learning" }];
    const { result } = renderHook(() =>
      useLiveMailPipeline(anthropic, rules, [], [{ id: "a", domain: "vendor.test" }], [], [], accounts, false, false, false, [], () => () => {}, false, null, "", false, "leave"),
      { wrapper: StrictMode },
    );
    await waitFor(() => expect(native.names()).toContain("frontend_ready"));
    const names = native.names();
    expect(names.indexOf("listen:mail:new")).toBeLessThan(names.indexOf("frontend_ready"));
    native.emit("mail:new", mail());
    await waitFor(() => expect(result.current.activity).toHaveLength(1));
    expect(native.count("frontend_ready")).toBe(1);
    expect(result.current.activity[0]).toMatchObject({ action: "allowed", previewed: true });
    // The feed it holds is the page's: a view without a handle settles its previews there.
    act(() => serviceFor("mailbox").markHandled({ accountId: "g1", messageId: "<m1@vendor.test>" }, { action: "archived" }));
    expect(result.current.activity[0]).toMatchObject({ action: "archived", previewed: false });
    native.emit("account:metric", { accountId: "g1", kind: "mail_action" });
    await waitFor(() => expect(result.current.accountMetrics.g1.actionsTaken).toBe(1));
  });
});

// The briefings area's own registered hooks, reached as the live pipeline reaches them.
describe("briefing capture", () => {
  const contact = { id: "c1", name: "Sam", emails: ["sam@friends.test"], state: "rules_apply" };
  const request = mail({
    messageId: "<ask@friends.test>",
    from: "Sam <sam@friends.test>",
    subject: "Dinner on Friday",
    body: "From: Sam <sam@friends.test>\r\nSubject: Dinner on Friday\r\nContent-Type: text/plain\r\n\r\nLooking forward to it. Could you please reply with the address?",
  });
  const answers = (prompt) =>
    prompt.includes("briefing-extraction engine")
      ? JSON.stringify({ needsAction: true, actionSummary: "Reply with the address", actionType: "reply", deadline: null, importance: "high", evidence: "reply with the address" })
      : json("personal", 90, "a friend asks");

  it("with a schedule enabled, a contact's request is recorded, read by the model and its text stored, under one key", async () => {
    schedules = [{ id: "s1", label: "Morning", hour: 7, minute: 30, enabled: true }];
    // A page just loaded: the gate has never been refreshed, and the first message (mail
    // caught up at launch) still meets the schedule.
    Object.assign(serviceFor("briefingCapture").briefingScheduleGate, { cached: false, lastRefresh: 0 });
    const { requests } = modelByPrompt(answers);
    const p = pipeline({ inputs: { syncedContacts: [contact] } });
    await p.core.handle(request);
    await waitFor(() => expect(native.count("record_briefing_body")).toBe(1));
    await waitFor(() => expect(native.count("apply_briefing_extraction")).toBe(1));
    const id = "g1:mid:<ask@friends.test>";
    expect(native.calls.find((c) => c.cmd === "record_briefing_record").args.record).toMatchObject({ id, accountId: "g1", disposition: "allowed", from: "Sam <sam@friends.test>" });
    expect(native.calls.find((c) => c.cmd === "apply_briefing_extraction").args).toEqual({
      id,
      fields: { needsAction: true, actionSummary: "Reply with the address", actionType: "reply", importance: "high", actionEvidence: "reply with the address" },
    });
    expect(native.calls.find((c) => c.cmd === "record_briefing_body").args).toMatchObject({ id, text: expect.stringContaining("Could you please reply with the address?") });
    expect(requests.some((r) => promptOf(r).includes("briefing-extraction engine"))).toBe(true);
    // The record goes out before anything else for its key.
    const names = native.names().filter((n) => /briefing/.test(n) && n !== "list_briefing_schedules");
    expect(names[0]).toBe("record_briefing_record");
  });

  it.each([
    ["its text", "record_briefing_body", "Briefing body not saved"],
    ["the model's reading of it", "apply_briefing_extraction", "Briefing extraction not saved"],
  ])("a refused write of %s is said on the message's item and in Diagnostics", async (_, cmd, title) => {
    schedules = [{ id: "s1", label: "Morning", hour: 7, minute: 30, enabled: true }];
    await serviceFor("briefingCapture").briefingScheduleGate.refresh();
    modelByPrompt(answers);
    native.table[cmd] = () => {
      throw "Disk quota exceeded";
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    const p = pipeline({ inputs: { syncedContacts: [contact] } });
    await p.core.handle(request);
    await waitFor(() => expect(p.feed.items[0]).toMatchObject({ briefingError: "Disk quota exceeded" }));
    expect(getDiagnostics()).toContainEqual(expect.objectContaining({ status: "error", title, detail: "from: Sam <sam@friends.test> · error: Disk quota exceeded" }));
  });

  it("a refused outcome of a failed action is said on the message's item and in Diagnostics", async () => {
    native.table.apply_briefing_outcome = () => {
      throw "Disk quota exceeded";
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    const p = pipeline({
      inputs: { allowlist: [{ id: "a", domain: "vendor.test" }], markAsReadNoMatterWhat: true },
      dispatch: async () => {
        throw "Account g1 not found";
      },
    });
    await p.core.handle(mail());
    await waitFor(() => expect(p.feed.items[0]).toMatchObject({ error: "Mark as read failed: Account g1 not found", briefingError: "Disk quota exceeded" }));
    expect(getDiagnostics()).toContainEqual(expect.objectContaining({ status: "error", title: "Briefing outcome not saved" }));
  });

  it("with every schedule paused the record is still written, but nothing is sent to the model or stored", async () => {
    schedules = [{ id: "s1", label: "Morning", hour: 7, minute: 30, enabled: false }];
    await serviceFor("briefingCapture").briefingScheduleGate.refresh();
    const { requests } = modelByPrompt(answers);
    const p = pipeline({ inputs: { syncedContacts: [contact] } });
    await p.core.handle(request);
    await settle();
    expect(native.count("record_briefing_record")).toBe(1);
    expect(native.count("apply_briefing_extraction") + native.count("record_briefing_body")).toBe(0);
    expect(requests.some((r) => promptOf(r).includes("briefing-extraction engine"))).toBe(false);
  });
});

describe("the going-live backlog is the record's", () => {
  // Previews the record holds: `blockedCount` of a blocked sender (trashed when replayed) and
  // `allowedCount` let through as newsletters while the newsletter rule was off, which
  // today's rules archive. The feed shows only its newest 100 of them.
  function previews(blockedCount, allowedCount) {
    const out = [];
    for (let i = 0; i < blockedCount; i += 1)
      out.push({ accountId: "g1", seq: i, messageId: `18c2f0a1b2c3${String(i).padStart(4, "0")}`, id: `b${i}`, from: "Pat <pat@vendor.test>", subject: `Offer ${i}`, action: "trashed", category: "blocked", previewed: true, timestamp: new Date(), replay: { unsubscribeLinks: [] } });
    for (let i = 0; i < allowedCount; i += 1)
      out.push({
        accountId: "g1", seq: 5000 + i, messageId: `18c2f0a1b2c4${String(i).padStart(4, "0")}`, id: `n${i}`, from: "Digest <news@paper.test>", subject: `Issue ${i}`, action: "allowed", category: "newsletter", previewed: true, timestamp: new Date(),
        replay: { unsubscribeLinks: [], classification: { category: "newsletter", confidence: 90, reasoning: "digest", status: "ok" } },
      });
    return out;
  }

  it.each([
    ["130 previews, 30 of them let through that today's rules match", 100, 30],
    ["1,000 previews", 1000, 0],
  ])("%s: the dialog counts each, the replay acts on each once", async (_name, blockedCount, allowedCount) => {
    const p = pipeline({ accounts: [{ ...gmail, mode: "learning" }], inputs: { blockedSenders: [{ id: "b", domain: "vendor.test" }] } });
    p.feed.addActivityItems(previews(blockedCount, allowedCount));
    expect(p.feed.items).toHaveLength(100);
    p.state.accounts = [gmail];
    const summary = await p.core.learningBacklogSummary("g1");
    expect(summary.messageCount).toBe(blockedCount + allowedCount);
    await p.core.replayLearningBacklog("g1");
    const sent = p.dispatched.map((d) => d.messageId);
    expect(sent).toHaveLength(summary.messageCount);
    expect(new Set(sent).size).toBe(sent.length);
    expect(await p.core.learningBacklogSummary("g1")).toEqual({ messageCount: 0, ruleCount: 0 });
  }, 60_000);
});
