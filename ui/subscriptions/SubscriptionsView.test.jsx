import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { registerService, resetRegistry } from "../app/plugins.js";
import { runWorkerPool } from "../triage/decision.js";
import { buildSavedScan, buildScanRecord, buildSubscriptionCandidates, toClassificationStatus } from "../mailbox/scan-records.js";
import { mailLeftOut } from "../mailbox/FetchFailures.jsx";
import { SubscriptionsView } from "./SubscriptionsView.jsx";
import { ACTIVE_TAB_KEY, CLEANER_SCAN_KEY, RESTORE_KEY, SNAPSHOT_KEY } from "./subscription-run.js";
import { decisionInputFor } from "../triage/decision-input.js";

const gmail = { id: "g", email: "me@gmail.example", provider: "gmail" };
const outlook = { id: "o", email: "me@outlook.example", provider: "outlook" };
const msg = (i, from, over = {}) => ({
  accountId: "g", seq: i, uid: i, messageId: `<m${i}@x>`, from, to: "me@gmail.example", subject: `Issue ${i}`, body: "hi",
  unsubscribeLinks: [`https://${from.split("@")[1].replace(">", "")}/u`], ...over,
});
const INBOX = [
  msg(1, "Shop <deals@shop.example>"),
  msg(2, "News <news@paper.example>"),
  msg(3, "Club <club@club.example>"),
  msg(4, "Kept <hello@kept.example>"),
  msg(5, "Friend <friend@people.example>", { unsubscribeLinks: [] }),
];

let native;
let tracked;
function setup(handlers = {}) {
  resetRegistry();
  tracked = [];
  registerService("triage", {
    decisionInputFor,
    runWorkerPool,
    evaluateMessage: async () => ({ route: "evaluated", classification: { status: "ok", category: "newsletter", confidence: 90 }, resolution: null, plannedActions: [] }),
  });
  registerService("mailbox", { buildScanRecord, buildSavedScan, buildSubscriptionCandidates, toClassificationStatus, mailLeftOut });
  registerService("trackEvent", (name, p) => tracked.push([name, p]));
  native = installFakeNative({ fetch_inbox_messages: () => INBOX, cancel_unsubscribe_subscription: () => null, update_account_preferences: () => null, ...handlers });
}

function renderView(over = {}) {
  const calls = { protection: [], senders: [], activity: [], settings: [] };
  const props = {
    isActive: true,
    accounts: [gmail],
    settings: {},
    modelConfig: { provider: "anthropic" },
    unsubscribeProtection: [{ id: "p", key: "kept.example" }],
    unsubscribedSenders: new Set(),
    unsubscribedHistory: [],
    onSaveUnsubscribeProtection: (l) => calls.protection.push(l),
    onSaveUnsubscribedSenders: (s) => calls.senders.push(s),
    onAddActivity: (items) => calls.activity.push(...items),
    onSaveSettings: (s) => calls.settings.push(s),
    beginSidebarActivity: () => () => {},
    onRegisterRunState: () => {},
    ...over,
  };
  const view = render(<SubscriptionsView {...props} />);
  return { ...view, calls, props };
}

const click = (name) => fireEvent.click(screen.getByRole("button", { name }));

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function scanToResults() {
  click("Start Scanning");
  await screen.findByText(/3 subscriptions found\. Sort them/);
}

