import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { ACTIVITY_KEY, actedOnKeys, actedOnMessage, createActivityFeed, feedMessageKey, markHandled, METRICS_KEY, UNSUBSCRIBE_FAILED_REASONING } from "./activity-feed.js";
import { createMailActionDispatcher } from "./dispatch.js";
import { GoLiveDialog } from "./GoLiveDialog.jsx";
import { isLearning } from "./run-mode.js";

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe("mail action dispatch", () => {
  it("sends the eleven keys, applyToThread false when the caller gave none, and passes a refusal on unchanged", async () => {
    const native = installFakeNative({});
    const dispatch = createMailActionDispatcher(() => [], "inbox-cleaner");
    const refusal = await dispatch({ accountId: "gone", seq: 1, messageId: "<a@b>", action: "archive", markAsRead: false }).catch((e) => e);
    const call = native.calls.find((c) => c.cmd === "apply_mail_action");
    expect(Object.keys(call.args)).toEqual(["accountId", "seq", "uid", "uidValidity", "messageId", "threadId", "action", "folder", "labelName", "markAsRead", "applyToThread"]);
    expect(call.args.applyToThread).toBe(false);
    // The refusal arrives exactly as the native side (here: the bridge) wrote it.
    expect(typeof refusal).toBe("string");
    expect(refusal).toContain("apply_mail_action");
  });
});

