import { describe, expect, it, vi } from "vitest";
import { installFakeNative } from "../test/fake-native.js";
import { BriefingScheduleGate, buildBriefing, generateBriefing, surfaceBriefing, withoutAction } from "./generate.js";
import { getBriefingRecordsByIds } from "./native.js";

const rec = (id, ts, more = {}) => ({ id, ts, accountId: "a1", from: `${id}@x`, subject: id, disposition: "allowed", ...more });
const open = (id, ts, more = {}) => rec(id, ts, { needsAction: true, actionStatus: "open", ...more });

describe("buildBriefing", () => {
  const periodStart = 1_000;
  const periodEnd = 2_000;
  const records = [
    open("old", 500, { needsAction: false }), // open and older: outstanding whatever needsAction
    open("edgeStart", 1_000), // at periodStart: not new
    open("edgeEnd", 2_000, { importance: "low" }),
    open("high", 1_500, { importance: "high" }),
    open("plain", 1_200),
    open("plain2", 1_100, { importance: "weird" }),
    rec("openNoAction", 1_300, { actionStatus: "open", importance: "high" }), // fyi, not needsAttention
    rec("done", 1_400, { needsAction: true, actionStatus: "completed" }),
    rec("n1", 1_500, { disposition: "filtered", category: "newsletter" }),
    rec("n2", 1_501, { disposition: "filtered", category: "newsletter" }),
    rec("m1", 1_502, { disposition: "filtered", category: "marketing" }),
    rec("m2", 1_503, { disposition: "blocked", category: "marketing" }),
    rec("s1", 1_504, { disposition: "blocked", category: "spam" }),
    rec("s2", 1_505, { disposition: "filtered", category: "spam" }),
    rec("s3", 1_506, { disposition: "filtered", category: "spam" }),
    rec("u", 1_507, { disposition: "filtered" }),
    open("plain", 1_200, { actionSummary: "later copy" }), // repeated id: the later copy wins
  ];
  const b = buildBriefing({ scheduleId: "s", periodStart, periodEnd, records });

  it("splits open actions at the period start and orders them by importance, then oldest first", () => {
    expect(b.needsAttention.map((i) => i.recordId)).toEqual(["high", "plain2", "plain", "edgeEnd"]);
    expect(b.outstanding.map((i) => i.recordId)).toEqual(["old", "edgeStart"]);
    expect(b.carriedOverActionIds).toEqual(["old", "edgeStart"]);
    expect(b.needsAttention.find((i) => i.recordId === "plain").actionSummary).toBe("later copy");
    // Item members in their fixed order, copied from the record; status and disposition stay out.
    expect(Object.keys(b.needsAttention[0])).toEqual(["recordId", "accountId", "from", "subject", "importance", "ts"]);
  });

  it("lists high-importance allowed mail without an action as worth knowing, and counts what was handled quietly", () => {
    expect(b.fyi.map((i) => i.recordId)).toEqual(["openNoAction"]);
    expect(b.handledQuietly).toEqual({
      filtered: 6,
      blocked: 2,
      byCategory: [
        { category: "spam", count: 3 },
        { category: "marketing", count: 2 },
        { category: "newsletter", count: 2 },
        { category: "unknown", count: 1 },
      ],
    });
    expect(b.counts).toEqual({ newActions: 4, outstandingActions: 2, fyi: 1, filtered: 6, blocked: 2 });
    expect(b.newRecordIds).toContain("done");
    expect(b.newRecordIds).not.toContain("edgeStart");
    expect(b.newRecordIds).toContain("edgeEnd");
  });

  it("takes a closed action out of the lists and its count", () => {
    const after = withoutAction(b, "old");
    expect(after.outstanding.map((i) => i.recordId)).toEqual(["edgeStart"]);
    expect(after.counts).toEqual({ ...b.counts, outstandingActions: 1 });
    expect(after.carriedOverActionIds).toEqual(["edgeStart"]);
    expect(after.newRecordIds).toBe(b.newRecordIds);
  });
});

