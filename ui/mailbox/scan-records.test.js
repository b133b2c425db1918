import { describe, expect, it } from "vitest";
import {
  buildSavedScan,
  buildScanRecord,
  buildSubscriptionCandidates,
  buildSubscriptionSnapshot,
  countListGroups,
  decodeStoredScan,
  encodeStoredScan,
  evenlySpacedIndices,
  messageKey,
  sampleBySender,
  toClassificationStatus,
} from "./scan-records.js";

const builtIn = { id: "newsletter", label: "Newsletters", category: "newsletter", threshold: 70, action: "archive" };
const custom = { id: "custom_1", title: "Shop mail", description: "shops", action: "label", threshold: 70 };
const msg = (over = {}) => ({
  accountId: "a",
  seq: 1,
  uid: 7,
  messageId: "m1",
  isRead: false,
  from: "News <news@shop.example>",
  to: "me@home.example",
  subject: "Deals",
  body: "hi",
  unsubscribeLinks: ["https://shop.example/u"],
  listId: null,
  ...over,
});
const decision = ({ rule = builtIn, confidence = 90, route = "evaluated", status = "ok", markAsRead = false, ruleAction } = {}) => ({
  route,
  classification: { category: "newsletter", confidence, status, reasoning: "r", customRuleConfidence: rule === custom ? confidence : undefined },
  resolution: rule ? { activeRule: rule, matchedRuleId: rule.id, ruleAction: ruleAction ?? rule.action, folder: undefined, markAsRead } : null,
  trace: { steps: [] },
});
const record = (d, over = {}, message = msg()) =>
  buildScanRecord({
    message,
    decision: d,
    classificationStatus: "actionable",
    accountEmails: new Set(["me@home.example"]),
    unsubscribeProtection: [],
    unsubscribedSenders: new Set(),
    markAsReadNoMatterWhat: false,
    accountAutoUnsubscribeEnabled: true,
    ...over,
  });

describe("message keys and sampling", () => {
  it("keys by message id, else seq and uid with none for a missing uid", () => {
    expect(messageKey({ accountId: "a", messageId: "<x@y>", seq: 3 })).toBe("a:<x@y>");
    expect(messageKey({ accountId: "a", seq: 0 })).toBe("a:0:none");
    expect(messageKey({ accountId: "a", seq: 2, uid: 9 })).toBe("a:2:9");
  });

  it.each([
    [10, 3, [0, 5, 9]],
    [3, 1000, [0, 1, 2]],
    [5, 1, [0]],
    [0, 3, []],
    [4, 0, []],
  ])("n=%i k=%i spaces indices evenly", (n, k, want) => {
    expect(evenlySpacedIndices(n, k)).toEqual(want);
  });

  it("covers the largest senders first and reports the coverage", () => {
    const one = Array.from({ length: 300 }, (_, i) => ({ from: `s${String(i).padStart(3, "0")}@x.example`, i }));
    const heavy = [1, 2, 3].map((i) => ({ from: "Big <big@x.example>", i: 1000 + i }));
    const r = sampleBySender([...one, ...heavy], (m) => m.from, {});
    expect(r.sampledCount).toBe(250);
    expect(r.totalSenders).toBe(301);
    expect(r.coveredSenders).toBe(250);
    // the heavy sender comes first in each round, its three messages in fetch order
    expect(r.sampled[0].i).toBe(1001);
    expect(r.sampled.filter((m) => m.i > 1000).map((m) => m.i)).toEqual([1001]);
    const single = sampleBySender(one, (m) => m.from, {});
    expect([single.sampledCount, single.coveredSenders, single.totalSenders]).toEqual([250, 250, 300]);
    expect(single.sampled.at(-1).from).toBe("s249@x.example");
  });

  it("takes a sender's messages one per round until the cap", () => {
    const m = (from, i) => ({ from, i });
    const r = sampleBySender([m("a@x.io", 1), m("a@x.io", 2), m("a@x.io", 3), m("b@x.io", 4)], (x) => x.from, { cap: 4 });
    expect(r.sampled.map((x) => x.i)).toEqual([1, 4, 2, 3]);
  });
});

describe("scan records", () => {
  it("maps classification statuses, budget_exceeded counting as failed", () => {
    expect(["ok", "timed_out", "failed", "parse_failed", "budget_exceeded", undefined].map((s) => toClassificationStatus(s ? { status: s } : null))).toEqual([
      "allowed", "timed_out", "failed", "parse_failed", "failed", "allowed",
    ]);
  });

  it("trashes mail from an unsubscribed sender unless a custom rule matched", () => {
    const unsubscribed = { unsubscribedSenders: new Set(["news@shop.example"]) };
    expect(record(decision(), unsubscribed).scannedMessage.ruleAction).toBe("trash");
    expect(record(decision({ rule: null }), unsubscribed).cleanAction.ruleAction).toBe("trash");
    expect(record(decision({ rule: custom }), unsubscribed).scannedMessage.ruleAction).toBe("label");
  });

  it("a protected sender is neither unsubscribed nor marked read", () => {
    const r = record(decision({ markAsRead: true }), { unsubscribeProtection: [{ key: "shop.example" }] }).scannedMessage;
    expect([r.shouldUnsubscribe, r.markAsRead, r.ruleAction]).toEqual([false, false, "archive"]);
  });

  it("unsubscribes only at or above the rule's threshold", () => {
    expect(record(decision({ confidence: 69 })).scannedMessage.shouldUnsubscribe).toBe(false);
    expect(record(decision({ confidence: 70 })).scannedMessage.shouldUnsubscribe).toBe(true);
    expect(record(decision(), { accountAutoUnsubscribeEnabled: false }).scannedMessage.shouldUnsubscribe).toBe(false);
    expect(record(decision({ route: "allowlisted" })).scannedMessage.shouldUnsubscribe).toBe(false);
  });

  it("a message without action, unread flag or unsubscribe keeps the status passed in", () => {
    const out = record(decision({ rule: null, status: "budget_exceeded" }), { classificationStatus: "failed" }, msg({ unsubscribeLinks: [] }));
    expect(out.cleanAction).toBeNull();
    expect(out.scannedMessage).toMatchObject({ classificationStatus: "failed", category: "unknown", confidence: 0, reasoning: null });
    const blocked = record({ route: "blocked", classification: null, resolution: null }).scannedMessage;
    expect([blocked.ruleAction, blocked.ruleLabel, blocked.classificationStatus]).toEqual(["trash", "Blocked Sender", "actionable"]);
  });
});

