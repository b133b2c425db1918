import { afterAll, describe, expect, it } from "vitest";
import {
  accountMaps,
  analyticsActionFor,
  byAccountRows,
  formatAverageSaved,
  formatSavedTime,
  legendActions,
  queryArgs,
  rangeBounds,
  seriesMax,
  ANALYTICS_ACTIONS,
} from "./model.js";

const savedTz = process.env.TZ;
afterAll(() => {
  process.env.TZ = savedTz;
});

describe("formatSavedTime", () => {
  it.each([
    [45, "45s"],
    [90, "1m"],
    [3600, "1h"],
    [3660, "1h 1m"],
    [86400, "1d"],
    [90000, "1d 1h"],
    [0.5, "0s"],
    [0, "0m"],
    [-5, "0m"],
    [NaN, "0m"],
    [Infinity, "0m"],
    ["90", "0m"],
  ])("%s gives %s", (s, text) => expect(formatSavedTime(s)).toBe(text));

  it("averages with one decimal", () => {
    expect(formatAverageSaved(16, 2)).toBe("8.0s");
    expect(formatAverageSaved(16, 0)).toBe("0.0s");
  });
});

describe("ranges on the local calendar", () => {
  it("90 days across the fall-back change are an hour longer (New York)", () => {
    process.env.TZ = "America/New_York";
    const now = Date.parse("2026-11-20T15:00:00Z");
    const r = rangeBounds("90d", "", "", now);
    expect(r.end - r.start).toBe(7_779_599_999);
    expect(new Date(r.start).getHours()).toBe(0);
    // Seven local days end at local midnight, not at a UTC one.
    const w = rangeBounds("7d", "", "", now);
    expect(new Date(w.start).toISOString()).toBe("2026-11-14T05:00:00.000Z");
    expect(new Date(w.end).toISOString()).toBe("2026-11-21T04:59:59.999Z");
  });

  it("today starts at local midnight on a half hour (Kolkata)", () => {
    process.env.TZ = "Asia/Kolkata";
    const now = Date.parse("2026-06-10T12:00:00Z");
    const r = rangeBounds("today", "", "", now);
    expect(new Date(r.start).toISOString()).toBe("2026-06-09T18:30:00.000Z");
    expect(r.end - r.start).toBe(86_399_999);
  });

  it("custom dates, empty dates and From after To", () => {
    process.env.TZ = "UTC";
    const now = Date.parse("2026-03-15T10:00:00Z");
    expect(rangeBounds("custom", "2026-03-01", "2026-03-02", now)).toEqual({
      start: Date.parse("2026-03-01T00:00:00Z"),
      end: Date.parse("2026-03-02T23:59:59.999Z"),
    });
    expect(rangeBounds("custom", "", "", now)).toEqual(rangeBounds("today", "", "", now));
    const backwards = rangeBounds("custom", "2026-03-10", "2026-03-01", now);
    expect(backwards.end).toBeLessThan(backwards.start);
    expect(rangeBounds("all_time", "", "", now).start).toBe(0);
    expect(rangeBounds("this_month", "", "", now).start).toBe(Date.parse("2026-03-01T00:00:00Z"));
  });
});

describe("filters and derived numbers", () => {
  const accounts = [{ id: "new-id", email: "me@example.com" }, { id: "b", email: "b@example.com" }];
  const aliases = { "old-id": "me@example.com", "gone-id": "gone@example.com", "b": "stale@example.com" };

  it("query arguments leave out all actions and all accounts, and widen one account to its aliases", () => {
    const { emailToIds } = accountMaps(aliases, accounts);
    const base = { start: 1, end: 2, accounts, emailToIds };
    expect(queryArgs({ ...base, accountFilter: "all", selectedActions: [...ANALYTICS_ACTIONS] })).toEqual({ start: 1, end: 2 });
    expect(queryArgs({ ...base, accountFilter: "new-id", selectedActions: ["error", "archived"] })).toEqual({
      start: 1,
      end: 2,
      accountIds: ["old-id", "new-id"],
      actions: ["archived", "error"],
    });
    expect(queryArgs({ ...base, accountFilter: "unknown", selectedActions: [...ANALYTICS_ACTIONS] }).accountIds).toEqual(["unknown"]);
  });

  it("by account keeps only connected mailboxes and adds ids of the same e-mail", () => {
    const { idToEmail } = accountMaps(aliases, accounts);
    const rows = byAccountRows(
      [
        { accountId: "gone-id", count: 50, totalSec: 500 },
        { accountId: "b", count: 1, totalSec: 10 },
        { accountId: "old-id", count: 2, totalSec: 20 },
        { accountId: "new-id", count: 3, totalSec: 5 },
      ],
      idToEmail,
      accounts,
    );
    expect(rows).toEqual([
      { email: "me@example.com", count: 5, totalSec: 25 },
      { email: "b@example.com", count: 1, totalSec: 10 },
    ]);
  });

  it("actions outside the legend raise the maximum but get no legend entry", () => {
    const series = [{ ts: 0, counts: { label: 5, archived: 1 } }, { ts: 1, counts: { error: 2 } }];
    expect(legendActions(series)).toEqual(["archived", "error"]);
    expect(seriesMax(series)).toBe(6);
  });

  it.each([
    [{ action: "archived" }, "archived"],
    [{ action: "archived", category: "blocked" }, "blocked"],
    [{ action: "label" }, "label"],
    [{ action: "unsubscribing" }, null],
    [{ action: "summary" }, null],
    [null, null],
  ])("activity entry %j records %s", (entry, action) => expect(analyticsActionFor(entry)).toBe(action));
});
