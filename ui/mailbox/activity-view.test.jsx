import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { ActivityRow, ActivityView } from "./ActivityView.jsx";
import { LEFT_REASONING, TRASH_FAILED_REASONING, TRASHED_REASONING } from "./ActivityDetail.jsx";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
beforeEach(() => localStorage.clear());

const accounts = [{ id: "a1", email: "ann@home.example", provider: "gmail" }];
const item = (over = {}) => ({
  id: "i1",
  accountId: "a1",
  from: "News <news@shop.example>",
  subject: "Deals",
  action: "archived",
  timestamp: new Date(),
  ...over,
});

// A view whose feed follows onUpdateActivityItem, as the frame's store does.
function Harness({ initial, settings = {}, onUpdates }) {
  const [items, setItems] = useState(initial);
  return (
    <ActivityView
      activity={items}
      accounts={accounts}
      accountAliases={{}}
      settings={settings}
      isActive
      onUpdateActivityItem={(id, changes) => {
        onUpdates?.push(changes);
        setItems((list) => list.map((it) => (it.id === id ? { ...it, ...changes } : it)));
      }}
      onClearActivity={() => setItems([])}
    />
  );
}

describe("activity rows", () => {
  it.each([
    [{ accountId: "a1" }, {}, "ann@home.example"],
    [{ accountId: "gone" }, { gone: "old@home.example" }, "old@home.example"],
    [{ accountId: "gone" }, {}, "Unknown account"],
    [{ accountId: "__system__", action: "summary" }, {}, "Inbox Cleaner"],
  ])("names the account of %o", (over, aliases, shown) => {
    const { container } = render(<ActivityRow item={item(over)} accounts={accounts} accountAliases={aliases} />);
    expect(container.querySelectorAll(".private")[1].textContent).toBe(shown);
  });

  it.each([
    [{ action: "moved", folder: "F", previewed: true }, "Would move to F", "Learning mode · not applied"],
    [{ action: "labeled", folder: "Promo", previewed: true }, 'Would label "Promo"', "Learning mode · not applied"],
    [{ action: "moved", folder: "F" }, "Moved to F", null],
    [{ action: "trashed", unsubscribeFailureReason: "No link" }, "Unsubscribe failed → Trashed", "No link"],
    [{ action: "archived", autoReplied: true }, "Archived + Autoresponded", null],
    [{ action: "allowed", previewed: true }, "Allowed", null],
  ])("badge and status of %o", (over, badge, status) => {
    const { container } = render(<ActivityRow item={item(over)} accounts={accounts} accountAliases={{}} />);
    expect(container.querySelector(".activity-badge").textContent).toBe(badge);
    expect(container.querySelector(".activity-row-status")?.textContent ?? null).toBe(status);
  });
});

describe("activity view", () => {
  it("shows the stop button only while an unsubscribe runs, and filters by action and search", () => {
    installFakeNative({ cancel_automatic_unsubscribes: () => null });
    const items = [item(), item({ id: "i2", action: "trashed", subject: "Win big" }), item({ id: "i3", action: "unsubscribing", subject: "Weekly" })];
    const { rerender } = render(<ActivityView activity={items} accounts={accounts} accountAliases={{}} isActive />);
    expect(screen.getByText("Stop automatic unsubscribes")).toBeTruthy();
    expect(screen.getByText("3 emails processed.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Trashed (1)" }));
    expect(screen.getByText("1 of 3 emails")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Archived (1 of 1)" })).toBeTruthy();
    fireEvent.click(screen.getByText("Clear all filters"));
    // typing outside the box searches
    fireEvent.keyDown(window, { key: "k" });
    expect(screen.getByLabelText("Search activity").value).toBe("k");
    expect(screen.getByText("1 of 3 emails")).toBeTruthy();
    rerender(<ActivityView activity={items.slice(0, 2)} accounts={accounts} accountAliases={{}} isActive />);
    expect(screen.queryByText("Stop automatic unsubscribes")).toBeNull();
  });

  it("an empty feed says so", () => {
    render(<ActivityView activity={[]} accounts={accounts} accountAliases={{}} isActive />);
    expect(screen.getByText("No activity yet.")).toBeTruthy();
  });
});

describe("retrying an unsubscribe", () => {
  const failed = item({ action: "error", error: "timeout", unsubscribeUrl: "https://shop.example/u", messageId: "m1" });

  it.each([
    ["leave", {}, "allowed", LEFT_REASONING, true],
    ["trash", { apply_mail_action: () => null }, "trashed", TRASHED_REASONING, true],
    ["trash", { apply_mail_action: () => Promise.reject("Trash folder missing") }, "error", TRASH_FAILED_REASONING, false],
  ])("a reply without success takes the failure path (%s)", async (onFailure, handlers, action, reasoning, closes) => {
    vi.useFakeTimers();
    const native = installFakeNative(handlers);
    const updates = [];
    render(<Harness initial={[failed]} settings={{ unsubscribeFailureAction: onFailure }} onUpdates={updates} />);
    fireEvent.click(screen.getByText("Explain ›"));
    fireEvent.click(screen.getByText("Retry unsubscribe"));
    for (let i = 0; i < 10 && updates.length < 2; i += 1) await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(updates).toHaveLength(2);
    expect(updates[0]).toMatchObject({ action: "unsubscribing" });
    expect(updates[1]).toMatchObject({ action, reasoning });
    expect(native.calls.find((c) => c.cmd === "auto_unsubscribe").args.unsubscribeLinks).toEqual(["https://shop.example/u"]);
    if (onFailure === "trash") expect(native.calls.find((c) => c.cmd === "apply_mail_action").args).toMatchObject({ action: "trash", markAsRead: false });
    await act(async () => vi.advanceTimersByTime(1_199));
    expect(screen.queryByRole("dialog")).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("dialog") === null).toBe(closes);
  });
});