describe("generateBriefing", () => {
  it("covers the last day on a first run, lists a record found twice once, and records the checkpoint", async () => {
    const now = 100 * 86_400_000;
    const fake = installFakeNative({
      latest_briefing_checkpoint: () => null,
      query_briefing_records: () => [open("r1", now - 10, { actionSummary: "query copy" })],
      list_open_briefing_actions: () => [open("r1", now - 10), open("r0", now - 2 * 86_400_000)],
      record_briefing_checkpoint: () => null,
    });
    const b = await generateBriefing("s1", now, "2026-03-03T07:30");
    const query = fake.calls.find((c) => c.cmd === "query_briefing_records").args;
    expect(query).toEqual({ start: now - 86_400_000, end: now });
    expect(fake.calls.find((c) => c.cmd === "list_open_briefing_actions").args).toEqual({});
    expect(b.needsAttention.map((i) => [i.recordId, i.actionSummary])).toEqual([["r1", "query copy"]]);
    expect(b.outstanding.map((i) => i.recordId)).toEqual(["r0"]);
    const { checkpoint } = fake.calls.find((c) => c.cmd === "record_briefing_checkpoint").args;
    expect(checkpoint).toEqual({
      id: `s1:${now}:${now}`,
      scheduleId: "s1",
      generatedAt: now,
      periodStart: now - 86_400_000,
      periodEnd: now,
      counts: b.counts,
      newRecordIds: ["r1"],
      carriedOverActionIds: ["r0"],
      schemaVersion: 1,
      occurrenceKey: "2026-03-03T07:30",
    });
    expect(b.checkpointId).toBe(checkpoint.id);
  });

  it("runs from the previous checkpoint's end, and fails when the checkpoint cannot be written", async () => {
    const fake = installFakeNative({
      latest_briefing_checkpoint: () => ({ periodEnd: 5 }),
      query_briefing_records: () => [],
      list_open_briefing_actions: () => [],
      record_briefing_checkpoint: () => {
        throw "disk full";
      },
    });
    await expect(generateBriefing("s1", 1_000)).rejects.toBe("disk full");
    expect(fake.calls.find((c) => c.cmd === "query_briefing_records").args).toEqual({ start: 5, end: 1_000 });
  });

  it("asks nothing for an empty id list", async () => {
    const fake = installFakeNative({});
    expect(await getBriefingRecordsByIds([])).toEqual([]);
    expect(fake.calls).toHaveLength(0);
  });
});

describe("surfaceBriefing", () => {
  const briefing = (n) => ({ counts: { newActions: n, outstandingActions: 0 } });
  it.each([
    [0, "All caught up"],
    [1, "1 item needs attention"],
    [5, "5 need attention"],
  ])("with %i open puts %j into the tray", async (n, detail) => {
    const fake = installFakeNative({ set_tray_briefing_status: () => null });
    expect(await surfaceBriefing({ id: "s1", trayStatusEnabled: true }, briefing(n))).toEqual({
      trayAttempted: true,
      trayUpdated: true,
      trayError: null,
    });
    expect(fake.calls[0].args).toEqual({ scheduleId: "s1", detail });
  });

  it("reports a failed tray update, and only rebuilds the tray for a schedule without tray status", async () => {
    let fake = installFakeNative({ set_tray_briefing_status: () => { throw new Error("no tray"); } });
    expect(await surfaceBriefing({ id: "s1", trayStatusEnabled: true }, briefing(1))).toEqual({
      trayAttempted: true,
      trayUpdated: false,
      trayError: "no tray",
    });
    fake = installFakeNative({ refresh_briefing_tray: () => null });
    expect(await surfaceBriefing({ id: "s1", trayStatusEnabled: false }, briefing(1))).toEqual({
      trayAttempted: false,
      trayUpdated: false,
      trayError: null,
    });
    expect(fake.names()).toEqual(["refresh_briefing_tray"]);
  });
});

describe("BriefingScheduleGate", () => {
  it("answers closed until its first refresh, then the last result, polling after a minute", async () => {
    let now = 100_000;
    const fetch = vi.fn(async () => [{ enabled: false }, { enabled: true }]);
    const gate = new BriefingScheduleGate(fetch, () => now);
    expect(gate.isOpen()).toBe(false);
    await gate.refreshing;
    expect(gate.isOpen()).toBe(true);
    now += 59_999;
    gate.isOpen();
    expect(fetch).toHaveBeenCalledTimes(1);
    now += 1;
    fetch.mockRejectedValueOnce(new Error("down"));
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(gate.isOpen()).toBe(true); // answers from before the refresh it starts
    await gate.refreshing;
    expect(gate.isOpen()).toBe(false); // fails closed
    spy.mockRestore();
  });

  it("folds a refresh asked during a pass into one more pass", async () => {
    const releases = [];
    let passes = 0;
    const gate = new BriefingScheduleGate(() => {
      passes += 1;
      return new Promise((resolve) => releases.push(resolve));
    });
    const first = gate.refresh();
    const second = gate.refresh();
    const third = gate.refresh();
    expect(second).toBe(first);
    expect(third).toBe(first);
    releases[0]([]);
    await vi.waitFor(() => expect(releases).toHaveLength(2));
    releases[1]([{ enabled: true }]);
    await first;
    expect(passes).toBe(2);
    expect(gate.cached).toBe(true);
    expect(gate.refreshing).toBeNull();
  });
});
