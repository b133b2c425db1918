import { describe, expect, it } from "vitest";
import { diagnosticsViewModel } from "./diagnostics-view-model.js";

const entries = [
  { id: "5", kind: "connectivity", status: "error", title: "Connection error", accountEmail: "b@example.com", timestamp: 50 },
  { id: "4", kind: "live_poll", status: "info", title: "Poll completed (gmail/history)", detail: "new messages: 0", accountEmail: "a@example.com", timestamp: 40, firstPollAt: 10, pollCount: 3 },
  { id: "3", kind: "wake", status: "info", title: "App launched", detail: "source: process start", timestamp: 30 },
  { id: "2", kind: "sweep", status: "success", title: "Sweep read (gmail)", accountEmail: "a@example.com", timestamp: 20, firstPollAt: 20, pollCount: 1 },
  { id: "1", kind: "live_poll", status: "info", title: "Poll completed (icloud/idle)", accountEmail: "b@example.com", timestamp: 5, firstPollAt: 5, pollCount: 1 },
];
const none = new Set();

describe("diagnostics view model", () => {
  it("puts summed kinds first, latest first by their first report, then the rest in store order", () => {
    const m = diagnosticsViewModel(entries, "", none, none);
    expect(m.rows.map((e) => e.id)).toEqual(["2", "4", "1", "5", "3"]);
    expect(m.empty).toBeNull();
  });

  it.each([
    ["title", "launched", ["3"]],
    ["detail", "PROCESS start", ["3"]],
    ["account", "b@example", ["1", "5"]],
    ["kind label", "wake from sleep", ["3"]],
    ["status", "error", ["5"]],
    ["trimmed query", "  sweep  ", ["2"]],
  ])("searches the %s", (_what, query, ids) => {
    expect(diagnosticsViewModel(entries, query, none, none).rows.map((e) => e.id)).toEqual(ids);
  });

  it("filters by kind and by account, the empty text standing for no account", () => {
    expect(diagnosticsViewModel(entries, "", new Set(["live_poll"]), new Set(["b@example.com"])).rows.map((e) => e.id)).toEqual(["1"]);
    expect(diagnosticsViewModel(entries, "", none, new Set([""])).rows.map((e) => e.id)).toEqual(["3"]);
  });

  it("counts chips over all entries, or as x of total while narrowing", () => {
    const plain = diagnosticsViewModel(entries, "", none, none);
    expect(plain.accountChips).toEqual([
      { key: "a@example.com", label: "a@example.com", count: "2" },
      { key: "b@example.com", label: "b@example.com", count: "2" },
      { key: "", label: "(no account)", count: "1" },
    ]);
    expect(plain.kindChips.map((c) => c.label)).toEqual([
      "Connectivity", "Live Poll", "Wake from Sleep", "Unsubscribe", "Auto-reply",
      "Mail Action", "Sweep", "Contacts Sync", "Briefing", "Other",
    ]);
    const narrowed = diagnosticsViewModel(entries, "poll", new Set(["live_poll"]), none);
    expect(narrowed.accountChips.find((c) => c.key === "a@example.com").count).toBe("1 of 2");
    // Kind chips count the search and the account filter, not the kind filter itself.
    expect(narrowed.kindChips.find((c) => c.key === "live_poll").count).toBe("2 of 2");
    expect(narrowed.kindChips.find((c) => c.key === "sweep").count).toBe("0 of 1");
  });

  it.each([
    ["an empty store, whatever the search", [], "zzz", new Set(["wake"]), "none"],
    ["a search that matches nothing, even with filters", entries, "nomatch", new Set(["wake"]), "search"],
    ["filters alone", entries, "", new Set(["briefing"]), "filters"],
    ["a search that matches, hidden by filters", entries, "launched", new Set(["sweep"]), "filters"],
  ])("empty state for %s", (_name, list, query, kinds, empty) => {
    expect(diagnosticsViewModel(list, query, kinds, none).empty).toBe(empty);
  });
});
