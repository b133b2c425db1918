import { describe, expect, it } from "vitest";
import {
  briefingSuggestions,
  buildNewBriefingSchedule,
  buildSchedulePatch,
  canCreateFromSuggestion,
  scheduleSaveErrorText,
  sortSchedulesByTimeOfDay,
} from "./schedules.js";

const [morning, , , custom] = briefingSuggestions;

describe("schedule names and times", () => {
  it.each([
    ["the custom card with an empty name", custom, "", "09:00", { label: "Custom", hour: 9, minute: 0 }],
    ["a 70-character name", morning, "n".repeat(70), "07:30", { label: "n".repeat(60), hour: 7, minute: 30 }],
    ["a tab, a zero-width space and outer spaces", morning, "  Early\tbird\u200B ", "07:05", { label: "Early bird", hour: 7, minute: 5 }],
    ["a cleared Morning name", morning, "", "07:30", null],
    ["an invalid time", morning, "Morning", "24:00", null],
  ])("%s", (_, suggestion, name, time, want) => {
    const built = buildNewBriefingSchedule(suggestion, name, time);
    if (want === null) {
      expect(built).toBeNull();
      expect(canCreateFromSuggestion(suggestion, name, time)).toBe(false);
    } else {
      expect(built).toMatchObject({ ...want, enabled: true, trayStatusEnabled: false, desktopNotificationsEnabled: false });
    }
  });

  it("orders tabs by time of day", () => {
    const list = [{ id: "e", hour: 20, minute: 30 }, { id: "m", hour: 7, minute: 30 }, { id: "d", hour: 12, minute: 30 }];
    expect(sortSchedulesByTimeOfDay(list).map((s) => s.id)).toEqual(["m", "d", "e"]);
  });

  it("patches only what changed, and nothing without a change", () => {
    const s = { id: "s1", label: "Morning", hour: 7, minute: 30 };
    expect(buildSchedulePatch(s, "Morning", "07:30")).toBeNull();
    expect(buildSchedulePatch(s, "Morning", "07:45")).toEqual({ id: "s1", minute: 45 });
    expect(buildSchedulePatch(s, " ", "08:45")).toBeNull();
  });

  it("words a save error for a schedule deleted elsewhere", () => {
    expect(scheduleSaveErrorText("no schedule with id s1")).toBe("This briefing was deleted elsewhere, so this change wasn't saved.");
    expect(scheduleSaveErrorText(new Error("disk"))).toBe("Couldn't save that change. Try again.");
  });
});
