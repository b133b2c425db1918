import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { registerService, resetRegistry } from "../app/plugins.js";
import { buildRefinementOptions } from "../rules/explain/refinements.js";
import { RefinementButtons, RuleActionEditor } from "../rules/explain/ExplainModal.jsx";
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

describe("applying additional actions to a message from its detail", () => {
  beforeEach(() => {
    resetRegistry();
    registerService("triage", { buildRefinementOptions, RefinementButtons, RuleActionEditor });
  });
  afterEach(() => resetRegistry());
  const done = item({ messageId: "m1", uid: 7, seq: 3, matchedRuleId: "newsletter", debugTrace: { steps: [], finalAction: "archived" } });
  const openEditor = () => {
    fireEvent.click(screen.getByText("Explain ›"));
    fireEvent.click(screen.getByRole("button", { name: "Apply additional actions to this message" }));
    return screen.getByRole("region", { name: "Apply additional actions to this message" });
  };

  it("sends the chosen action for this message at once and the item shows it", async () => {
    vi.useFakeTimers();
    const native = installFakeNative({ apply_mail_action: () => null });
    const updates = [];
    render(<Harness initial={[done]} settings={{ markAsReadByDefault: true }} onUpdates={updates} />);
    const editor = openEditor();
    expect(within(editor).getByLabelText("Mark as read").checked).toBe(true);
    fireEvent.click(within(editor).getByRole("button", { name: "Label" }));
    fireEvent.change(within(editor).getByLabelText("Folder"), { target: { value: " Later " } });
    fireEvent.click(within(editor).getByRole("button", { name: "Apply to this message" }));
    for (let i = 0; i < 10 && updates.length < 1; i += 1) await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(native.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => c.args)).toEqual([
      expect.objectContaining({ accountId: "a1", seq: 3, uid: 7, messageId: "m1", action: "label", labelName: "Later", markAsRead: true }),
    ]);
    expect(updates).toEqual([expect.objectContaining({ action: "labeled", folder: "Later", debugTrace: { steps: [], finalAction: "labeled" } })]);
    expect(within(screen.getByRole("dialog")).getByText('Labeled "Later"')).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1_200));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a refused action shows its text beside the form and leaves the item as it was", async () => {
    installFakeNative({ apply_mail_action: () => Promise.reject("Folder not found: Later") });
    const updates = [];
    render(<Harness initial={[done]} onUpdates={updates} />);
    const editor = openEditor();
    fireEvent.click(within(editor).getByRole("button", { name: "Move" }));
    fireEvent.change(within(editor).getByLabelText("Folder"), { target: { value: "Later" } });
    await act(async () => fireEvent.click(within(editor).getByRole("button", { name: "Apply to this message" })));
    expect(await within(editor).findByText("Folder not found: Later")).toBeTruthy();
    expect(updates).toEqual([]);
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("is not offered for the cleaner's run summary", () => {
    installFakeNative({});
    render(<Harness initial={[item({ accountId: "__system__", action: "summary" })]} />);
    fireEvent.click(screen.getByText("Explain ›"));
    expect(screen.queryByRole("button", { name: "Apply additional actions to this message" })).toBeNull();
  });
});
