import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { briefingViewModel } from "./view-model.js";
import {
  briefingSummaryLine,
  coveringSinceLine,
  formatClockTime,
  formatDayLong,
  formatOpenSince,
  formatShortDateTime,
  handledQuietlyLine,
  localDaysBetween,
  parseLocalDate,
  privacyFootnote,
  scheduleStatusPill,
  senderDisplayName,
  extractEmailAddress,
  itemHeadline,
  formatDueLabel,
} from "./wording.js";

// Local wall-clock times, so the cases read the same in any zone.
const at = (y, mo, d, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();

describe("dates and times", () => {
  it.each([
    [1, "1st"], [2, "2nd"], [3, "3rd"], [4, "4th"], [11, "11th"], [12, "12th"], [13, "13th"], [21, "21st"], [22, "22nd"], [23, "23rd"],
  ])("day %i reads %s", (day, want) => {
    expect(formatDayLong(at(2026, 3, day, 9))).toMatch(new RegExp(`^\\w+day, March ${want}$`));
  });

  it("shows midnight, noon and short forms on the 12-hour clock", () => {
    expect(formatClockTime(at(2026, 3, 3, 0, 0))).toBe("12:00 AM");
    expect(formatClockTime(at(2026, 3, 3, 12, 0))).toBe("12:00 PM");
    expect(formatShortDateTime(at(2026, 3, 3, 7, 5))).toBe("Mar 3, 7:05 AM");
    expect(formatDayLong(at(2026, 3, 3))).toBe("Tuesday, March 3rd");
  });

  it("covers since a time the same day, or a day and time before", () => {
    expect(coveringSinceLine(at(2026, 3, 3, 9), at(2026, 3, 3, 7, 30))).toBe("Covering since 7:30 AM");
    expect(coveringSinceLine(at(2026, 3, 3, 9), at(2026, 3, 2, 20, 30))).toBe("Covering since Monday, March 2nd, 8:30 PM");
  });

  it.each([
    ["2025-02-28", at(2025, 2, 28)],
    [" 2024-02-29 ", at(2024, 2, 29)],
    ["2025-02-29", null],
    ["2025-13-01", null],
    ["due 2025-03-01", null],
    ["2025-3-1", null],
  ])("parseLocalDate(%j)", (text, want) => {
    expect(parseLocalDate(text)).toBe(want);
  });

  it("counts open days on the local calendar", () => {
    expect(formatOpenSince(at(2026, 3, 2, 23), at(2026, 3, 3, 1))).toBe("Open since Monday, March 2nd \u00B7 1 day");
    expect(formatOpenSince(at(2026, 3, 3, 1), at(2026, 3, 3, 23))).toBe("Open since Tuesday, March 3rd");
    expect(formatDueLabel("2026-03-05")).toBe("Due Thursday, March 5th");
    expect(formatDueLabel("soon")).toBeNull();
  });
});

describe("senders and items", () => {
  it.each([
    ['"" <a@b.example>', "a@b.example"],
    ['"Ann Lee" <ann@x.example>', "Ann Lee"],
    ["bob@x.example", "bob@x.example"],
    ["", "Unknown sender"],
    ["<c@d.example>", "c@d.example"],
    ["Team", "Team"],
  ])("senderDisplayName(%j) is %j", (from, want) => {
    expect(senderDisplayName(from)).toBe(want);
  });

  it("finds an address only where it is one", () => {
    expect(extractEmailAddress("x <not an@address> <ok@x.example>")).toBe("ok@x.example");
    expect(extractEmailAddress("a@b@c")).toBeNull();
    expect(itemHeadline({ actionSummary: "  ", subject: " " })).toBe("(no subject)");
  });
});

describe("briefing sentences", () => {
  const counts = (needsAttention, outstanding, fyi, filtered, blocked) => ({ needsAttention, outstanding, fyi, filtered, blocked });
  it.each([
    [counts(0, 0, 0, 0, 0), "Nothing needed you in this window, and Tovrand had nothing to handle quietly either."],
    [counts(0, 0, 5, 0, 0), "Tovrand didn't filter or block anything."],
    [counts(1, 0, 0, 1, 0), "One thing needs you. Tovrand handled 1 message without asking."],
    [counts(2, 1, 0, 3, 0), "Two things need you, and one has been waiting. Tovrand handled 3 messages without asking."],
    [counts(0, 14, 0, 0, 0), "Nothing new needs you, and 14 have been waiting. Tovrand didn't filter or block anything."],
    [counts(13, 0, 0, 0, 0), "13 things need you. Tovrand didn't filter or block anything."],
  ])("%j", (c, want) => {
    expect(briefingSummaryLine(c)).toBe(want);
  });

  it("words what was handled quietly and where the briefing was made", () => {
    expect(handledQuietlyLine(2, 1)).toBe("3 messages never reached you. 2 filtered by your rules, 1 blocked outright.");
    expect(handledQuietlyLine(0, 0)).toBe("Nothing was filtered or blocked in this window.");
    expect(privacyFootnote("ollama", at(2026, 3, 3, 7, 30))).toBe(
      "Generated entirely on your machine by Tovrand at 7:30 AM. Nothing in this briefing left your computer.",
    );
    expect(privacyFootnote("openai", at(2026, 3, 3, 7, 30))).toContain("was sent to OpenAI, the AI provider you configured.");
  });

  // Only a briefing with items had message text read by the model; one without (every
  // account in Learning mode records none) says no text left the machine.
  it.each([
    ["no items", {}, "No message text was sent to an AI provider for this briefing."],
    ["only filtered mail", { handledQuietly: { filtered: 3, blocked: 0 } }, "No message text was sent to an AI provider for this briefing."],
    ["an action item", { needsAttention: [{ recordId: "r1", subject: "Pay", ts: 1 }] }, "the text of these messages was sent to Anthropic"],
    ["a kept FYI item", { fyi: [{ recordId: "r2", subject: "Note", ts: 1 }] }, "the text of these messages was sent to Anthropic"],
  ])("the footer of a briefing with %s", (_name, over, says) => {
    const briefing = { periodStart: 0, needsAttention: [], outstanding: [], fyi: [], handledQuietly: { filtered: 0, blocked: 0 }, ...over };
    const [line] = briefingViewModel({ briefing, provider: "anthropic", generatedAt: at(2026, 3, 3, 7, 30), now: at(2026, 3, 3, 8, 0) }).footerLines;
    expect(line).toContain(says);
  });

  it.each([
    [{ enabled: false }, { kind: "loading" }, "Paused", "paused"],
    [{ enabled: true }, { kind: "loading" }, "Checking\u2026", "loading"],
    [{ enabled: true }, { kind: "error" }, "Status unavailable", "error"],
    [{ enabled: true }, { kind: "loaded", checkpoint: null }, "No briefing yet", "never"],
    [{ enabled: true }, { kind: "loaded", checkpoint: { counts: { newActions: 1, outstandingActions: 0 } } }, "1 needs attention", "attention"],
    [{ enabled: true }, { kind: "loaded", checkpoint: { counts: { newActions: 1, outstandingActions: 1 } } }, "2 need attention", "attention"],
    [{ enabled: true }, { kind: "loaded", checkpoint: { counts: {}, generatedAt: at(2026, 3, 3, 7) } }, "Ran today \u00B7 nothing outstanding", "clear"],
    [{ enabled: true }, { kind: "loaded", checkpoint: { counts: {}, generatedAt: at(2026, 3, 1, 7) } }, "Last ran Sunday, March 1st \u00B7 nothing outstanding", "clear"],
  ])("status pill %#", (schedule, state, text, tone) => {
    expect(scheduleStatusPill(schedule, state, at(2026, 3, 3, 22))).toEqual({ text, tone });
  });
});

describe("local days in New York across its 2025 changes", () => {
  const saved = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = "America/New_York";
  });
  afterAll(() => {
    process.env.TZ = saved;
  });

  it("counts a 23-hour and a 25-hour day as one day each", () => {
    expect(localDaysBetween(at(2025, 3, 8, 12), at(2025, 3, 10, 12))).toBe(2);
    expect(localDaysBetween(at(2025, 11, 1, 12), at(2025, 11, 3, 12))).toBe(2);
    expect(formatClockTime(at(2025, 3, 9, 3, 30))).toBe("3:30 AM");
  });
});
