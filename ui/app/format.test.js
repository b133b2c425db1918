import { describe, expect, it } from "vitest";
import { formatDuration, formatRelativeTime } from "./format.js";

describe("formatRelativeTime", () => {
  const now = Date.UTC(2025, 0, 10, 12, 0, 0);
  it.each([
    ["59 s old", 59_000, "just now"],
    ["61 s old", 61_000, "1m ago"],
    ["59 min old", 59 * 60_000, "59m ago"],
    ["90 min old", 90 * 60_000, "1h ago"],
    ["23 h 59 min old", (24 * 60 - 1) * 60_000, "23h ago"],
    ["47 h old", 47 * 3_600_000, "1d ago"],
    ["in the future", -5 * 60_000, "just now"],
  ])("%s", (_name, age, text) => {
    expect(formatRelativeTime(new Date(now - age), now)).toBe(text);
    expect(formatRelativeTime(now - age, now)).toBe(text);
  });
});

describe("formatDuration", () => {
  it.each([
    [0, "0s"],
    [-3000, "0s"],
    [45_000, "45s"],
    [59_499, "59s"],
    [59_500, "1m 0s"],
    [125_000, "2m 5s"],
    [3_599_000, "59m 59s"],
    [3_600_000, "1h 0m"],
    [3_780_000, "1h 3m"],
    [90_061_000, "25h 1m"],
  ])("%d ms reads %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});
