import { beforeEach, describe, expect, it } from "vitest";
import { installFakeNative } from "../test/fake-native.js";
import { dispatchMailAction } from "./dispatch.js";
import { ICLOUD_MAIL_WINDOW, applyButtonLabel, followUpOf, planCounts, plannedActionText, runApply, summaryErrorText, withEditedActions } from "./cleaner-plan.js";
import { writeLastScan, readLastScan } from "./last-scan-store.js";
import { LAST_SCAN_KEY } from "./scan-records.js";

const rec = (i, over = {}) => ({
  accountId: "g",
  seq: i,
  uid: i,
  messageId: `m${i}`,
  isRead: false,
  from: "News <news@list.example>",
  to: "me@home.example",
  subject: `Issue ${i}`,
  body: "x",
  category: "newsletter",
  confidence: 90,
  ruleAction: "archive",
  folder: null,
  ruleLabel: "Newsletters",
  matchedRuleId: "newsletter",
  markAsRead: false,
  shouldUnsubscribe: false,
  unsubscribeLinks: ["https://list.example/u"],
  listId: "<weekly.list.example>",
  classificationStatus: "actionable",
  ...over,
});

async function pool(items, limit, fn) {
  let next = 0;
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, async () => {
    while (next < items.length) await fn(items[next], next++);
  }));
}

function deps(over = {}) {
  const recorded = [];
  const unsubCalls = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const d = {
    settings: { unsubscribeFailureAction: "leave", postUnsubscribeAction: "archive" },
    isCurrent: () => true,
    providerOf: (id) => (id === "i" ? "icloud" : "gmail"),
    runPool: pool,
    dispatch: async (req) => {
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      await new Promise((r) => setTimeout(r, 1));
      inFlight -= 1;
      return dispatchMailAction(req);
    },
    autoUnsubscribe: async (args) => {
      unsubCalls.push(args);
      return { success: true, finalAction: "unsubscribed", selectedUrl: "https://list.example/u", reason: null };
    },
    record: (item) => recorded.push(item),
    ...over,
  };
  return { d, recorded, unsubCalls, maxInFlight: () => maxInFlight };
}

let native;
beforeEach(() => {
  native = installFakeNative({ apply_mail_action: () => null });
});
const mailCalls = () => native.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => c.args);

describe("plan counts and texts", () => {
  // The figure before "emails" is the e-mails a mail action reaches, as the done screen
  // counts them; unsubscribes count lists.
  const ten = Array.from({ length: 10 }, (_, i) => rec(i));
  const unsub = ten.map((r) => ({ ...r, shouldUnsubscribe: true }));
  it.each([
    ["ten archived messages of one list", ten, new Set(), {}, "Clean 10 emails"],
    ["a list unsubscribed once, its other nine archived after it, and one more", [...unsub, rec(20, { listId: null })], new Set(), {}, "Clean 10 emails + 1 unsub"],
    ["an unsubscribe with nothing after it", unsub.map((r) => ({ ...r, ruleAction: null })), new Set(), { postUnsubscribeAction: null }, "Clean 1 unsub"],
    ["every message kept", ten, new Set(ten.map((r) => `g:${r.messageId}`)), {}, "Keep All"],
    ["a record with nothing to do", [rec(1, { ruleAction: null, markAsRead: false })], new Set(), {}, "Keep All"],
    ["an already read message only to be marked read", [rec(1, { ruleAction: null, markAsRead: true, isRead: true }), rec(2, { listId: null })], new Set(), {}, "Clean 1 email"],
  ])("%s", (_name, records, kept, settings, label) => {
    expect(applyButtonLabel(planCounts(records, kept, settings))).toBe(label);
  });

  it.each([
    [{ ruleAction: "move_to_folder", folder: "Promo" }, {}, 'Move to "Promo" · mark read'],
    [{ ruleAction: null }, {}, "Mark as read"],
    [{ shouldUnsubscribe: true, ruleAction: "trash" }, { postUnsubscribeAction: "move_to_folder", postUnsubscribeFolder: "Old" }, 'Move to "Old" · mark read'],
    [{ shouldUnsubscribe: true, ruleAction: "trash" }, {}, "Trash · mark read"],
  ])("planned action of %o", (over, settings, text) => {
    expect(plannedActionText(rec(1, { markAsRead: true, ...over }), settings)).toBe(text);
  });
});