describe("a record expected to act that has nothing to do", () => {
  // A kept list with links: the caller passes "actionable", but the protection took its
  // unsubscribe and mark-read away and no rule acts on it.
  const kept = msg({ listId: "<events.library.example>" });
  it.each([
    ["a classified message goes with the non-matching ones", decision({ rule: null }), "allowed"],
    ["a message whose classification timed out stays a classification error", decision({ rule: null, status: "timed_out" }), "timed_out"],
  ])("%s", (_name, d, status) => {
    const out = record(d, { unsubscribeProtection: [{ key: "<events.library.example>" }] }, kept);
    expect(out.cleanAction).toBeNull();
    expect(out.scannedMessage.classificationStatus).toBe(status);
  });

  it("carries the inbound flags, so a re-check decides as the scan did", () => {
    const r = record(decision(), {}, msg({ autoSubmitted: true, bulk: false, inboundAuthenticated: true })).scannedMessage;
    expect([r.autoSubmitted, r.bulk, r.inboundAuthenticated]).toEqual([true, false, true]);
    expect(record(decision()).scannedMessage).not.toHaveProperty("inboundAuthenticated");
  });
});

describe("saved scans", () => {
  const records = [record(decision()).scannedMessage, record(decision({ rule: null }), { classificationStatus: "allowed" }, msg({ unsubscribeLinks: [], isRead: true })).scannedMessage];

  it("stores nothing for an empty scan and keeps the actionable records as actions", () => {
    expect(buildSavedScan([], 7, "t")).toBeNull();
    const s = buildSavedScan(records, 7, "2026-01-01T00:00:00.000Z");
    expect(s.actions).toHaveLength(1);
    expect(s.actions[0]).not.toHaveProperty("scanRoute");
  });

  it("reads back gzip, raw and bare snapshots alike; junk reads as none", async () => {
    const snap = buildSavedScan(records, 30, "2026-01-01T00:00:00.000Z");
    const gz = await encodeStoredScan(snap);
    expect(JSON.parse(gz).encoding).toBe("gzip");
    const raw = JSON.stringify({ encoding: "raw", payload: JSON.stringify(snap) });
    for (const text of [gz, raw, JSON.stringify(snap)]) expect(await decodeStoredScan(text)).toEqual(snap);
    for (const junk of [null, "", "{", JSON.stringify({ encoding: "gzip", payload: "!!" }), "[1]"]) expect(await decodeStoredScan(junk)).toBeNull();
  });
});

describe("subscription candidates and List-Id groups", () => {
  it("groups by List-Id, a foreign group address, else the sender", () => {
    const own = new Set(["me@home.example"]);
    const c = buildSubscriptionCandidates(
      [
        msg({ listId: " <News.Shop> ", unsubscribeLinks: ["u1"] }),
        msg({ listId: "<news.shop>", unsubscribeLinks: ["u1", "u2"] }),
        msg({ from: "team@group.example", to: "all@group.example, me@home.example", unsubscribeLinks: [], subscriptionScore: 60 }),
        msg({ from: "solo@x.example", unsubscribeLinks: [], subscriptionScore: 10 }),
        msg({ from: "not an address", unsubscribeLinks: ["u"] }),
      ],
      own,
    );
    expect(c.map((x) => [x.email, x.deliveryKind, x.count])).toEqual([
      ["<news.shop>", "list", 2],
      ["all@group.example", "group", 1],
    ]);
    expect(c[0].unsubscribeLinks).toEqual(["u1", "u2"]);
    expect(c[0].sampleFrom).toBe("News <news@shop.example>");
  });

  it("leaves out unsubscribed and protected senders from the snapshot", () => {
    const r = [record(decision()).scannedMessage];
    const base = { scanDays: 7, scannedAt: "t", accountEmails: new Set(["me@home.example"]), unsubscribeProtection: [], unsubscribedSenders: new Set() };
    expect(buildSubscriptionSnapshot(r, base).assignments).toEqual([["news@shop.example", "unsubscribe"]]);
    expect(buildSubscriptionSnapshot(r, { ...base, unsubscribeProtection: [{ key: "shop.example" }] })).toBeNull();
    expect(buildSubscriptionSnapshot(r, { ...base, unsubscribedSenders: new Set(["news@shop.example"]) })).toBeNull();
  });

  it("counts one group per List-Id", () => {
    const ten = Array.from({ length: 10 }, (_, i) => msg({ seq: i, listId: "list.a" }));
    expect(countListGroups([...ten, msg({ listId: null }), msg({ listId: "" })])).toBe(3);
  });
});
