import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { BriefingCalendar } from "./BriefingCalendar.jsx";
import { briefingCalendarMonth, calendarKeyTarget, monthStart, runsForDay } from "./calendar.js";

const at = (y, m, d, h = 12) => new Date(y, m - 1, d, h).getTime();

describe("month model", () => {
  it("lays out weeks from Sunday and limits the arrows", () => {
    // February 2026 starts on a Sunday and has 28 days: four rows, no leading cells.
    const feb = briefingCalendarMonth(monthStart(2026, 2), at(2026, 2, 10), null, new Set(["2026-02-03"]), null);
    expect(feb.weeks).toHaveLength(4);
    expect(feb.weeks[0][0]).toMatchObject({ key: "2026-02-01", inCurrentMonth: true });
    expect(feb.canGoNext).toBe(false);
    expect(feb.canGoPrev).toBe(true);
    const cell = feb.weeks.flat().find((c) => c.key === "2026-02-03");
    expect(cell).toMatchObject({ hasRun: true, isDisabled: false });
    expect(feb.weeks.flat().find((c) => c.key === "2026-02-04").isDisabled).toBe(true);
    const march = briefingCalendarMonth(monthStart(2026, 3), at(2026, 5, 1), at(2026, 3, 9), new Set(), null);
    expect(march.canGoPrev).toBe(false);
    expect(march.weeks[4].at(-1)).toMatchObject({ key: "2026-04-04", inCurrentMonth: false });
  });

  it("moves the focus by the keys, staying inside the grid", () => {
    expect(calendarKeyTarget("ArrowLeft", 0, 35)).toBe(0);
    expect(calendarKeyTarget("ArrowDown", 30, 35)).toBe(30);
    expect(calendarKeyTarget("End", 8, 35)).toBe(13);
    expect(calendarKeyTarget("x", 8, 35)).toBeNull();
  });

  it("names runs of deleted schedules, newest first", () => {
    expect(runsForDay([{ id: "a", scheduleId: "gone", generatedAt: 1 }, { id: "b", scheduleId: "s", generatedAt: 2 }], { s: "Morning" })).toEqual([
      { checkpointId: "b", scheduleId: "s", scheduleLabel: "Morning", generatedAt: 2 },
      { checkpointId: "a", scheduleId: "gone", scheduleLabel: "Deleted briefing", generatedAt: 1 },
    ]);
  });
});

describe("BriefingCalendar in New York", () => {
  const saved = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = "America/New_York";
  });
  afterAll(() => {
    process.env.TZ = saved;
  });
  afterEach(() => vi.useRealTimers());

  it("sends the offset of the moment, keeps only the last chosen day, and hands over the chosen run", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2025-03-20T15:00:00Z"));
    const answers = {};
    const fake = installFakeNative({
      briefing_run_days: () => ["2025-03-08", "2025-03-10"],
      briefing_checkpoints_on_day: ({ day }) => new Promise((resolve) => (answers[day] = resolve)),
    });
    const onSelectRun = vi.fn();
    render(<BriefingCalendar scheduleLabelsById={{ s: "Morning" }} earliestKnownMs={null} currentRunLabel="No briefing yet" onSelectRun={onSelectRun} />);
    fireEvent.click(screen.getByRole("button", { name: "Choose a briefing run. Currently showing No briefing yet" }));
    await screen.findByRole("gridcell", { name: "Briefing on 2025-03-08" });
    expect(fake.calls.find((c) => c.cmd === "briefing_run_days").args).toMatchObject({ tzOffsetMinutes: -240 });
    expect(screen.getByRole("button", { name: "Next month" }).disabled).toBe(true);
    fireEvent.click(screen.getByRole("gridcell", { name: "Briefing on 2025-03-08" }));
    fireEvent.click(screen.getByRole("gridcell", { name: "Briefing on 2025-03-10" }));
    expect(fake.calls.filter((c) => c.cmd === "briefing_checkpoints_on_day").map((c) => c.args)).toEqual([
      { day: "2025-03-08", tzOffsetMinutes: -240 },
      { day: "2025-03-10", tzOffsetMinutes: -240 },
    ]);
    answers["2025-03-10"]([{ id: "c10", scheduleId: "gone", generatedAt: Date.parse("2025-03-10T12:00:00Z") }]);
    answers["2025-03-08"]([{ id: "c8", scheduleId: "s", generatedAt: Date.parse("2025-03-08T12:00:00Z") }]);
    const dialog = screen.getByRole("dialog", { name: "Browse past briefings" });
    const run = await within(dialog).findByText(/Deleted briefing/);
    await waitFor(() => expect(within(dialog).queryByText(/Morning/)).toBeNull());
    fireEvent.click(run);
    expect(onSelectRun).toHaveBeenCalledWith(expect.objectContaining({ id: "c10" }));
  });
});