describe("actions chosen for one message", () => {
  it("replace the plan, win over the post-unsubscribe setting, and can bring back an unsubscribe dropped earlier", () => {
    const planned = { seq: 1, ruleAction: "archive", shouldUnsubscribe: true, isRead: false, classificationStatus: "actionable" };
    const settings = { postUnsubscribeAction: "trash" };
    expect(followUpOf(planned, settings)).toEqual({ action: "trash", folder: null });
    const dropped = withEditedActions(planned, { ruleAction: null, markAsRead: true, unsubscribe: false });
    expect(dropped).toMatchObject({ ruleAction: null, shouldUnsubscribe: false, classificationStatus: "actionable" });
    expect(plannedActionText(dropped, settings)).toBe("Mark as read");
    const back = withEditedActions(dropped, { ruleAction: "label", folder: " Lists ", unsubscribe: true });
    expect(back).toMatchObject({ shouldUnsubscribe: true, folder: "Lists", markAsRead: false });
    expect(followUpOf(back, settings)).toEqual({ action: "label", folder: "Lists" });
    // nothing left to do for a message already read: it leaves the plan
    expect(withEditedActions({ ...planned, isRead: true }, { ruleAction: null, markAsRead: true }).classificationStatus).toBe("allowed");
  });
});

describe("applying", () => {
  it("shows deleting or applying rules while each call runs, and reports every record whose change went through", async () => {
    const active = [];
    const seen = [];
    const applied = [];
    const { d } = deps({
      beginSidebarActivity: (kind) => {
        active.push(kind);
        return () => active.splice(active.indexOf(kind), 1);
      },
      dispatch: async (req) => {
        seen.push([req.action, [...active]]);
        if (req.messageId === "m3") throw "Could not locate message in mailbox";
      },
      onApplied: (r) => applied.push(r.messageId),
      // one call at a time, so each sees only its own activity
      runPool: (items, _limit, fn) => pool(items, 1, fn),
    });
    const work = [rec(1, { accountId: "i", ruleAction: "trash", listId: null }), rec(2, { accountId: "i", listId: null }), rec(3, { accountId: "i", listId: null })];
    const result = await runApply(work, d);
    expect(seen).toEqual([["trash", ["deleting"]], ["archive", ["applying_rules"]], ["archive", ["applying_rules"]]]);
    expect(active).toEqual([]);
    expect(applied).toEqual(["m1", "m2"]);
    expect(result.outcome).toEqual({ filtered: 2, unsubscribed: 0, trashedInstead: 0, skipped: 0, busy: 0 });
  });

  it("archives all ten of a list and records each", async () => {
    const { d, recorded } = deps();
    const result = await runApply(Array.from({ length: 10 }, (_, i) => rec(i)), d);
    expect(mailCalls()).toHaveLength(10);
    expect(recorded.every((i) => i.action === "archived")).toBe(true);
    expect(result.applied).toEqual({ mail: 10, unsub: 0 });
    expect(summaryErrorText(result)).toBeNull();
  });

  it("unsubscribes a list once, hands it its follow-up, and files the nine others", async () => {
    const { d, recorded, unsubCalls } = deps();
    const ten = Array.from({ length: 10 }, (_, i) => rec(i, { shouldUnsubscribe: true, markAsRead: true }));
    const result = await runApply(ten, d);
    expect(unsubCalls).toHaveLength(1);
    expect(unsubCalls[0]).toMatchObject({ messageId: "m0", postAction: "archive", onFailure: "leave" });
    expect(mailCalls().map((a) => [a.messageId, a.action, a.markAsRead])).toEqual(Array.from({ length: 9 }, (_, i) => [`m${i + 1}`, "archive", true]));
    expect(recorded.map((i) => i.action)).toEqual(["unsubscribed", ...Array(9).fill("archived")]);
    expect(result).toMatchObject({ totals: { mail: 9, unsub: 1 }, applied: { mail: 9, unsub: 1 } });
  });

  it("keeps four Gmail actions in flight and hands iCloud actions over in a wide window", async () => {
    const gmail = deps();
    await runApply(Array.from({ length: 9 }, (_, i) => rec(i, { listId: null })), gmail.d);
    expect(gmail.maxInFlight()).toBe(4);
    const icloud = deps();
    await runApply(Array.from({ length: 100 }, (_, i) => rec(i, { listId: null, accountId: "i" })), icloud.d);
    expect(icloud.maxInFlight()).toBe(ICLOUD_MAIL_WINDOW);
    expect(mailCalls().filter((a) => a.accountId === "i")).toHaveLength(100);
    const mixed = deps();
    await runApply([...Array.from({ length: 8 }, (_, i) => rec(i, { listId: null })), ...Array.from({ length: 8 }, (_, i) => rec(20 + i, { listId: null, accountId: "i" }))], mixed.d);
    expect(mixed.maxInFlight()).toBe(12);
  });

  it("a message only to be marked read goes as a label without a name and reads labeled", async () => {
    const { d, recorded } = deps();
    await runApply([rec(1, { ruleAction: null, markAsRead: true })], d);
    expect(mailCalls()[0]).toMatchObject({ action: "label", labelName: undefined, markAsRead: true });
    expect(recorded[0].action).toBe("labeled");
  });

  it.each([
    ["leave, call refused", { autoUnsubscribe: async () => Promise.reject("proxy down") }, "leave", null, ["allowed"], 0, "Issue 1: proxy down"],
    ["trash, trash works", { autoUnsubscribe: async () => ({ success: false }) }, "trash", null, ["trashed"], 1, null],
    ["trash, trash fails", { autoUnsubscribe: async () => ({ success: false }) }, "trash", "Folder gone", ["error"], 0, "Issue 1: Unable to unsubscribe | fallback trash: Folder gone"],
    ["native left it", { autoUnsubscribe: async () => ({ success: true, finalAction: "left", reason: "No link worked" }) }, "leave", null, ["allowed"], 0, "Issue 1: No link worked"],
    ["follow-up failed", { autoUnsubscribe: async () => ({ success: true, finalAction: "unsubscribed", postActionError: "Archive refused" }) }, "leave", null, ["unsubscribed", "allowed"], 0, "Issue 1: Archive refused"],
  ])("failure path: %s", async (_name, over, onFailure, trashError, actions, appliedUnsub, failure) => {
    if (trashError) native.table.apply_mail_action = () => Promise.reject(trashError);
    const { d, recorded } = deps({ ...over, settings: { unsubscribeFailureAction: onFailure } });
    const result = await runApply([rec(1, { shouldUnsubscribe: true, listId: null })], d);
    expect(recorded.map((i) => i.action)).toEqual(actions);
    expect(result.applied.unsub).toBe(appliedUnsub);
    expect(result.failures[0] ?? null).toBe(failure);
    if (failure) expect(summaryErrorText(result)).toBe(`Applied 0/0 mail actions and ${appliedUnsub}/1 unsubscribe actions. Some messages were not changed: ${failure}`);
  });

  it("an account its provider kept refusing is sent no fallback trash or follow-up either: those are named not done", async () => {
    native.table.apply_mail_action = () => Promise.reject({ message: "Modify failed: 429", throttled: true });
    const { d, recorded } = deps({ autoUnsubscribe: async () => ({ success: false }), settings: { unsubscribeFailureAction: "trash" } });
    const refused = [];
    d.onAccountRefusing = (id) => refused.push(id);
    const result = await runApply([rec(1, { listId: null }), rec(2, { shouldUnsubscribe: true, listId: null })], d);
    // Only the first message's action went out; the unsubscribe's fallback trash did not.
    expect(mailCalls().map((a) => a.messageId)).toEqual(["m1"]);
    expect(refused).toEqual(["g"]);
    expect(result.notDone.map((r) => r.messageId)).toEqual(["m1", "m2"]);
    expect(result.failures).toEqual([]);
    expect(recorded.map((i) => i.action)).toEqual(["error"]);
  });

  it("list siblings follow a failed unsubscribe down the same path", async () => {
    const { d, recorded } = deps({ autoUnsubscribe: async () => ({ success: false }), settings: { unsubscribeFailureAction: "trash" } });
    const result = await runApply([rec(1, { shouldUnsubscribe: true }), rec(2, { shouldUnsubscribe: true })], d);
    expect(mailCalls().map((a) => [a.messageId, a.action])).toEqual([["m1", "trash"], ["m2", "trash"]]);
    expect(recorded.map((i) => i.action)).toEqual(["trashed", "trashed"]);
    expect(result.applied).toEqual({ mail: 1, unsub: 1 });
  });

  it("stops sending an account's messages once its provider kept refusing it, without slowing another account", async () => {
    // g answers nothing until the test lets it, then every action as a throttling end; h
    // answers at once. Every dispatch is logged in the order it went out; the test waits on
    // what the run reports, never on a clock.
    const sent = [];
    const held = [];
    native.table.apply_mail_action = (args) => {
      sent.push(args.messageId);
      if (args.accountId === "h") return null;
      return new Promise((_resolve, reject) => held.push(() => reject({ message: "Modify failed: 429", throttled: true })));
    };
    const waiters = [];
    const check = () => waiters.splice(0).forEach((w) => (w.test() ? w.resolve() : waiters.push(w)));
    const until = (test) => new Promise((resolve) => (waiters.push({ test, resolve }), check()));
    let progress = null;
    const work = [
      ...Array.from({ length: 10 }, (_, i) => rec(i, { listId: null })),
      ...Array.from({ length: 10 }, (_, i) => rec(100 + i, { accountId: "h", listId: null })),
    ];
    const { d, recorded } = deps({
      providerOf: (id) => (id === "h" ? "outlook" : "gmail"),
      dispatch: dispatchMailAction,
      record: (item) => (recorded.push(item), check()),
      onProgress: (p) => ((progress = p), check()),
    });
    const ofG = () => sent.filter((id) => Number(id.slice(1)) < 100);
    const run = runApply(work, d);
    // All of h is done while g's first window is still held by its provider.
    await until(() => recorded.filter((i) => i.accountId === "h" && i.action === "archived").length === 10);
    expect(held).toHaveLength(4);
    expect(ofG()).toEqual(["m0", "m1", "m2", "m3"]);
    // The first throttling end: the six g messages not yet sent are passed over.
    held.shift()();
    await until(() => progress?.mail.done === 17);
    held.splice(0).forEach((refuse) => refuse());
    const result = await run;
    expect(ofG()).toEqual(["m0", "m1", "m2", "m3"]);
    expect(result.applied.mail).toBe(10);
    expect(result.notDone.map((r) => r.messageId).sort()).toEqual(Array.from({ length: 10 }, (_, i) => `m${i}`));
    expect(result.failures).toEqual([]);
    expect(recorded.filter((i) => i.action === "error").map((i) => i.error)).toEqual(Array(4).fill("Gmail kept asking us to slow down"));
    expect(summaryErrorText(result)).toMatch(
      /^Applied 10\/20 mail actions and 0\/0 unsubscribe actions\. 10 emails were not changed because Gmail kept asking us to slow down \(Issue \d, Issue \d, Issue \d, …\); they stay in the last scan to try again later\.$/,
    );
  });

  it("a cancelled run stops and reports nothing", async () => {
    let current = true;
    const { d } = deps({ isCurrent: () => current });
    const run = runApply(Array.from({ length: 8 }, (_, i) => rec(i, { listId: null })), d);
    current = false;
    expect(await run).toBeNull();
    expect(mailCalls().length).toBeLessThan(8);
  });
});

