import { describe, expect, it } from "vitest";
import { installFakeNative } from "../test/fake-native.js";
import {
  cleanMultiLine,
  cleanSingleLine,
  formatScheduleTime,
  updateBriefingSchedule,
  createBriefingSchedule,
} from "./helpers.js";

describe("text cleaners", () => {
  it.each([
    ["words around a tab, a break and a zero-width space", "  Hello\tthere\n\u200Bfriend  ", "Hello there friend"],
    ["only controls, zero-width and white space", "\u0000\u200B\u200D \u0007\t\uFEFF\u202E", ""],
    ["bidi override removed", "invoice\u202Efdp.exe", "invoicefdp.exe"],
    ["a byte-order mark between words still separates them", "a\uFEFFb", "a b"],
    ["no-break and ideographic spaces fold", "a\u00A0\u3000b", "a b"],
  ])("cleanSingleLine: %s", (_, input, want) => {
    expect(cleanSingleLine(input)).toBe(want);
  });

  it("cleanMultiLine keeps tabs and line feeds, turns CR LF into LF and drops a right-to-left override", () => {
    expect(cleanMultiLine("  a\tb\r\nc\rd\u202Ee\u0001\u200B\n ")).toBe("a\tb\nc\nde");
  });

  it.each([
    [7, 30, "7:30 AM"],
    [12, 5, "12:05 PM"],
    [0, 0, "12:00 AM"],
    [20, 30, "8:30 PM"],
  ])("formatScheduleTime(%i, %i) is %s", (h, m, want) => {
    expect(formatScheduleTime(h, m)).toBe(want);
  });
});

describe("schedule wrappers", () => {
  it("send only the schedule keys the caller gave", async () => {
    const fake = installFakeNative({
      update_briefing_schedule: () => ({ id: "s1" }),
      create_briefing_schedule: () => ({ id: "s2" }),
    });
    await updateBriefingSchedule({ id: "s1", minute: 15, extra: "x" });
    await createBriefingSchedule({ id: "s2", label: "Morning", hour: 7, minute: 30, enabled: true, trayStatusEnabled: true, desktopNotificationsEnabled: false, createdAt: 5 });
    expect(fake.calls[0].args).toEqual({ id: "s1", minute: 15 });
    expect(Object.keys(fake.calls[1].args)).toEqual(["id", "label", "hour", "minute", "enabled", "trayStatusEnabled", "desktopNotificationsEnabled"]);
  });
});
