// What the Subscriptions tab says about the mail it read and what its run did: an inbox that
// could not be read is named with its reason and never passes for a clean one, a sender whose
// mail could not be trashed is not reported done, each unsubscribe is counted once in the
// account its mail came from, and the senders a run handled leave the waiting previews and
// the Inbox Cleaner's stored plan.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { registerService } from "../app/plugins.js";
import "../mailbox/register.js";
import { createActivityFeed } from "../mailbox/activity-feed.js";
import { decisionInputFor } from "../triage/decision-input.js";
import { SubscriptionsView } from "./SubscriptionsView.jsx";
import { ACTIVE_TAB_KEY, CLEANER_SCAN_KEY } from "./subscription-run.js";

const gmail = { id: "g", email: "me@gmail.example", provider: "gmail", enabled: true };
const icloud = { id: "i", email: "me@icloud.example", provider: "icloud", enabled: true };
// Gmail's own id of message i, as Gmail's records carry it (no uid, no Message-ID header).
const gid = (i) => `18c2f0a1b2c3d4${String(i).padStart(2, "0")}`;
const message = (i, from, over = {}) => ({
  accountId: "g", seq: 0, messageId: gid(i), from, to: gmail.email, subject: `Issue ${i}`, body: "hi",
  unsubscribeLinks: [`https://${from.split("@")[1].replace(">", "")}/u`], ...over,
});

const settle = async () => {
  for (let i = 0; i < 20; i += 1) await act(async () => new Promise((r) => setTimeout(r, 0)));
};

let native;
let fetchEvents;
let inbox;
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(ACTIVE_TAB_KEY, "scan");
  vi.spyOn(console, "error").mockImplementation(() => {});
  // The decision engine is another area's, tested there; its input builder is the real one.
  registerService("triage", {
    decisionInputFor,
    evaluateMessage: async () => ({ route: "evaluated", classification: { status: "ok", category: "newsletter", confidence: 90 }, resolution: null, plannedActions: [] }),
  });
  fetchEvents = [];
  inbox = [];
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function install(handlers = {}) {
  native = installFakeNative({
    fetch_inbox_messages: () => {
      // The native side reports every account's outcome before it answers.
      for (const e of fetchEvents) native.emit("inbox:fetch:account", e);
      return inbox;
    },
    cancel_unsubscribe_subscription: () => null,
    ...handlers,
  });
}

function renderView(accounts, over = {}) {
  const activity = [];
  render(
    <SubscriptionsView
      isActive
      accounts={accounts}
      settings={{}}
      modelConfig={{ provider: "anthropic", apiKey: "k" }}
      rules={[]}
      customRules={[]}
      allowlist={[]}
      blockedSenders={[]}
      syncedContacts={[]}
      unsubscribeProtection={[]}
      unsubscribedSenders={new Set()}
      unsubscribedHistory={[]}
      onSaveSettings={() => {}}
      onSaveUnsubscribeProtection={() => {}}
      onSaveUnsubscribedSenders={() => {}}
      onAddActivity={(items) => activity.push(...items)}
      beginSidebarActivity={() => () => {}}
      onRegisterRunState={() => {}}
      {...over}
    />,
  );
  return { activity };
}

const ended = (account, status, extra = {}) => ({ accountId: account.id, email: account.email, provider: account.provider, status, count: 0, ...extra });
const CLEAN = /Your inbox is already clean/;

