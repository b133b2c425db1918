import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { renderHook } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { ACTIVITY_STORAGE_KEY, useActivityRecording } from "./recording.js";
import "../mailbox/register.js";
import { serviceFor } from "../app/plugins.js";
import { outcomeOf } from "../subscriptions/subscription-run.js";
import { CONSENT_KEY, resetProductAnalyticsForTests, setAnalyticsClientLoader } from "./product-analytics.js";

let fake;
const flush = () => new Promise((r) => setTimeout(r, 0));
const recorded = () => fake.calls.filter((c) => c.cmd === "record_analytics_event").map((c) => c.args);

beforeEach(() => {
  fake = installFakeNative({ record_analytics_event: () => null });
  resetProductAnalyticsForTests();
});
afterEach(() => setAnalyticsClientLoader(null));

describe("recording the activity list", () => {
  it("records each entry once per distinct action, with the entry's members", async () => {
    const entry = { id: "m1", timestamp: 1_700_000_000_000, accountId: "acc", action: "unsubscribing", matchedRuleId: "r1", confidence: 0.9 };
    const { rerender } = renderHook(({ list }) => useActivityRecording(list), { initialProps: { list: [entry] } });
    rerender({ list: [{ ...entry, action: "unsubscribed" }] });
    rerender({ list: [{ ...entry, action: "unsubscribed" }, { id: "s", action: "summary", timestamp: 1 }] });
    rerender({ list: [{ ...entry, action: "archived" }] });
    rerender({ list: [{ ...entry, action: "error" }] });
    await flush();
    expect(recorded()).toEqual([
      { id: "m1:unsubscribed", ts: 1_700_000_000_000, accountId: "acc", action: "unsubscribed", matchedRuleId: "r1", confidence: 0.9, activityItemId: "m1" },
      { id: "m1:archived", ts: 1_700_000_000_000, accountId: "acc", action: "archived", matchedRuleId: "r1", confidence: 0.9, activityItemId: "m1" },
      { id: "m1:error", ts: 1_700_000_000_000, accountId: "acc", action: "error", matchedRuleId: "r1", confidence: 0.9, activityItemId: "m1" },
    ]);
  });

  it("a preview is not an action; an action counts once per message, whichever view's entry reports it, also after a restart", async () => {
    const feed = serviceFor("mailbox").createActivityFeed(localStorage);
    const ref = { accountId: "acc", messageId: "<m7@x>", timestamp: 10 };
    const { rerender, unmount } = renderHook(({ list }) => useActivityRecording(list), { initialProps: { list: feed.items } });
    feed.addActivityItems([{ ...ref, id: "acc-<m7@x>", action: "archived", previewed: true, replay: {} }]);
    rerender({ list: feed.items });
    await flush();
    expect(recorded()).toEqual([]);
    // Going live archives it; the Inbox Cleaner's item for the same message changes nothing.
    feed.updateActivityItem("acc-<m7@x>", { previewed: false, replay: undefined });
    rerender({ list: feed.items });
    feed.addActivityItems([{ ...ref, id: "inbox-cleaner-acc-<m7@x>-archived", action: "archived" }]);
    rerender({ list: feed.items });
    await flush();
    expect(recorded().map((e) => [e.id, e.action])).toEqual([["acc-<m7@x>:archived", "archived"]]);
    unmount();
    // After a restart the feed and the record are read back: nothing is counted again.
    const again = serviceFor("mailbox").createActivityFeed(localStorage);
    const later = renderHook(({ list }) => useActivityRecording(list), { initialProps: { list: again.items } });
    again.addActivityItems([{ ...ref, id: "dropzone-acc-<m7@x>", action: "archived" }]);
    later.rerender({ list: again.items });
    await flush();
    expect(recorded()).toHaveLength(1);
  });

  it("an action on mail Live let through or failed on names that event, once, also after a restart", async () => {
    const feed = serviceFor("mailbox").createActivityFeed(localStorage);
    const ref = (n) => ({ accountId: "acc", messageId: `<m${n}@x>`, timestamp: 10 });
    const { rerender, unmount } = renderHook(({ list }) => useActivityRecording(list), { initialProps: { list: feed.items } });
    const show = (items) => {
      feed.addActivityItems(items);
      rerender({ list: feed.items });
    };
    show([{ ...ref(1), id: "live-1", action: "allowed" }, { ...ref(2), id: "live-2", action: "error" }]);
    show([{ ...ref(1), id: "cleaner-1", action: "archived" }, { ...ref(2), id: "cleaner-2", action: "archived" }]);
    unmount();
    // Two real actions stay two: the unsubscribe after the archive replaces nothing.
    const again = serviceFor("mailbox").createActivityFeed(localStorage);
    const later = renderHook(({ list }) => useActivityRecording(list), { initialProps: { list: again.items } });
    again.addActivityItems([{ ...ref(1), id: "subs-1", action: "unsubscribed" }]);
    later.rerender({ list: again.items });
    await flush();
    expect(recorded().map((e) => [e.id, e.replaces])).toEqual([
      ["live-1:allowed", undefined],
      ["live-2:error", undefined],
      ["cleaner-1:archived", "live-1:allowed"],
      ["cleaner-2:archived", "live-2:error"],
      ["subs-1:unsubscribed", undefined],
    ]);
  });

  it("an unsubscribe of the Subscriptions run, done or failed, counts in the account its mail came from", async () => {
    const candidate = { email: "news@list.test", sampleFrom: "News <news@list.test>", accountIds: ["g1"] };
    const done = outcomeOf(candidate, { status: "fulfilled", value: { unsubscribeOk: true, trashedCount: 2 } }, 1).item;
    const failed = outcomeOf({ ...candidate, email: "deals@list.test" }, { status: "rejected", reason: "The unsubscribe page did not load" }, 2).item;
    renderHook(({ list }) => useActivityRecording(list), { initialProps: { list: [] } }).rerender({ list: [done, failed] });
    await flush();
    expect(recorded().map((e) => [e.action, e.accountId])).toEqual([
      ["unsubscribed", "g1"],
      ["error", "g1"],
    ]);
  });

  it("records nothing for the entries stored before the page started", async () => {
    const stored = [{ id: "a", action: "archived", accountId: "x", timestamp: 5 }, { id: "b", action: "trashed", category: "blocked", accountId: "x", timestamp: 6 }];
    localStorage.setItem(ACTIVITY_STORAGE_KEY, JSON.stringify(stored));
    const { rerender } = renderHook(({ list }) => useActivityRecording(list), { initialProps: { list: stored } });
    rerender({ list: [...stored] });
    await flush();
    expect(recorded()).toEqual([]);
    // An entry first stored as allowed and then archived is recorded for the change.
    rerender({ list: [{ id: "a", action: "allowed", accountId: "x", timestamp: 5 }] });
    await flush();
    expect(recorded().map((e) => e.id)).toEqual(["a:allowed"]);
  });

  it("a failed recording only reaches the console and is not retried", async () => {
    fake.table.record_analytics_event = () => {
      throw "log unwritable";
    };
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { rerender } = renderHook(({ list }) => useActivityRecording(list), { initialProps: { list: [] } });
    rerender({ list: [{ id: "z", action: "moved", accountId: "x", timestamp: 1 }] });
    rerender({ list: [{ id: "z", action: "moved", accountId: "x", timestamp: 1 }] });
    await flush();
    expect(error).toHaveBeenCalledWith("record_analytics_event failed:", "log unwritable");
    expect(recorded()).toHaveLength(1);
    error.mockRestore();
  });

  it("reports the outcome to product analytics when the user opted in", async () => {
    globalThis.__TOVRAND_LAUNCH__ = { analyticsProjectKey: "phc_test" };
    localStorage.setItem(CONSENT_KEY, "enabled");
    const captured = [];
    const client = new Proxy({}, { get: (_t, name) => (name === "capture" ? (e, p) => captured.push([e, p]) : name === "then" ? undefined : () => {}) });
    setAnalyticsClientLoader(async () => client);
    const { rerender } = renderHook(({ list }) => useActivityRecording(list), { initialProps: { list: [] } });
    rerender({ list: [{ id: "e", action: "error", accountId: "x", timestamp: 1 }] });
    await flush();
    await flush();
    delete globalThis.__TOVRAND_LAUNCH__;
    expect(captured.find(([e]) => e === "message_processed")[1].outcome).toBe("failure");
  });
});
