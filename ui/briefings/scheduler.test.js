import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import {
  briefingDueDecision,
  currentOccurrence,
  mostRecentlyDueSchedule,
  runBriefingScheduler,
  todayOccurrenceKey,
  tryLockBriefingGeneration,
  unlockBriefingGeneration,
} from "./scheduler.js";

const at = (y, mo, d, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();
const schedule = (id, hour, minute, more = {}) => ({
  id,
  label: id,
  hour,
  minute,
  enabled: true,
  trayStatusEnabled: false,
  createdAt: 0,
  ...more,
});

// In-memory checkpoints as the native store keeps them; generate records one per run.
function harness({ schedules, now, generate, checkpoints = {} }) {
  const diagnostics = [];
  const store = { ...checkpoints };
  const generated = [];
  const deps = {
    listSchedules: async () => schedules,
    latestCheckpoint: async (id) => store[id] ?? null,
    latestGlobalCheckpointOccurrenceKey: async () =>
      Object.values(store).reduce((best, c) => (c.occurrenceKey && (!best || c.occurrenceKey > best) ? c.occurrenceKey : best), null),
    generate:
      generate ??
      (async (id, when, key) => {
        generated.push([id, key]);
        store[id] = { occurrenceKey: key, generatedAt: when };
        return { checkpointId: `${id}:${when}`, counts: {} };
      }),
    now: () => deps.clock,
    clock: now,
    inFlight: new Set(),
    attempts: new Map(),
    surface: async () => ({ trayAttempted: false, trayUpdated: false, trayError: null }),
    summarizeBriefing: async () => {},
    recordDiagnostic: (d) => diagnostics.push(d),
  };
  return { deps, diagnostics, store, generated };
}

describe("slots", () => {
  it.each([
    [at(2026, 3, 3, 7, 29, 59), "2026-03-02T07:30", at(2026, 3, 2, 7, 30)],
    [at(2026, 3, 3, 7, 30, 0), "2026-03-03T07:30", at(2026, 3, 3, 7, 30)],
    [at(2026, 1, 1, 0, 5), "2025-12-31T07:30", at(2025, 12, 31, 7, 30)],
  ])("a 07:30 schedule at %i has slot %s", (now, key, time) => {
    expect(currentOccurrence(schedule("s", 7, 30), now)).toEqual({ occurrenceKey: key, time });
  });

  it("names today's slot whether or not it has passed, and picks the most recently due schedule", () => {
    expect(todayOccurrenceKey(schedule("s", 7, 30), at(2026, 3, 3, 7, 0))).toBe("2026-03-03T07:30");
    const list = [schedule("m", 7, 30), schedule("e", 20, 30), schedule("x", 21, 0, { enabled: false })];
    expect(mostRecentlyDueSchedule(list, at(2026, 3, 3, 21, 30))).toBe("e");
    expect(mostRecentlyDueSchedule([schedule("x", 21, 0, { enabled: false })], at(2026, 3, 3, 21, 30))).toBe("x");
    expect(mostRecentlyDueSchedule([], 0)).toBeNull();
  });

  it.each([
    ["paused", schedule("s", 7, 30, { enabled: false }), at(2026, 3, 3, 8), null, "paused"],
    ["created after today's slot", schedule("s", 7, 30, { createdAt: at(2026, 3, 3, 10) }), at(2026, 3, 3, 11), null, "before-creation"],
    ["already answered", schedule("s", 7, 30), at(2026, 3, 3, 8), { occurrenceKey: "2026-03-03T07:30" }, "already-ran"],
  ])("skips a schedule %s", (_, s, now, checkpoint, reason) => {
    expect(briefingDueDecision(s, now, checkpoint)).toEqual({ action: "skip", scheduleId: "s", reason });
  });
});

describe("slots in New York across its 2025 changes", () => {
  const saved = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = "America/New_York";
  });
  afterAll(() => {
    process.env.TZ = saved;
  });

  it("takes 02:30 on 9 March as 03:30 and keeps the schedule's own time in the key", () => {
    const s = schedule("s", 2, 30);
    const occ = currentOccurrence(s, at(2025, 3, 9, 4, 0));
    expect(occ.occurrenceKey).toBe("2025-03-09T02:30");
    expect(new Date(occ.time).getHours()).toBe(3);
    expect(new Date(occ.time).getMinutes()).toBe(30);
    // The day before the spring change is 24 hours; the step back over it is 23.
    expect(currentOccurrence(schedule("t", 8, 0), at(2025, 3, 9, 7, 0)).time).toBe(at(2025, 3, 8, 8, 0));
  });

  it("skips yesterday's slot as stale in the hour before it on the day the clocks go back", () => {
    const s = schedule("s", 9, 0);
    // 2 November 2025 is 25 hours long: at 08:30 yesterday's 09:00 is 24.5 hours old.
    expect(briefingDueDecision(s, at(2025, 11, 2, 8, 30), null)).toEqual({ action: "skip", scheduleId: "s", reason: "stale" });
    expect(briefingDueDecision(s, at(2025, 11, 2, 7, 30), null).action).toBe("run");
  });
});