describe("an inbox the scan could not read", () => {
  it("is named with its reason, the clean card and stamp never show, and the stored plan says so", async () => {
    fetchEvents = [ended(gmail, "ok", { count: 1, listed: 1, windowTotal: 1 }), ended(icloud, "error", { error: "IMAP login failed: [AUTHENTICATIONFAILED] Authentication failed." })];
    inbox = [message(1, "Friend <friend@people.example>", { unsubscribeLinks: [] })];
    install();
    renderView([gmail, icloud]);
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    await settle();
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("1 inbox could not be fetched, so its mail is not in this scan:");
    expect(within(alert).getByText(icloud.email)).toBeTruthy();
    expect(alert.textContent).toContain("[AUTHENTICATIONFAILED] Authentication failed.");
    expect(screen.queryByText(CLEAN)).toBeNull();
    expect(screen.queryByText("No subscriptions found")).toBeNull();
    expect(screen.getByText("No subscriptions found in the mail that was read")).toBeTruthy();
    expect(document.querySelector(".stamp")).toBeNull();
    expect(JSON.parse(localStorage.getItem(CLEANER_SCAN_KEY)).fetchFailures).toEqual([
      { accountId: "i", email: icloud.email, provider: "icloud", error: "IMAP login failed: [AUTHENTICATIONFAILED] Authentication failed." },
    ]);
  });

  it("with every inbox failed there are no results at all, only the reasons", async () => {
    fetchEvents = [ended(icloud, "error", { error: "IMAP login failed: [AUTHENTICATIONFAILED] Authentication failed." })];
    install();
    renderView([icloud]);
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toContain(icloud.email);
    expect(screen.queryByText(/No subscriptions found/)).toBeNull();
    expect(screen.getByRole("button", { name: "Start Scanning" })).toBeTruthy();
  });

  it("an inbox read only in part says how much was left out, and the scan does not call the window clean", async () => {
    fetchEvents = [ended(gmail, "ok", { count: 500, listed: 500, windowTotal: 5000 })];
    inbox = [message(1, "Friend <friend@people.example>", { unsubscribeLinks: [] })];
    install();
    renderView([gmail]);
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    await settle();
    expect(screen.getByText(/Scanned the newest 500 of 5,000 messages in/).textContent).toContain(gmail.email);
    expect(screen.queryByText(CLEAN)).toBeNull();
    expect(JSON.parse(localStorage.getItem(CLEANER_SCAN_KEY)).fetchShortfalls).toEqual([
      { accountId: "g", email: gmail.email, scanned: 500, total: 5000, leftOut: 4500 },
    ]);
  });

  it("mail the fetch could not read is counted with its reason, and the scan does not call the window clean", async () => {
    fetchEvents = [ended(gmail, "ok", {
      count: 1, listed: 3, windowTotal: 3, unreadable: 2,
      unreadableReason: '429 Too Many Requests: {"error":{"code":429,"message":"User-rate limit exceeded."}}',
    })];
    inbox = [message(1, "Friend <friend@people.example>", { unsubscribeLinks: [] })];
    install();
    renderView([gmail]);
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    await settle();
    expect(screen.getByText(/could not be read/).textContent).toBe(
      `2 messages of ${gmail.email} could not be read: User-rate limit exceeded (429 Too Many Requests).`,
    );
    expect(screen.queryByText(/Scanned the newest/)).toBeNull();
    expect(screen.queryByText(CLEAN)).toBeNull();
    expect(screen.getByText("No subscriptions found in the mail that was read")).toBeTruthy();
  });
});

describe("a Subscriptions run", () => {
  it("whose trash failed in every inbox says so; the unsubscribe counts once where its mail came from", async () => {
    fetchEvents = [ended(gmail, "ok", { count: 1, listed: 1, windowTotal: 1 })];
    inbox = [message(1, "Shop <deals@shop.example>")];
    install({
      unsubscribe_subscription: () => ({ unsubscribedUrl: "https://shop.example/u", trashedCount: 0, unsubscribeOk: true, error: null, trashErrors: [
        'me@gmail.example: Batch trash 403 Forbidden: {"error":{"code":403,"message":"Insufficient Permission"}}',
        'me@icloud.example: Login failed: No("[AUTHENTICATIONFAILED] Authentication failed.")',
      ] }),
    });
    const feed = createActivityFeed(localStorage);
    renderView([gmail], { onAddActivity: feed.addActivityItems });
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Unsubscribe From 1 List" }));
    await settle();
    expect(screen.getByRole("heading", { name: "Unsubscribed, but the trash failed for 1 sender" })).toBeTruthy();
    expect(screen.queryByText("✓ Done")).toBeNull();
    expect(document.querySelector(".stamp")).toBeNull();
    // Each inbox's reason in the server's words, as every other failure reads.
    expect(
      screen.getByText(
        /could not be moved to Trash: me@gmail\.example: Batch trash: Insufficient Permission \(403 Forbidden\); me@icloud\.example: Login failed: Authentication failed$/,
      ),
    ).toBeTruthy();
    expect(feed.items[0]).toMatchObject({ accountId: "scanner", action: "unsubscribed", unsubscribeAccountId: "g" });
    expect(feed.items[0].reasoning).not.toMatch(/trashed 0 emails/);
    // The native command reports no counters of its own; a metric event on any other road
    // is counted by the feed as it comes, so this is the only count.
    expect(feed.metrics.g).toMatchObject({ unsubscribeTried: 1, unsubscribeCompleted: 1 });
  });

  it("settles the previews of the senders it handled and takes their mail out of the Cleaner's stored plan", async () => {
    fetchEvents = [ended(gmail, "ok", { count: 2, listed: 2, windowTotal: 2 })];
    inbox = [message(1, "Shop <deals@shop.example>"), message(2, "News <news@paper.example>")];
    install({
      unsubscribe_subscription: (a) =>
        a.senderEmail === "deals@shop.example"
          ? { unsubscribedUrl: "https://shop.example/u", trashedCount: 3, unsubscribeOk: true, error: null, trashErrors: [] }
          : { unsubscribedUrl: null, trashedCount: 0, unsubscribeOk: false, error: "No usable unsubscribe links found", trashErrors: [] },
    });
    const feed = createActivityFeed(localStorage);
    const preview = (i, from) => ({ id: `p${i}`, accountId: "g", messageId: `<w${i}@x>`, from, to: gmail.email, action: "archived", previewed: true, replay: { unsubscribeLinks: ["https://x/u"] }, timestamp: new Date() });
    feed.addActivityItems([preview(1, "Shop <deals@shop.example>"), preview(2, "News <news@paper.example>")]);
    renderView([gmail], { onAddActivity: feed.addActivityItems });
    fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
    await settle();
    expect(JSON.parse(localStorage.getItem(CLEANER_SCAN_KEY)).scannedMessages).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "Unsubscribe From 2 Lists" }));
    await settle();
    expect(feed.items.filter((i) => i.previewed).map((i) => i.id)).toEqual(["p2"]);
    const stored = JSON.parse(localStorage.getItem(CLEANER_SCAN_KEY));
    expect(stored.scannedMessages.map((r) => r.from)).toEqual(["News <news@paper.example>"]);
  });
});