describe("activity feed", () => {
  const item = (i, over = {}) => ({ id: `i${i}`, accountId: "a1", action: "archived", timestamp: new Date(1_000 * i), ...over });

  it("adding 3 items to a full feed keeps them first and drops the 3 oldest", () => {
    localStorage.setItem(ACTIVITY_KEY, JSON.stringify(Array.from({ length: 100 }, (_, i) => item(100 - i))));
    const feed = createActivityFeed(localStorage);
    feed.addActivityItems([item(103), item(102), item(101)]);
    expect(feed.items).toHaveLength(100);
    expect(feed.items.slice(0, 4).map((i) => i.id)).toEqual(["i103", "i102", "i101", "i100"]);
    expect(feed.items.at(-1).id).toBe("i4");
    const stored = JSON.parse(localStorage.getItem(ACTIVITY_KEY));
    expect(stored[0].timestamp).toBe(new Date(103_000).toISOString());
    expect(createActivityFeed(localStorage).items[0].timestamp).toBeInstanceOf(Date);
  });

  it("adding an empty list changes nothing and writes nothing", () => {
    const feed = createActivityFeed(localStorage);
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    const listener = vi.fn();
    feed.subscribe(listener);
    feed.addActivityItems([]);
    expect(setItem).not.toHaveBeenCalled();
    expect(listener).not.toHaveBeenCalled();
    setItem.mockRestore();
  });

  it("rebuilds missing counters once from the stored feed, counting an old failed unsubscribe as a try", () => {
    localStorage.setItem(
      ACTIVITY_KEY,
      JSON.stringify([
        item(1, { action: "error", reasoning: UNSUBSCRIBE_FAILED_REASONING }),
        item(2, { action: "unsubscribed", matchedRuleId: "newsletter" }),
        item(3, { action: "trashed", category: "blocked" }),
      ]),
    );
    const feed = createActivityFeed(localStorage);
    expect(feed.metrics.a1).toEqual({ ruleMatches: 1, actionsTaken: 1, markAsRead: 0, unsubscribeTried: 2, unsubscribeCompleted: 1, allowed: 0, blocked: 1, errors: 1 });
    expect(JSON.parse(localStorage.getItem(METRICS_KEY))).toEqual({ a1: feed.metrics.a1 });
    // Once stored, they are read back as they are, not rebuilt again.
    localStorage.setItem(ACTIVITY_KEY, "[]");
    expect(createActivityFeed(localStorage).metrics.a1.unsubscribeTried).toBe(2);
  });

  it("counts each live action once: the native event counts it, the item that reports it does not", () => {
    const feed = createActivityFeed(localStorage);
    // One trash and one unsubscribe as the live pipeline reports them: the item, and the
    // native side's events as the action runs.
    feed.addActivityItems([item(1, { action: "trashed", matchedRuleId: "spam" })]);
    feed.applyMetricEvent({ accountId: "a1", kind: "mail_action" });
    feed.addActivityItems([item(2, { action: "unsubscribing", matchedRuleId: "newsletter" })]);
    feed.applyMetricEvent({ accountId: "a1", kind: "unsubscribe_tried" });
    feed.applyMetricEvent({ accountId: "a1", kind: "unsubscribe_completed" });
    feed.updateActivityItem("i2", { action: "unsubscribed" });
    // A learning-mode preview acts on nothing.
    feed.addActivityItems([item(3, { action: "archived", previewed: true, matchedRuleId: "cold" })]);
    expect(feed.metrics.a1).toEqual({ ruleMatches: 3, actionsTaken: 1, markAsRead: 0, unsubscribeTried: 1, unsubscribeCompleted: 1, allowed: 0, blocked: 0, errors: 0 });
  });

  it("an unsubscribe of the Subscriptions view counts once, in the account its mail came from, also when rebuilt", () => {
    const feed = createActivityFeed(localStorage);
    const sub = (i, action) => item(i, { accountId: "scanner", action, category: "newsletter", unsubscribeAccountId: "a1" });
    feed.addActivityItems([sub(1, "unsubscribed"), sub(2, "error")]);
    expect(feed.metrics.a1).toMatchObject({ unsubscribeTried: 2, unsubscribeCompleted: 1 });
    localStorage.removeItem(METRICS_KEY);
    expect(createActivityFeed(localStorage).metrics.a1).toMatchObject({ unsubscribeTried: 2, unsubscribeCompleted: 1 });
  });

  it("settles a waiting preview of the same message only: by message id, or by uid within its uidValidity", () => {
    const preview = (i, over) => item(i, { previewed: true, replay: { unsubscribeLinks: [] }, ...over });
    localStorage.setItem(
      ACTIVITY_KEY,
      JSON.stringify([
        preview(1, { messageId: "<a@x>" }),
        preview(2, { accountId: "a2", messageId: "<a@x>" }),
        preview(3, { uid: 7, uidValidity: 1 }),
        preview(4, { uid: 8, uidValidity: 1 }),
        preview(5, { messageId: "<b@x>" }),
      ]),
    );
    const feed = createActivityFeed(localStorage);
    feed.addActivityItems([
      item(11, { messageId: "<a@x>", action: "archived" }),
      item(12, { uid: 7, uidValidity: 1, action: "trashed" }),
      item(13, { uid: 8, uidValidity: 2, action: "trashed" }), // another mailbox generation
      item(14, { messageId: "<b@x>", action: "error", error: "timeout" }), // still there to act on
    ]);
    expect(feed.items.filter((i) => i.previewed).map((i) => i.id)).toEqual(["i2", "i4", "i5"]);
    // A view that records no item of its own turns the preview into what it did.
    expect(markHandled({ accountId: "a1", messageId: "<b@x>" }, { action: "moved", folder: "Receipts" })).toBe(1);
    expect(feed.items.find((i) => i.id === "i5")).toMatchObject({ action: "moved", folder: "Receipts", previewed: false, replay: undefined });
    expect(markHandled((i) => i.accountId === "a2")).toBe(1);
    expect(feed.items.some((i) => i.id === "i2")).toBe(false);
    // The stored Inbox Cleaner plan asks the same rule with its scan records, whose sequence
    // numbers have moved since the previews were taken.
    const acted = actedOnKeys(feed.items);
    const records = [{ messageId: "<a@x>" }, { messageId: "<b@x>" }, { seq: 40, uid: 7, uidValidity: 1 }, { seq: 41, uid: 8, uidValidity: 1 }, { seq: 3, uid: 9 }];
    expect(records.map((r) => acted.has(feedMessageKey({ accountId: "a1", ...r })))).toEqual([true, true, true, false, false]);
    // A preview that comes after the message was acted on never waits for a replay.
    feed.addActivityItems([preview(21, { messageId: "<a@x>" })]);
    expect(feed.items.some((i) => i.id === "i21")).toBe(false);
  });

  it.each([
    ["a mail action", true, { action: "trashed" }],
    ["a read mark", true, { action: "label" }],
    ["an unsubscribe", true, { action: "unsubscribed" }],
    ["an unsubscribe tried and left in place", true, { action: "allowed", unsubscribeFailureReason: "Automated unsubscribe failed." }],
    ["a replay skipped because the message is gone", true, { action: "allowed", skippedReason: "Skipped: the message is no longer in the mailbox." }],
    ["a refusal because the message is gone", true, { action: "error", error: "Could not locate message in mailbox", gone: true }],
    ["a refusal worded so without the member (a renumbered mailbox)", false, { action: "error", error: "Could not locate message in mailbox: the mailbox's UIDVALIDITY changed" }],
    ["mail let through", false, { action: "allowed" }],
    ["an unsubscribe skipped, the message left as it was", false, { action: "allowed", unsubscribeSkippedReason: "cooldown" }],
    ["any other failure", false, { action: "error", error: "Network is unreachable" }],
    ["a preview", false, { action: "archived", previewed: true }],
    ["an item that names no message", false, { action: "unsubscribed", accountId: "scanner", messageId: undefined, seq: 0 }],
  ])("%s is acted on: %s", (_, expected, over) => {
    expect(actedOnMessage(item(1, { messageId: "<a@x>", ...over }))).toBe(expected);
  });

  it("reads unreadable stores as empty and counts native metric events by kind", () => {
    localStorage.setItem(ACTIVITY_KEY, "{not json");
    localStorage.setItem(METRICS_KEY, "[1,2]");
    const feed = createActivityFeed(localStorage);
    expect(feed.items).toEqual([]);
    feed.applyMetricEvent({ accountId: "a1", kind: "mark_read" });
    feed.applyMetricEvent({ accountId: "a1", kind: "something_else" });
    expect(feed.metrics.a1.markAsRead).toBe(1);
    feed.updateActivityItem("missing", { action: "error" });
    expect(feed.items).toEqual([]);
  });
});