describe("the stored last scan", () => {
  const snap = { actions: [], scannedMessages: [{ subject: "big", body: "y".repeat(20_000) }], days: 90, scannedAt: "t" };
  // A store with a quota, as the web view's is.
  const quotaStore = (limit) => {
    const map = new Map();
    return {
      getItem: (k) => map.get(k) ?? null,
      setItem: (k, v) => {
        if (v.length > limit) throw new DOMException("full", "QuotaExceededError");
        map.set(k, v);
      },
      removeItem: (k) => map.delete(k),
      map,
    };
  };
  // Text that gzip cannot shrink much, so the stored size follows the body length.
  const noise = (n) => {
    let x = 12345;
    return Array.from({ length: n }, () => {
      x = (x * 1103515245 + 12345) % 2147483648;
      return String.fromCharCode(33 + (x % 90));
    }).join("");
  };

  it.each([
    [1_000_000, 20_000],
    [12_000, 8_000],
    [500, 0],
  ])("under a quota of %i characters keeps bodies of %i", async (limit, bodyLength) => {
    const store = quotaStore(limit);
    const big = { ...snap, scannedMessages: [{ subject: "big", body: noise(20_000) }] };
    expect(await writeLastScan(big, store)).toBe(true);
    expect((await readLastScan(store)).scannedMessages[0].body.length).toBe(bodyLength);
  });

  it("removes an older scan when even the smallest form is refused", async () => {
    const store = quotaStore(50);
    store.map.set(LAST_SCAN_KEY, JSON.stringify({ encoding: "raw", payload: JSON.stringify(snap) }));
    expect(await writeLastScan(snap, store)).toBe(false);
    expect(store.map.has(LAST_SCAN_KEY)).toBe(false);
  });
});