describe("runBriefingScheduler", () => {
  afterEach(() => vi.useRealTimers());

  it("generates the newest slot first and supersedes the older one, falling back when the newest fails", async () => {
    const schedules = [schedule("morning", 7, 30), schedule("evening", 20, 30)];
    const now = at(2026, 3, 3, 21, 0);
    let h = harness({ schedules, now });
    let result = await runBriefingScheduler(h.deps);
    expect(result.ran).toEqual(["evening"]);
    expect(result.skipped).toEqual([{ scheduleId: "morning", reason: "superseded" }]);

    h = harness({ schedules, now });
    const ok = h.deps.generate;
    h.deps.generate = async (id, when, key) => {
      if (id === "evening") throw new Error("boom");
      return ok(id, when, key);
    };
    result = await runBriefingScheduler(h.deps);
    expect(result.ran).toEqual(["morning"]);
    expect(result.failed).toEqual([{ scheduleId: "evening", error: "boom" }]);
  });

  it("generates two schedules of the same time in id order, and nothing twice", async () => {
    const h = harness({ schedules: [schedule("b", 7, 30), schedule("a", 7, 30)], now: at(2026, 3, 3, 8) });
    expect((await runBriefingScheduler(h.deps)).ran).toEqual(["a", "b"]);
    const again = await runBriefingScheduler(h.deps);
    expect(again.ran).toEqual([]);
    expect(again.skipped.map((s) => s.reason)).toEqual(["already-ran", "already-ran"]);
  });

  it("says each briefing is stored before its surfacing and summary, which may take long", async () => {
    const h = harness({ schedules: [schedule("b", 7, 30), schedule("a", 7, 30)], now: at(2026, 3, 3, 8) });
    const told = [];
    let finishSummary;
    h.deps.summarizeBriefing = () => new Promise((resolve) => (finishSummary = resolve));
    h.deps.onGenerated = (id) => told.push([id, Object.keys(h.store).sort()]);
    const tick = runBriefingScheduler(h.deps);
    await vi.waitFor(() => expect(told).toEqual([["a", ["a"]]]));
    finishSummary();
    await vi.waitFor(() => expect(told).toHaveLength(2));
    finishSummary();
    expect((await tick).ran).toEqual(["a", "b"]);
    expect(told[1]).toEqual(["b", ["a", "b"]]);
  });

  it("tries a failed slot again after 60 s and 120 s, never a fourth time", async () => {
    const h = harness({ schedules: [schedule("s", 7, 30)], now: at(2026, 3, 3, 8) });
    h.deps.generate = async () => {
      throw new Error("no records");
    };
    const tickAt = async (offsetMs) => {
      h.deps.clock = at(2026, 3, 3, 8) + offsetMs;
      return runBriefingScheduler(h.deps);
    };
    expect((await tickAt(0)).failed).toHaveLength(1);
    expect((await tickAt(59_999)).skipped).toEqual([{ scheduleId: "s", reason: "attempt-limited" }]);
    expect((await tickAt(60_000)).failed).toHaveLength(1);
    expect((await tickAt(179_999)).skipped[0].reason).toBe("attempt-limited");
    expect((await tickAt(180_000)).failed).toHaveLength(1);
    expect((await tickAt(3_600_000)).skipped[0].reason).toBe("attempt-limited");
    const details = h.diagnostics.filter((d) => d.title === "Scheduled briefing generation failed").map((d) => d.detail);
    expect(details).toEqual([1, 2, 3].map((n) => `occurrence 2026-03-03T07:30 (attempt ${n}/3): no records`));
  });

  it("counts a time-out as an attempt, holds the lock until the generation settles, then finds the slot already run", async () => {
    vi.useFakeTimers();
    const h = harness({ schedules: [schedule("s", 7, 30)], now: at(2026, 3, 3, 8) });
    const slow = h.deps.generate;
    let finish;
    h.deps.generate = (id, when, key) =>
      new Promise((resolve) => {
        finish = () => resolve(slow(id, when, key));
      });
    const first = runBriefingScheduler(h.deps);
    await vi.advanceTimersByTimeAsync(120_000);
    const result = await first;
    expect(result.failed).toEqual([{ scheduleId: "s", error: "generateBriefing timed out after 120000ms" }]);
    expect(h.diagnostics.at(-1).detail).toBe(
      "occurrence 2026-03-03T07:30 (attempt 1/3): generateBriefing timed out after 120000ms",
    );
    expect(h.deps.inFlight.has("s")).toBe(true);

    h.deps.clock += 60_000;
    expect((await runBriefingScheduler(h.deps)).skipped).toEqual([{ scheduleId: "s", reason: "in-flight" }]);

    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.deps.inFlight.has("s")).toBe(false);
    h.deps.clock += 60_000;
    expect((await runBriefingScheduler(h.deps)).skipped).toEqual([{ scheduleId: "s", reason: "already-ran" }]);
  });

  it("reports each failed read and goes on", async () => {
    let h = harness({ schedules: [], now: 0 });
    h.deps.listSchedules = async () => {
      throw new Error("no file");
    };
    expect(await runBriefingScheduler(h.deps)).toEqual({ ran: [], skipped: [], failed: [] });
    expect(h.diagnostics).toEqual([{ kind: "briefing", status: "error", title: "Couldn't check briefing schedules", detail: "no file" }]);

    const schedules = [schedule("morning", 7, 30), schedule("evening", 20, 30), schedule("off", 9, 0, { enabled: false })];
    h = harness({ schedules, now: at(2026, 3, 3, 21) });
    const read = h.deps.latestCheckpoint;
    h.deps.latestCheckpoint = async (id) => {
      if (id === "off") throw new Error("read for a paused schedule");
      return read(id);
    };
    h.deps.latestGlobalCheckpointOccurrenceKey = async () => {
      throw new Error("locked");
    };
    h.deps.summarizeBriefing = async () => {
      throw new Error("model down");
    };
    const result = await runBriefingScheduler(h.deps);
    expect(result.ran).toEqual(["evening"]);
    expect(result.skipped).toEqual([
      { scheduleId: "off", reason: "paused" },
      { scheduleId: "morning", reason: "superseded" },
    ]);
    expect(h.diagnostics.map((d) => d.title)).toEqual([
      "Couldn't check for a more recently generated briefing",
      "Generated a scheduled briefing",
      "Couldn't generate a summary for this briefing",
    ]);
  });

  it("leaves a schedule to Generate now while the view holds its lock", async () => {
    expect(tryLockBriefingGeneration("view")).toBe(true);
    expect(tryLockBriefingGeneration("view")).toBe(false);
    unlockBriefingGeneration("view");
    expect(tryLockBriefingGeneration("view")).toBe(true);
    unlockBriefingGeneration("view");
  });
});