describe("go-live greeting", () => {
  const learning = { id: "a", email: "a@home.test", mode: "learning" };
  const noMode = { id: "b", email: "b@home.test" };

  it("an account without a mode is live: its label, and no switch", () => {
    expect(isLearning(noMode)).toBe(false);
    expect(isLearning(undefined)).toBe(false);
    const onGoLive = vi.fn();
    render(<GoLiveDialog accounts={[learning, noMode]} onGoLive={onGoLive} onGoLiveAll={() => {}} onClose={() => {}} />);
    expect(screen.getAllByText("Live Mode")).toHaveLength(1);
    expect(screen.getAllByRole("button", { name: "Switch to Live" })).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Switch to Live" }));
    expect(onGoLive).toHaveBeenCalledWith(learning);
    expect(screen.getByRole("button", { name: "Let's go!" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Switch all to Live" })).toBeTruthy();
  });

  it("with every account live: the live text, 'Done' and no switch-all", () => {
    const onClose = vi.fn();
    render(<GoLiveDialog accounts={[noMode, { ...learning, mode: "live" }]} onGoLive={() => {}} onGoLiveAll={() => {}} onClose={onClose} />);
    expect(screen.queryByRole("button", { name: "Switch all to Live" })).toBeNull();
    expect(screen.getByText(/Every account is now in Live Mode\./)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("the backdrop closes it, a click inside the panel does not", () => {
    const onClose = vi.fn();
    render(<GoLiveDialog accounts={[learning]} onGoLive={() => {}} onGoLiveAll={() => {}} onClose={onClose} />);
    fireEvent.click(screen.getByText("Tovrand is working for you"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId("go-live-backdrop"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
