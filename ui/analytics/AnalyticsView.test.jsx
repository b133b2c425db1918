import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { AnalyticsView } from "./AnalyticsView.jsx";

const accounts = [
  { id: "new-id", email: "me@example.com", provider: "gmail" },
  { id: "b", email: "b@example.com", provider: "icloud" },
];
const result = {
  totalCount: 1234,
  totalSec: 3660,
  bucket: "day",
  series: [
    { ts: 0, counts: { archived: 2, label: 3 }, timeSavedSec: 34 },
    { ts: 86_400_000, counts: { error: 1 }, timeSavedSec: 0 },
  ],
  perAction: [
    { action: "archived", count: 2, totalSec: 16 },
    { action: "label", count: 3, totalSec: 18 },
  ],
  perAccount: [
    { accountId: "old-id", count: 3, totalSec: 30 },
    { accountId: "gone", count: 9, totalSec: 900 },
    { accountId: "new-id", count: 1, totalSec: 8 },
  ],
};

let fake;
const queries = () => fake.calls.filter((c) => c.cmd === "query_analytics").map((c) => c.args);
const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

beforeEach(() => {
  fake = installFakeNative({
    query_analytics: () => result,
    lifetime_analytics_summary: () => ({ totalCount: 5, totalSec: 90 }),
    list_account_aliases: () => ({ "old-id": "me@example.com", gone: "gone@example.com" }),
  });
});

describe("AnalyticsView", () => {
  it("loads only while shown, and shows cards, chart, tables and lifetime", async () => {
    const { rerender } = render(<AnalyticsView accounts={accounts} isActive={false} demoMode={false} />);
    await settle();
    expect(queries()).toEqual([]);
    rerender(<AnalyticsView accounts={accounts} isActive demoMode={false} />);
    await settle();
    expect(queries()[0]).toEqual({ start: expect.any(Number), end: expect.any(Number) });
    expect(screen.getByTestId("card-count").textContent).toBe((1234).toLocaleString());
    expect(screen.getByTestId("card-saved").textContent).toBe("1h 1m");
    expect(screen.getByTestId("card-average").textContent).toBe("3.0s");
    expect(screen.getByText(/Bucketed by day/)).toBeTruthy();
    // "label" counts but has no legend entry and no bar.
    expect(document.querySelectorAll(".analytics-legend-item")).toHaveLength(2);
    const byAction = within(screen.getByTestId("by-action"));
    expect(byAction.getByText("Label")).toBeTruthy();
    expect(byAction.getByText("8.0s")).toBeTruthy();
    const rows = within(screen.getByTestId("by-account")).getAllByRole("row");
    expect(rows.map((r) => r.textContent)).toEqual(["AccountCountTime saved", "me@example.com438s"]);
    const lifetime = within(screen.getByTestId("lifetime"));
    expect(lifetime.getByText("—")).toBeTruthy();
    expect(lifetime.getByText("1m")).toBeTruthy();
  });

  it("chips narrow the actions and the last one stays; one mailbox counts its earlier ids", async () => {
    render(<AnalyticsView accounts={accounts} isActive demoMode={false} />);
    await settle();
    for (const label of ["Archive", "Trash", "Move", "Quarantine", "Label", "Unsubscribe", "Allowed", "Blocked"]) {
      fireEvent.click(screen.getByRole("button", { name: label }));
    }
    await settle();
    expect(queries().at(-1).actions).toEqual(["error"]);
    const before = queries().length;
    fireEvent.click(screen.getByRole("button", { name: "Error" }));
    await settle();
    expect(screen.getByRole("button", { name: "Error" }).getAttribute("aria-pressed")).toBe("true");
    expect(queries().length).toBe(before);
    fireEvent.change(screen.getAllByRole("combobox")[1], { target: { value: "new-id" } });
    await settle();
    expect(queries().at(-1).accountIds).toEqual(["old-id", "new-id"]);
  });

  it("a failed load shows its failure, never the previous range's numbers; a zero result shows the empty state", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<AnalyticsView accounts={accounts} isActive demoMode />);
    await settle();
    expect(screen.getAllByRole("option", { name: "••@•••••••.•••" })).toHaveLength(1);
    fake.table.query_analytics = () => {
      throw "log unreadable";
    };
    fireEvent.change(screen.getAllByRole("combobox")[0], { target: { value: "7d" } });
    await settle();
    expect(error).toHaveBeenCalledWith("analytics load failed:", "log unreadable");
    expect(screen.getByTestId("analytics-range-error").textContent).toBe("Could not load the numbers for this range: log unreadable");
    expect(screen.queryByTestId("card-count")).toBeNull();
    expect(screen.queryByTestId("by-action")).toBeNull();
    expect(screen.queryByText("No activity in this range yet.")).toBeNull();
    // The lifetime numbers do not depend on the range and were read.
    expect(within(screen.getByTestId("lifetime")).getByText("5")).toBeTruthy();
    fake.table.query_analytics = () => ({ totalCount: 0, totalSec: 0, bucket: "day", series: [{ ts: 0, counts: {}, timeSavedSec: 0 }], perAction: [], perAccount: [] });
    fireEvent.change(screen.getAllByRole("combobox")[0], { target: { value: "today" } });
    await settle();
    expect(screen.getByTestId("analytics-empty").textContent).toBe("No activity in this range yet.");
    error.mockRestore();
  });

  it("hovering a column shows its bucket's counts and time saved", async () => {
    render(<AnalyticsView accounts={accounts} isActive demoMode={false} />);
    await settle();
    fireEvent.mouseEnter(screen.getAllByTestId("chart-column")[0]);
    const tip = screen.getByTestId("activity-tooltip");
    expect(tip.textContent).toContain("Archive2");
    expect(tip.textContent).not.toContain("Label");
    expect(tip.textContent).toContain("Time saved34s");
    fireEvent.mouseLeave(screen.getAllByTestId("chart-column")[0]);
    expect(screen.queryByTestId("activity-tooltip")).toBeNull();
  });
});