describe("the Last scan card", () => {
  it("names the scan it shows, and offers no sender whose mail the record shows handled", async () => {
    install();
    const { buildSubscriptionSnapshot } = await import("../mailbox/scan-records.js");
    const { currentMessageRecord } = await import("../mailbox/message-record.js");
    const { SNAPSHOT_KEY } = await import("./subscription-run.js");
    // The Inbox Cleaner's scan left its subscription snapshot for this tab.
    const scanned = [message(1, "Shop <deals@shop.example>"), message(2, "Shop <deals@shop.example>"), message(3, "News <news@paper.example>")];
    const snapshot = buildSubscriptionSnapshot(scanned, { scanDays: 7, scannedAt: new Date().toISOString(), accountEmails: new Set([gmail.email]), unsubscribeProtection: [], unsubscribedSenders: new Set() });
    localStorage.setItem(SNAPSHOT_KEY, JSON.stringify(snapshot));
    renderView([gmail]);
    expect(screen.getByText("Review the most recent Inbox Cleaner scan before applying changes.")).toBeTruthy();
    expect(screen.getByText(/^2 subscriptions found/)).toBeTruthy();
    // The Cleaner archived one of the shop's messages: the shop is still offered for the other.
    act(() => currentMessageRecord().noteItems([{ accountId: "g", messageId: gid(1), action: "archived" }]));
    expect(screen.getByText(/^2 subscriptions found/)).toBeTruthy();
    act(() => currentMessageRecord().noteItems([{ accountId: "g", messageId: gid(2), action: "archived" }]));
    expect(screen.getByText(/^1 subscription found/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Review Last Scan" }));
    expect(screen.queryByText(/deals@shop\.example/)).toBeNull();
    expect(screen.getByText("News <news@paper.example>")).toBeTruthy();
    // Followed while shown: once the paper's mail is handled too, there is nothing to unsubscribe from.
    act(() => currentMessageRecord().noteItems([{ accountId: "g", messageId: gid(3), action: "trashed" }]));
    expect(screen.queryByText("News <news@paper.example>")).toBeNull();
    expect(screen.queryByRole("button", { name: /^Unsubscribe From/ })).toBeNull();
    // The Cleaner only moved their mail: nobody was unsubscribed, so the inbox is not
    // called clean, and the results say whose scan they are.
    expect(screen.queryByText(CLEAN)).toBeNull();
    expect(screen.queryByText("No subscriptions found")).toBeNull();
    expect(document.querySelector(".stamp")).toBeNull();
    expect(screen.getByText("No subscriptions left to review")).toBeTruthy();
    expect(screen.getByText("The 2 subscriptions found had their mail handled already (archived or trashed by another view). Nobody was unsubscribed.")).toBeTruthy();
    expect(screen.getByTestId("result-source").textContent).toMatch(/^These senders come from the Inbox Cleaner's scan of .+, not from a scan of this tab\.$/);
  });
});
