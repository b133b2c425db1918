import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { ClassifierQueue, SaveSelectionsBar, ScanPanel, SortColumn, SubscriptionRow, useInboxSelection } from "./index.js";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const gmail = { id: "g", email: "me@gmail.example", provider: "gmail" };
const icloud = { id: "i", email: "me@icloud.example", provider: "icloud" };
const outlook = { id: "o", email: "me@outlook.example", provider: "outlook" };

// A scan panel wired to the selection hook, as the views use it.
function Harness({ accounts, onStart }) {
  const [selected, setSelected] = useInboxSelection(accounts);
  return (
    <ScanPanel
      days={7}
      onDaysChange={() => {}}
      onStartScan={() => onStart([...selected].sort())}
      hasEnabledAccounts={accounts.length > 0 && selected.size > 0}
      scanning={false}
      startLabel="Start Scanning"
      noAccountsLabel={accounts.length === 0 ? "No enabled accounts" : "Select at least one inbox"}
      enabledAccounts={accounts}
      selectedAccountIds={selected}
      onSelectedAccountIdsChange={setSelected}
    />
  );
}

describe("scan panel and inbox selection", () => {
  it("with one enabled account there is no selector and that account is scanned", () => {
    const onStart = vi.fn();
    render(<Harness accounts={[gmail]} onStart={onStart} />);
    expect(screen.queryByText("Inboxes to scan")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    expect(onStart).toHaveBeenCalledWith(["g"]);
  });

  it("a deselected inbox stays deselected until the enabled accounts change, then all are selected again", () => {
    const onStart = vi.fn();
    const { rerender } = render(<Harness accounts={[gmail, icloud]} onStart={onStart} />);
    fireEvent.click(screen.getByRole("checkbox", { name: /me@icloud/ }));
    rerender(<Harness accounts={[{ ...gmail }, { ...icloud }]} onStart={onStart} />); // same ids, new objects
    expect(screen.getByRole("checkbox", { name: /me@icloud/ }).checked).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(screen.getByRole("button", { name: "Select at least one inbox" }).disabled).toBe(true);
    rerender(<Harness accounts={[gmail, icloud, outlook]} onStart={onStart} />);
    expect(screen.getAllByRole("checkbox").map((c) => c.checked)).toEqual([true, true, true]);
    expect(screen.getByRole("button", { name: "Select all" }).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    expect(onStart).toHaveBeenCalledWith(["g", "i", "o"]);
  });

  it("while fetching names the one account being fetched; while classifying counts what is left", () => {
    const base = { scanning: true, classifyProgress: { done: 0, total: 0 }, onCancelScan: () => {} };
    const { rerender } = render(<ScanPanel {...base} phase="fetching" accountStatuses={[{ accountId: "g", email: "me@gmail.example", provider: "gmail", status: "fetching", statusLabel: "Fetching", message: "Fetching mailbox data · using API" }]} />);
    expect(screen.getByText("Fetching messages from me@gmail.example")).toBeTruthy();
    expect(screen.getByText("Connecting…")).toBeTruthy();
    expect(screen.getByText("Currently fetching")).toBeTruthy();
    rerender(<ScanPanel {...base} phase="classifying" classifyProgress={{ done: 2, total: 3 }} classifyingMessages={[]} />);
    expect(screen.getByText("Classifying 3 messages")).toBeTruthy();
    expect(screen.getByText("1 message left")).toBeTruthy();
    expect(screen.getByText("0 messages added to the queue")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Cancel scan" })).toBeTruthy();
  });
});

describe("classifier queue", () => {
  const msg = (k) => ({ key: k, accountLabel: "me@gmail.example", accountProvider: "gmail", from: `s${k}@x.com`, subject: `S${k}`, to: "me@gmail.example", cc: "" });
  const entering = (container) => [...container.querySelectorAll(".scan-row-entrance")].filter((el) => el.style.height === "0px").length;

  it("animates new rows only, and every row again after the queue empties and refills", () => {
    vi.useFakeTimers();
    const { container, rerender } = render(<ClassifierQueue messages={[msg(1)]} />);
    expect(entering(container)).toBe(1);
    act(() => vi.advanceTimersByTime(600));
    rerender(<ClassifierQueue messages={[msg(1), msg(2)]} />);
    expect(screen.getByText("2 messages added to the queue")).toBeTruthy();
    expect(container.querySelector(".scan-row-entrance").textContent).toContain("s2@x.com"); // newest first
    expect(entering(container)).toBe(1);
    rerender(<ClassifierQueue messages={[]} />);
    expect(screen.getByText("Waiting for messages to enter the classifier…")).toBeTruthy();
    rerender(<ClassifierQueue messages={[msg(1), msg(2)]} />);
    expect(entering(container)).toBe(2);
  });
});

describe("sorting pieces", () => {
  const candidate = { email: "deals@shop.com", name: "Shop", sampleFrom: "Shop <deals@shop.com>", sampleTo: "", sampleSubject: "", count: 1, listId: "" };

  it("a column with nothing in it shows no move-all button, even with a label", () => {
    const props = { title: "Keep", items: [], moveAllLabel: "Keep all →", onMoveAll: () => {}, emptyLabel: "None yet.", renderItem: () => null };
    const { rerender } = render(<SortColumn {...props} count={0} />);
    expect(screen.queryByRole("button", { name: "Keep all →" })).toBeNull();
    expect(screen.getByText("None yet.")).toBeTruthy();
    rerender(<SortColumn {...props} count={1} items={[candidate]} renderItem={(c) => c.email} />);
    expect(screen.getByRole("button", { name: "Keep all →" })).toBeTruthy();
  });

  it("the column search clears with Escape and with its button", () => {
    const onSearchChange = vi.fn();
    render(<SortColumn title="Keep" count={0} items={[]} renderItem={() => null} searchValue="abc" onSearchChange={onSearchChange} />);
    fireEvent.keyDown(screen.getByRole("searchbox"), { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(onSearchChange.mock.calls).toEqual([[""], [""]]);
  });

  it("a full subscription row opens its explain from the card, not from its primary button", () => {
    const onExplain = vi.fn();
    const onPrimary = vi.fn();
    render(<SubscriptionRow candidate={candidate} primaryLabel="Keep →" onPrimaryAction={onPrimary} onExplain={onExplain} />);
    expect(screen.getByText("(no subject)")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Keep →" }));
    expect(onPrimary).toHaveBeenCalledWith(candidate);
    expect(onExplain).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByRole("button", { name: "Open explain modal" }), { key: "Enter" });
    expect(onExplain).toHaveBeenCalledTimes(1);
  });

  it("the save bar reads Saving… while saving and the saved label when disabled", () => {
    const { rerender } = render(<SaveSelectionsBar saving onSaveSelections={() => {}} onScanAgain={() => {}} />);
    expect(screen.getByRole("button", { name: "Saving…" }).disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Scan Again" }).disabled).toBe(true);
    rerender(<SaveSelectionsBar saveDisabled onSaveSelections={() => {}} onScanAgain={() => {}} />);
    expect(screen.getByRole("button", { name: "Selections saved ✓" }).disabled).toBe(true);
  });
});
