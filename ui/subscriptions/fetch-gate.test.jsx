// The Inbox Cleaner and the Subscriptions tab both start native inbox fetches, whose events
// carry no scan of their own. The page lets one fetch run at a time, so the events of one
// tab's fetch never show in the other tab's scan.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, within } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { registerService } from "../app/plugins.js";
import "../mailbox/register.js";
import { InboxCleaner } from "../mailbox/InboxCleaner.jsx";
import { SubscriptionsView } from "./SubscriptionsView.jsx";
import { ACTIVE_TAB_KEY } from "./subscription-run.js";
import { decisionInputFor } from "../triage/decision-input.js";

const gmail = { id: "g", email: "me@gmail.example", provider: "gmail", enabled: true };
const message = (i) => ({
  accountId: "g", seq: i, uid: i, messageId: `<m${i}@x>`, from: `News <n${i}@paper.example>`, to: gmail.email,
  subject: `Issue ${i}`, body: "hi", unsubscribeLinks: [`https://paper.example/u${i}`], listId: null,
});

const settle = async () => {
  for (let i = 0; i < 20; i += 1) await act(async () => new Promise((r) => setTimeout(r, 0)));
};

// Both tabs as the frame mounts them, each in its own container.
function renderBoth() {
  const shared = {
    isActive: true, accounts: [gmail], settings: {}, modelConfig: { provider: "anthropic", apiKey: "k" },
    rules: [{ id: "newsletter", label: "Newsletters", category: "newsletter", threshold: 70, action: "archive", enabled: true }], customRules: [],
    allowlist: [], blockedSenders: [], syncedContacts: [], unsubscribeProtection: [], unsubscribedSenders: new Set(),
    beginSidebarActivity: () => () => {}, onRegisterRunState: () => {},
  };
  const cleaner = render(<InboxCleaner {...shared} onRecordActivityItems={() => {}} onSaveUnsubscribeProtection={() => {}} />).container;
  const subs = render(
    <SubscriptionsView {...shared} unsubscribedHistory={[]} onSaveSettings={() => {}} onSaveUnsubscribeProtection={() => {}} onSaveUnsubscribedSenders={() => {}} onAddActivity={() => {}} />,
  ).container;
  return { cleaner, subs };
}

const rowText = (container) => [...container.querySelectorAll("li")].find((li) => li.textContent.includes(gmail.email))?.textContent ?? "";

let native;
let answers;
let subjects;
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(ACTIVE_TAB_KEY, "scan");
  vi.spyOn(console, "error").mockImplementation(() => {});
  answers = [];
  subjects = [];
  // The decision engine is another area's, tested there; here it only records what it saw.
  registerService("triage", {
    decisionInputFor,
    evaluateMessage: async (input) => {
      subjects.push(input.subject);
      return { route: "evaluated", classification: { status: "ok", category: "newsletter", confidence: 90 }, resolution: null, plannedActions: [] };
    },
  });
  native = installFakeNative({ fetch_inbox_messages: () => new Promise((r) => answers.push(r)), log_debug: () => null });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const fetching = { accountId: "g", email: gmail.email, provider: "gmail", status: "fetching" };
const ended = { accountId: "g", email: gmail.email, provider: "gmail", status: "ok", count: 1 };

describe("one inbox fetch at a time across the tabs", () => {
  it.each([
    ["the Inbox Cleaner's fetch, then the Subscriptions scan", "cleaner", "Scan Inbox", "subs", "Start Scanning"],
    ["the Subscriptions fetch, then the Inbox Cleaner's scan", "subs", "Start Scanning", "cleaner", "Scan Inbox"],
  ])("%s: the second waits, sees none of the first's events, and gets only its own mail", async (_name, first, firstStart, second, secondStart) => {
    const views = renderBoth();
    fireEvent.click(within(views[first]).getByRole("button", { name: firstStart }));
    await settle();
    fireEvent.click(within(views[second]).getByRole("button", { name: secondStart }));
    await settle();
    expect(native.count("fetch_inbox_messages")).toBe(1);

    // The first fetch reports its account and progress: only the first tab shows them.
    native.emit("inbox:fetch:account", fetching);
    native.emit("inbox:fetch:progress", { fraction: 0.8 });
    await settle();
    expect(rowText(views[first])).toContain("Fetching");
    expect(rowText(views[second])).toContain("Queued");
    expect(rowText(views[second])).not.toContain("Fetching");
    expect(within(views[first]).getByText("Gathering messages…")).toBeTruthy();
    expect(within(views[second]).getByText("Connecting…")).toBeTruthy();

    native.emit("inbox:fetch:account", ended);
    answers[0]([message(1)]);
    await settle();
    // Only now does the second tab's fetch start, and its events are its own.
    expect(native.count("fetch_inbox_messages")).toBe(2);
    expect(subjects).toEqual(["Issue 1"]);
    native.emit("inbox:fetch:account", fetching);
    await settle();
    expect(rowText(views[second])).toContain("Fetching");
    answers[1]([message(2)]);
    await settle();
    expect(subjects).toEqual(["Issue 1", "Issue 2"]);
  });

  it("a Subscriptions scan cancelled while it waits gives its turn back", async () => {
    const views = renderBoth();
    fireEvent.click(within(views.cleaner).getByRole("button", { name: "Scan Inbox" }));
    await settle();
    fireEvent.click(within(views.subs).getByRole("button", { name: "Start Scanning" }));
    await settle();
    fireEvent.click(within(views.subs).getByRole("button", { name: "Cancel scan" }));
    answers[0]([message(1)]);
    await settle();
    expect(native.count("fetch_inbox_messages")).toBe(1);
    // The next scan, from either tab, fetches at once.
    fireEvent.click(within(views.subs).getByRole("button", { name: "Start Scanning" }));
    await settle();
    expect(native.count("fetch_inbox_messages")).toBe(2);
  });
});