describe("Subscriptions view", () => {
  it("a stored tab that is not one of the four opens Settings", () => {
    setup();
    localStorage.setItem(ACTIVE_TAB_KEY, "foo");
    renderView();
    expect(screen.getByRole("tab", { name: "Settings" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByText("Auto-unsubscribe from mailing lists")).toBeTruthy();
    fireEvent.keyDown(window, { key: "3", ctrlKey: true });
    expect(localStorage.getItem(ACTIVE_TAB_KEY)).toBe("scan");
    fireEvent.keyDown(window, { key: "]", ctrlKey: true, shiftKey: true });
    expect(localStorage.getItem(ACTIVE_TAB_KEY)).toBe("unsubscribed");
  });

  it("with two inboxes and none selected the start button says so and is disabled", () => {
    setup();
    localStorage.setItem(ACTIVE_TAB_KEY, "scan");
    renderView({ accounts: [gmail, outlook] });
    expect(screen.getByText("Finds mailing list senders from the past 1 day across the inboxes you choose.")).toBeTruthy();
    click("Clear");
    expect(screen.getByRole("button", { name: "Select at least one inbox" }).disabled).toBe(true);
  });

  it("scans, leaves out protected senders, stores the snapshot, and keeping everything unsubscribes nobody", async () => {
    setup();
    localStorage.setItem(ACTIVE_TAB_KEY, "scan");
    const { calls } = renderView();
    await scanToResults();
    expect(native.calls.find((c) => c.cmd === "fetch_inbox_messages").args).toEqual({ days: 1, accountIds: ["g"] });
    expect(screen.queryByText("hello@kept.example")).toBeNull();
    expect(JSON.parse(localStorage.getItem(SNAPSHOT_KEY)).scanResults).toHaveLength(3);
    expect(localStorage.getItem(RESTORE_KEY)).toBe("true");
    expect(JSON.parse(localStorage.getItem(CLEANER_SCAN_KEY))).toMatchObject({ source: "subscriptions", scannedMessages: expect.any(Array) });
    expect(JSON.parse(localStorage.getItem(CLEANER_SCAN_KEY)).scannedMessages).toHaveLength(5);
    fireEvent.change(screen.getByRole("searchbox", { name: "Search Auto-unsubscribe" }), { target: { value: "paper" } });
    click("Keep 1 →");
    fireEvent.change(screen.getByRole("searchbox", { name: "Search Auto-unsubscribe" }), { target: { value: "" } });
    click("Keep all →");
    click("Keep 3 Selections");
    await screen.findByText("✓ Done");
    expect(document.querySelector(".stamp")).not.toBeNull();
    expect(screen.getByText("3 subscriptions kept")).toBeTruthy();
    expect(calls.protection.at(-1).map((e) => e.key).sort()).toEqual(["club@club.example", "deals@shop.example", "kept.example", "news@paper.example"]);
    expect(calls.protection.at(-1).find((e) => e.key === "news@paper.example")).toMatchObject({ name: "News", senderEmail: "news@paper.example", deliveryKind: "direct" });
    expect(tracked).toEqual([["subscription_actioned", { kept_count: 3, unsubscribe_count: 0 }]]);
    expect(native.count("unsubscribe_subscription")).toBe(0);
    expect(localStorage.getItem(SNAPSHOT_KEY)).toBeNull();
  });

  it("apply: only a confirmed unsubscribe counts; a false result and a rejection are errors, listed on the done card", async () => {
    setup({
      unsubscribe_subscription: (a) => {
        if (a.senderEmail === "deals@shop.example") return { unsubscribedUrl: "https://shop.example/u", trashedCount: 2, unsubscribeOk: true, error: null, trashErrors: ["me@outlook.example: 403 Forbidden"] };
        if (a.senderEmail === "news@paper.example") return { unsubscribedUrl: null, trashedCount: 1, unsubscribeOk: false, error: "No unsubscribe link worked", trashErrors: [] };
        throw "Unsubscribe timed out";
      },
    });
    localStorage.setItem(ACTIVE_TAB_KEY, "scan");
    const { calls } = renderView();
    await scanToResults();
    click("Unsubscribe From 3 Lists");
    // Two of the three failed: the heading says so and no stamp marks the run as done.
    await screen.findByRole("heading", { name: "2 of 3 unsubscribes failed" });
    expect(screen.queryByText("✓ Done")).toBeNull();
    expect(document.querySelector(".stamp")).toBeNull();
    expect(screen.getByText("1 sender unsubscribed")).toBeTruthy();
    expect(screen.getByText(/No unsubscribe link worked/)).toBeTruthy();
    expect(screen.getByText(/Unsubscribe timed out/)).toBeTruthy();
    const call = native.calls.find((c) => c.cmd === "unsubscribe_subscription").args;
    expect(Object.keys(call).sort()).toEqual(["modelConfig", "sampleFrom", "sampleSubject", "senderEmail", "unsubscribeLinks"]);
    expect([...calls.senders.at(-1)]).toEqual(["deals@shop.example"]);
    const byFrom = Object.fromEntries(calls.activity.map((i) => [i.from, i]));
    expect(byFrom["Shop <deals@shop.example>"]).toMatchObject({
      action: "unsubscribed", accountId: "scanner", unsubscribeUrl: "https://shop.example/u",
      reasoning: "Unsubscribed and trashed 2 emails via subscription scanner. Trash errors: me@outlook.example: 403 Forbidden",
    });
    expect(byFrom["News <news@paper.example>"]).toMatchObject({ action: "error", error: "No unsubscribe link worked", unsubscribeFailureReason: "No unsubscribe link worked" });
    expect(byFrom["News <news@paper.example>"].unsubscribeUrl).toBeUndefined();
    expect(byFrom["Club <club@club.example>"]).toMatchObject({ action: "error", error: "Unsubscribe timed out" });
    expect(tracked).toEqual([["subscription_actioned", { kept_count: 0, unsubscribe_count: 3 }]]);
  });

  it("an account whose provider kept refusing a sender's trash is passed over by the senders started after it", async () => {
    const lists = Array.from({ length: 6 }, (_, i) => msg(10 + i, `List ${i} <news@list${i}.example>`));
    const pending = [];
    setup({
      fetch_inbox_messages: () => lists,
      unsubscribe_subscription: (a) => new Promise((resolve) => pending.push({ a, resolve })),
    });
    localStorage.setItem(ACTIVE_TAB_KEY, "scan");
    renderView();
    click("Start Scanning");
    await screen.findByText(/6 subscriptions found\. Sort them/);
    click("Unsubscribe From 6 Lists");
    await waitFor(() => expect(pending).toHaveLength(4));
    expect(pending.every((p) => p.a.skipTrashAccountIds === undefined)).toBe(true);
    // The first to end met Gmail's lasting refusal; the two senders still to start skip it.
    const refused = { unsubscribedUrl: "https://x/u", trashedCount: 0, unsubscribeOk: true, error: null, trashErrors: ["me@gmail.example: 429 Too Many Requests"], trashRefusedAccountIds: ["g"] };
    await act(async () => pending[0].resolve(refused));
    await waitFor(() => expect(pending).toHaveLength(5));
    expect(pending[4].a.skipTrashAccountIds).toEqual(["g"]);
    await act(async () => pending.slice(1).forEach((p) => p.resolve({ ...refused, trashErrors: ["me@gmail.example: Gmail kept asking us to slow down"] })));
    await waitFor(() => expect(pending).toHaveLength(6));
    expect(pending[5].a.skipTrashAccountIds).toEqual(["g"]);
    await act(async () => pending[5].resolve(refused));
    expect((await screen.findAllByText(/Gmail kept asking us to slow down/)).length).toBeGreaterThan(0);
  });

  it("cancel mid-run: started senders are recorded, the snapshot stays, no analytics, back to the Scan tab", async () => {
    const pending = [];
    setup({
      unsubscribe_subscription: (a) => new Promise((resolve, reject) => pending.push({ a, resolve, reject })),
    });
    localStorage.setItem(ACTIVE_TAB_KEY, "scan");
    const { calls } = renderView();
    await scanToResults();
    click("Unsubscribe From 3 Lists");
    await waitFor(() => expect(pending).toHaveLength(3));
    expect(screen.getByText("3 unsubscribes in progress")).toBeTruthy();
    click("Cancel");
    expect(native.count("cancel_unsubscribe_subscription")).toBe(1);
    expect(screen.getByRole("button", { name: "Cancelling…" }).disabled).toBe(true);
    await act(async () => {
      pending[0].resolve({ unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: true, error: null, trashErrors: [] });
      pending[1].reject("Cancelled");
      pending[2].reject("Cancelled");
    });
    await screen.findByText("Last scan");
    expect(calls.activity).toHaveLength(1);
    expect([...calls.senders.at(-1)]).toEqual([pending[0].a.senderEmail]);
    expect(tracked).toEqual([]);
    expect(localStorage.getItem(SNAPSHOT_KEY)).not.toBeNull();
  });

  it("a refused cancel says so, and the run, still going at the native side, ends with its real outcome", async () => {
    const pending = [];
    setup({
      unsubscribe_subscription: (a) => new Promise((resolve) => pending.push({ a, resolve })),
      cancel_unsubscribe_subscription: () => Promise.reject("no run to cancel"),
    });
    localStorage.setItem(ACTIVE_TAB_KEY, "scan");
    const { calls } = renderView();
    await scanToResults();
    click("Unsubscribe From 3 Lists");
    await waitFor(() => expect(pending).toHaveLength(3));
    click("Cancel");
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", "Could not cancel: no run to cancel. The unsubscribes go on.");
    expect(screen.getByRole("button", { name: "Cancel" }).disabled).toBe(false);
    await act(async () => {
      for (const p of pending) p.resolve({ unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: true, error: null, trashErrors: [] });
    });
    await waitFor(() => expect(tracked).toEqual([["subscription_actioned", { kept_count: 0, unsubscribe_count: 3 }]]));
    expect(screen.queryByText("Last scan")).toBeNull();
    expect(calls.activity.map((i) => i.action)).toEqual(["unsubscribed", "unsubscribed", "unsubscribed"]);
  });

  it("a sender already unsubscribed is never among the results, and the explain window says why the rest were found", async () => {
    setup();
    localStorage.setItem(ACTIVE_TAB_KEY, "scan");
    renderView({ unsubscribedSenders: new Set(["club@club.example"]) });
    click("Start Scanning");
    await screen.findByText(/2 subscriptions found\. Sort them/);
    expect(screen.queryByText(/club@club\.example/)).toBeNull();
    fireEvent.click(screen.getAllByRole("button", { name: "Explain" })[0]);
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(screen.getByText(/An unsubscribe link was detected in one of their emails/)).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("restores the last results after a reload when it opens on the Scan tab", async () => {
    setup();
    localStorage.setItem(ACTIVE_TAB_KEY, "scan");
    const first = renderView();
    await scanToResults();
    first.unmount();
    renderView();
    expect(screen.getByText(/3 subscriptions found\. Sort them/)).toBeTruthy();
    click("Scan Again");
    expect(screen.getByText("Last scan")).toBeTruthy();
    expect(localStorage.getItem(RESTORE_KEY)).toBeNull();
  });

  it("keyboard: shortcuts and typing act only while the tab is shown; typing fills the Keep search", () => {
    setup();
    localStorage.setItem(ACTIVE_TAB_KEY, "keep");
    const protection = [
      { id: "a", key: "acme.example", name: "Acme", senderEmail: "news@mailer.example", sampleSubject: "Sale", deliveryKind: "list" },
      { id: "b", key: "club@club.example", name: "Club", senderEmail: "club@club.example", deliveryKind: "other" },
    ];
    const view = renderView({ isActive: false, unsubscribeProtection: protection });
    fireEvent.keyDown(window, { key: "4", ctrlKey: true });
    fireEvent.keyDown(window, { key: "c" });
    expect(localStorage.getItem(ACTIVE_TAB_KEY)).toBe("keep");
    expect(screen.getByRole("searchbox", { name: "Search subscriptions" }).value).toBe("");
    expect(screen.getByText("Mailing List")).toBeTruthy();
    expect(screen.getByText("Manual")).toBeTruthy();
    expect(screen.getByText("From: news@mailer.example")).toBeTruthy();
    expect(screen.queryByText("From: club@club.example")).toBeNull();
    expect(screen.getByText("\u201cSale\u201d")).toBeTruthy();
    view.rerender(<SubscriptionsView {...view.props} isActive />);
    fireEvent.keyDown(window, { key: "u" });
    const box = screen.getByRole("searchbox", { name: "Search subscriptions" });
    expect(box.value).toBe("u");
    expect(document.activeElement).toBe(box);
    expect(screen.getByText("1 of 2 shown")).toBeTruthy();
    fireEvent.change(box, { target: { value: "zz" } });
    expect(screen.getByText('No matches for "zz"')).toBeTruthy();
    fireEvent.keyDown(box, { key: "Escape" });
    expect(box.value).toBe("");
    fireEvent.keyDown(window, { key: "{", code: "BracketLeft", ctrlKey: true, shiftKey: true });
    expect(localStorage.getItem(ACTIVE_TAB_KEY)).toBe("settings");
    fireEvent.keyDown(window, { key: "{", code: "BracketLeft", ctrlKey: true, shiftKey: true });
    expect(localStorage.getItem(ACTIVE_TAB_KEY)).toBe("unsubscribed");
  });

  it("history lists newest first and searches sender, subject and account", () => {
    setup();
    localStorage.setItem(ACTIVE_TAB_KEY, "unsubscribed");
    const item = (id, from, subject, t) => ({ id, from, to: "me@gmail.example", subject, accountId: "scanner", action: "unsubscribed", timestamp: new Date(t) });
    renderView({ unsubscribedHistory: [item("1", "Old <old@a.example>", "First", 1000), item("2", "New <new@b.example>", "", 2000)] });
    const rows = screen.getAllByText(/<(old|new)@/).map((el) => el.textContent);
    expect(rows).toEqual(["New <new@b.example>", "Old <old@a.example>"]);
    expect(screen.getByText("(no subject)")).toBeTruthy();
    fireEvent.keyDown(window, { key: "f" });
    expect(screen.getByRole("searchbox", { name: "Search history" }).value).toBe("f");
    expect(screen.getByText("1 of 2 shown")).toBeTruthy();
    expect(screen.queryByText("New <new@b.example>")).toBeNull();
  });

  it("a per-account override calls update_account_preferences with the opposite, and Use global clears it", () => {
    setup();
    renderView({ accounts: [gmail, { ...outlook, autoUnsubscribeEnabled: true }], settings: { autoUnsubscribeByDefault: false } });
    fireEvent.click(screen.getByRole("switch", { name: "Auto-unsubscribe for me@gmail.example" }));
    click("Use global");
    expect(native.calls.filter((c) => c.cmd === "update_account_preferences").map((c) => c.args)).toEqual([
      { id: "g", autoUnsubscribeEnabled: true },
      { id: "o", autoUnsubscribeEnabled: null },
    ]);
  });

  it("a refused per-account override says so", async () => {
    setup({ update_account_preferences: () => Promise.reject("Account g not found") });
    renderView({ accounts: [gmail], settings: {} });
    fireEvent.click(screen.getByRole("switch", { name: "Auto-unsubscribe for me@gmail.example" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Could not change auto-unsubscribe for me@gmail.example: Account g not found");
  });
});
