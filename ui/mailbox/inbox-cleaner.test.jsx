import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { loadNativeContract } from "../test/native-contract.mjs";
import { registerService, resetRegistry, serviceFor } from "../app/plugins.js";
import { InboxCleaner } from "./InboxCleaner.jsx";
import { CleanerDone } from "./CleanerScreens.jsx";
import { LAST_SCAN_KEY } from "./scan-records.js";
import { readLastScan } from "./last-scan-store.js";
import { currentMessageRecord } from "./message-record.js";
import { decisionInputFor } from "../triage/decision-input.js";

const newsletters = { id: "newsletter", label: "Newsletters", category: "newsletter", threshold: 70, action: "archive", enabled: true };
const accounts = [{ id: "g", email: "me@home.example", provider: "gmail" }];
// A Gmail record: Gmail's own id, and no uid (only IMAP mail has one).
const message = (i, over = {}) => ({
  accountId: "g",
  seq: 0,
  messageId: `m${i}`,
  isRead: true,
  from: "Weekly <news@list.example>",
  to: "me@home.example",
  subject: `Issue ${i}`,
  body: "hello",
  unsubscribeLinks: [],
  listId: "<weekly.list.example>",
  ...over,
});

// The decision engine's answer for a newsletter; another area's engine, tested there.
const evaluations = [];
const replays = [];
function registerEngine() {
  const judge = async (input) => {
      if (input.subject === "boom") throw new Error("engine failed");
      const hit = input.from.includes("list.example");
      return {
        route: "evaluated",
        classification: { category: hit ? "newsletter" : "personal", confidence: 90, status: "ok" },
        resolution: hit
          ? { activeRule: newsletters, matchedRuleId: "newsletter", ruleAction: "archive", markAsRead: false }
          : { activeRule: null, matchedRuleId: null, ruleAction: null, markAsRead: false },
        trace: { steps: [] },
      };
  };
  registerService("triage", {
    decisionInputFor,
    evaluateMessage: async (input) => {
      evaluations.push(input);
      return judge(input);
    },
    // Replays from the stored classification: an allowlisted sender skips the rules.
    replayEvaluation: async (input, cached) => {
      replays.push({ input, cached });
      if ((input.allowlist ?? []).some((e) => input.from.includes(e.domain))) return { route: "allowlisted", classification: null, resolution: null, trace: { steps: [] } };
      return judge(input);
    },
  });
}

function view(over = {}) {
  const recorded = [];
  const props = {
    accounts,
    rules: [newsletters],
    customRules: [],
    modelConfig: { provider: "anthropic", apiKey: "k" },
    settings: { unsubscribeFailureAction: "leave" },
    unsubscribedSenders: new Set(),
    unsubscribeProtection: [],
    allowlist: [],
    blockedSenders: [],
    isActive: true,
    onRecordActivityItems: (items) => recorded.push(...items),
    ...over,
  };
  const utils = render(<InboxCleaner {...props} />);
  return { ...utils, recorded, rerender: (more) => utils.rerender(<InboxCleaner {...props} {...more} />) };
}

const settle = async () => {
  for (let i = 0; i < 20; i += 1) await act(async () => new Promise((r) => setTimeout(r, 0)));
};

beforeEach(() => {
  localStorage.clear();
  evaluations.length = 0;
  replays.length = 0;
  resetRegistry();
  registerEngine();
});
afterEach(cleanup);

describe("inbox cleaner", () => {
  it("asks for a model, then for a rule, before anything else", () => {
    installFakeNative({});
    const { rerender } = view({ modelConfig: { provider: "anthropic", apiKey: " " } });
    expect(screen.getByText("Go back and configure an AI model to use Inbox Cleaner.")).toBeTruthy();
    rerender({ modelConfig: { provider: "ollama", apiKey: "" }, rules: [{ ...newsletters, enabled: false }] });
    expect(screen.getByText("Go back and enable at least one rule to use Inbox Cleaner.")).toBeTruthy();
  });

  it("scans, counts a list once, archives all ten, and starts over without a last scan", async () => {
    const native = installFakeNative({
      fetch_inbox_messages: () => [...Array.from({ length: 10 }, (_, i) => message(i)), message(20, { from: "Ann <ann@friend.example>", listId: null }), message(21, { subject: "boom" })],
      apply_mail_action: () => null,
      log_debug: () => null,
    });
    const v = view();
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    expect(native.calls.find((c) => c.cmd === "fetch_inbox_messages").args).toEqual({ days: 1, accountIds: ["g"] });
    // the message's whole record goes to the engine, as live triage gives it
    expect(evaluations[0]).toMatchObject({ from: "Weekly <news@list.example>", accountEmail: "me@home.example", spamhausEnabled: true });
    expect(screen.getByRole("button", { name: "Clean 10 emails" })).toBeTruthy();
    // One card stands for the ten: every count of the pane is of e-mails.
    const matched = within(screen.getByRole("region", { name: "Matched messages" }));
    expect(matched.getAllByRole("listitem")).toHaveLength(1);
    expect(matched.getByText("10 of 10 emails shown")).toBeTruthy();
    expect(matched.getByRole("button", { name: /\(10\)$/ })).toBeTruthy();
    expect(within(screen.getByRole("region", { name: "Non-matching messages" })).getByText(/^\d+ of \d+ emails? shown$/)).toBeTruthy();
    expect(localStorage.getItem(LAST_SCAN_KEY)).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Clean 10 emails" }));
    await settle();
    expect(native.count("apply_mail_action")).toBe(10);
    expect(v.recorded.map((i) => i.action)).toEqual(Array(10).fill("archived"));
    expect(v.recorded[0].id).toBe("inbox-cleaner-g-m0-archived");
    expect(screen.getByText("✓ Inbox cleaned")).toBeTruthy();
    expect(screen.getByText("10 emails filtered by rules")).toBeTruthy();
    expect(localStorage.getItem(LAST_SCAN_KEY)).toBeNull();
    v.rerender({ isActive: false });
    v.rerender({ isActive: true });
    expect(screen.getByText("Scan Inbox")).toBeTruthy();
    expect(screen.queryByText("Last scan")).toBeNull();
  });

  it("a failed apply names the account by its e-mail where the native text names its id", async () => {
    installFakeNative({
      fetch_inbox_messages: () => [message(0)],
      apply_mail_action: () => {
        throw "Account g not found";
      },
      log_debug: () => null,
    });
    view();
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Clean 1 email" }));
    await settle();
    const shown = document.querySelector(".cleaner-error").textContent;
    expect(shown).toContain("Account me@home.example not found");
    expect(shown).not.toMatch(/Account g /);
  });

  it("shows a fetch failure on the idle screen", async () => {
    installFakeNative({ fetch_inbox_messages: () => Promise.reject("Gmail list failed: 401 Unauthorized") });
    view();
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    expect(screen.getByText("Gmail list failed: 401 Unauthorized")).toBeTruthy();
    expect(screen.getByText("Scan Inbox")).toBeTruthy();
  });

  it("cancel drops a scan still fetching, and its late answer changes nothing", async () => {
    let answer;
    installFakeNative({ fetch_inbox_messages: () => new Promise((r) => (answer = r)), log_debug: () => null });
    view();
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    expect(screen.getByText("Fetching messages from me@home.example")).toBeTruthy();
    fireEvent.click(screen.getByText("Cancel"));
    answer([message(1)]);
    await settle();
    expect(evaluations).toHaveLength(0);
    expect(screen.getByText("Scan Inbox")).toBeTruthy();
  });

  it("a kept message is neither applied nor counted, and its subscription is protected on apply", async () => {
    const native = installFakeNative({
      fetch_inbox_messages: () => [message(1, { listId: null, unsubscribeLinks: ["https://list.example/u"] }), message(2, { listId: null, from: "Other <o@list.example>" })],
      apply_mail_action: () => null,
      log_debug: () => null,
    });
    const saved = [];
    view({ onSaveUnsubscribeProtection: (entries) => saved.push(entries) });
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    expect(screen.getByRole("button", { name: "Clean 2 emails" })).toBeTruthy();
    fireEvent.click(screen.getAllByText("Keep →")[0]);
    expect(screen.getByText("Non-matching and kept messages")).toBeTruthy();
    expect(screen.getByText("KEPT")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clean 1 email" }));
    await settle();
    expect(native.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => c.args.messageId)).toEqual(["m2"]);
    expect(saved).toHaveLength(1);
    expect(saved[0][0]).toMatchObject({ key: "news@list.example", name: "Weekly", senderEmail: "news@list.example", deliveryKind: "direct" });
    expect(saved[0][0].id).toMatch(/^protect_\d+_[0-9a-z]+$/);
  });
});

describe("an open review follows the message record and the account list", () => {
  const outlook = { id: "o", email: "me@outlook.example", provider: "outlook" };
  const noted = (n, action = "archived") => currentMessageRecord().noteItems([{ accountId: "g", messageId: `m${n}`, action }]);

  it("mail acted on elsewhere and a removed account's mail leave it at once; Apply acts on what is left, each message once", async () => {
    const pending = [];
    const native = installFakeNative({
      fetch_inbox_messages: () => [...Array.from({ length: 8 }, (_, i) => message(i)), message(10, { accountId: "o" }), message(11, { accountId: "o" })],
      // The first four calls (the pool's width) hang until released: the record changes meanwhile.
      apply_mail_action: () => (pending.length < 4 ? new Promise((r) => pending.push(r)) : null),
      log_debug: () => null,
    });
    const v = view({ accounts: [...accounts, outlook] });
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    expect(screen.getByRole("button", { name: "Clean 10 emails" })).toBeTruthy();
    // The going-live replay acted on two of them while the review stayed open.
    act(() => {
      noted(0);
      noted(1, "trashed");
    });
    await settle();
    expect(screen.getByRole("button", { name: "Clean 8 emails" })).toBeTruthy();
    v.rerender({ accounts });
    await settle();
    expect(screen.getByRole("button", { name: "Clean 6 emails" })).toBeTruthy();
    expect((await readLastScan()).scannedMessages.map((r) => r.messageId)).toEqual(["m2", "m3", "m4", "m5", "m6", "m7"]);
    fireEvent.click(screen.getByRole("button", { name: "Clean 6 emails" }));
    await settle();
    expect(pending).toHaveLength(4);
    // m7 is acted on by another view while the first calls are in flight: it is not sent.
    act(() => noted(7));
    for (const release of pending) release(null);
    await settle();
    expect(native.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => c.args.messageId)).toEqual(["m2", "m3", "m4", "m5", "m6"]);
    expect(screen.getByText("5 emails filtered by rules")).toBeTruthy();
    expect(screen.getByText("1 email skipped: already handled since the scan")).toBeTruthy();
  });
});

describe("list changes", () => {
  it("an allowlisted sender leaves the plan without another model call", async () => {
    installFakeNative({
      fetch_inbox_messages: () => [message(1, { listId: null }), message(2, { listId: null, from: "Other <o@other.list.example>" })],
      log_debug: () => null,
    });
    const v = view();
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    expect(screen.getByRole("button", { name: "Clean 2 emails" })).toBeTruthy();
    const judged = evaluations.length;
    v.rerender({ allowlist: [{ domain: "other.list.example" }] });
    await settle();
    expect(screen.getByRole("button", { name: "Clean 1 email" })).toBeTruthy();
    expect(evaluations).toHaveLength(judged);
    expect(replays[0].cached).toMatchObject({ category: "newsletter", confidence: 90 });
    expect(replays[0].input).toHaveProperty("inReplyTo");
  });
});

describe("the last scan", () => {
  // The stand-in engine archives list.example mail; its replays deliver allowlisted senders.
  const stored = (i, over = {}) => ({
    ...message(i, { isRead: false }),
    category: "newsletter", confidence: 90, ruleAction: "archive", folder: null, ruleLabel: "Newsletters", matchedRuleId: "newsletter",
    markAsRead: false, shouldUnsubscribe: false, classificationStatus: "actionable", scanRoute: "evaluated", ...over,
  });
  const storedScan = (records) => ({ actions: [], scannedMessages: records, days: 30, scannedAt: new Date(2026, 2, 4, 9, 5).toISOString(), fetchFailures: [{ accountId: "gone", email: "old@gone.example", error: "Login failed" }],
    fetchShortfalls: [{ accountId: "gone", email: "old@gone.example", scanned: 500, total: 900, leftOut: 400 }] });
  const storedRecords = async () => (await readLastScan())?.scannedMessages.map((r) => r.messageId);

  it("is shown as the present makes it: gone accounts, acted-on messages and newly allowed senders leave it, and the card counts what Review shows", async () => {
    installFakeNative({ log_debug: () => null });
    localStorage.setItem(
      LAST_SCAN_KEY,
      JSON.stringify(storedScan([
        stored(1),
        stored(2), // archived since, by live triage
        stored(3, { accountId: "gone" }), // an account no longer connected
        stored(4, { from: "Promo <deals@list.example.org>", listId: null }), // a sender allowed since
        stored(5, { from: "Ann <ann@friend.example>", listId: null, ruleAction: null, classificationStatus: "allowed", category: "personal" }),
        stored(6, { from: "Club <c@club.example>", listId: null, ruleAction: null }), // stored as matched with nothing to do
      ])),
    );
    currentMessageRecord().noteItems([
      { id: "g-m2", accountId: "g", messageId: "m2", action: "archived" },
      { id: "g-m1", accountId: "g", messageId: "m1", action: "archived", previewed: true }, // a preview changed nothing
    ]);
    view({ allowlist: [{ id: "a", domain: "list.example.org" }] });
    await settle();
    expect(screen.getByText("1 actionable message found · 1 mail action · 0 unsubscribes · scanned Mar 4 at 9:05")).toBeTruthy();
    // What left for good leaves the stored copy too; the allowed sender's record stays there.
    expect(await storedRecords()).toEqual(["m1", "m4", "m5", "m6"]);
    fireEvent.click(screen.getByText("Review Last Scan"));
    await settle();
    expect(screen.getByRole("button", { name: "Clean 1 email" })).toBeTruthy();
    expect(screen.queryByText(/old@gone\.example/)).toBeNull();
    const matched = within(screen.getByRole("region", { name: "Matched messages" }));
    expect(matched.getAllByText("Explain")).toHaveLength(1);
    expect(matched.queryByRole("button", { name: /^Mark as read/ })).toBeNull();
    expect(within(screen.getByRole("region", { name: "Non-matching messages" })).getAllByText("NO ACTION")).toHaveLength(3);

    // Once every message is acted on there is no card at all.
    cleanup();
    currentMessageRecord().noteItems([{ id: "g-m1b", accountId: "g", messageId: "m1", action: "archived" }]);
    const w = view({ allowlist: [{ id: "a", domain: "list.example.org" }] });
    await settle();
    expect(screen.queryByText("Last scan")).toBeNull();
    w.unmount();
  });

  it.each([
    ["the Inbox Cleaner's own", undefined, "Review the most recent Inbox Cleaner scan before applying changes."],
    ["a Subscriptions scan", "subscriptions", "Review the most recent subscription scan before applying changes."],
  ])("names the scan it shows: %s", async (_which, source, text) => {
    installFakeNative({ log_debug: () => null });
    localStorage.setItem(LAST_SCAN_KEY, JSON.stringify({ ...storedScan([stored(1)]), ...(source ? { source } : {}) }));
    view();
    await settle();
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("is kept while the account list is still empty, and shown once the accounts are known", async () => {
    installFakeNative({ log_debug: () => null });
    localStorage.setItem(LAST_SCAN_KEY, JSON.stringify(storedScan([stored(1), stored(2)])));
    const w = view({ accounts: [] });
    await settle();
    expect(screen.queryByText("Last scan")).toBeNull();
    expect(await storedRecords()).toEqual(["m1", "m2"]);
    w.rerender({ accounts });
    await settle();
    expect(screen.getByText(/^2 actionable messages found/)).toBeTruthy();
  });

  it("a subscription kept since the scan is no longer unsubscribed", async () => {
    installFakeNative({ log_debug: () => null });
    const unsub = (i, over) => stored(i, { listId: null, unsubscribeLinks: ["https://list.example/u"], ruleAction: null, shouldUnsubscribe: true, ...over });
    localStorage.setItem(LAST_SCAN_KEY, JSON.stringify({ encoding: "raw", payload: JSON.stringify(storedScan([unsub(1), unsub(2, { from: "Other <o@other.example>" })])) }));
    // Replays keep the stored plan here, so only the protection list changes it.
    registerService("triage", { ...serviceFor("triage"), replayEvaluation: undefined });
    view({ unsubscribeProtection: [{ key: "news@list.example" }] });
    await settle();
    expect(screen.getByText("1 actionable message found · 0 mail actions · 1 unsubscribe · scanned Mar 4 at 9:05")).toBeTruthy();
    fireEvent.click(screen.getByText("Review Last Scan"));
    await settle();
    expect(screen.getByRole("button", { name: "Clean 1 unsub" })).toBeTruthy();
    expect(screen.getByText("NO ACTION")).toBeTruthy();
  });

  it("keeping a subscription from its explanation protects it and takes it out of the plan", async () => {
    installFakeNative({ log_debug: () => null });
    const stored = {
      actions: [],
      scannedMessages: [
        {
          ...message(1, { listId: "<weekly.list.example>", unsubscribeLinks: ["https://list.example/u"] }),
          category: "newsletter", confidence: 90, ruleAction: null, folder: null, markAsRead: false,
          shouldUnsubscribe: true, ruleLabel: null, classificationStatus: "actionable", scanRoute: "evaluated",
        },
      ],
      days: 7,
      scannedAt: new Date().toISOString(),
    };
    localStorage.setItem(LAST_SCAN_KEY, JSON.stringify(stored));
    registerService("triage", { ...serviceFor("triage"), replayEvaluation: undefined });
    const saved = [];
    view({ onSaveUnsubscribeProtection: (entries) => saved.push(entries) });
    await settle();
    fireEvent.click(screen.getByText("Review Last Scan"));
    await settle();
    fireEvent.click(screen.getByText("Explain"));
    expect(screen.getByText("UNSUBSCRIBE")).toBeTruthy();
    fireEvent.click(screen.getByText("Keep this subscription"));
    await settle();
    expect(saved[0]).toEqual([expect.objectContaining({ key: "<weekly.list.example>", deliveryKind: "list", listId: "<weekly.list.example>" })]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("No messages from the past 7 days matched your rules.")).toBeTruthy();
  });
});

describe("a provider asking the scan to slow down", () => {
  it("the row says what it waits for and for how long, then goes back to fetching", async () => {
    let answer;
    const gmail = { accountId: "g", email: "me@home.example", provider: "gmail" };
    const native = installFakeNative({
      fetch_inbox_messages: () => {
        native.emit("inbox:fetch:account", { ...gmail, status: "fetching" });
        native.emit("inbox:fetch:account", { ...gmail, status: "waiting", count: 0, retryInSeconds: 12 });
        return new Promise((r) => (answer = r));
      },
      log_debug: () => null,
    });
    view({ accounts });
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    const row = () => screen.getByText("me@home.example").closest("li");
    expect(row().textContent).toContain("Waiting");
    expect(row().textContent).toContain("Gmail asked us to slow down: retrying in 12 s");
    native.emit("inbox:fetch:account", { ...gmail, status: "fetching" });
    await settle();
    expect(row().textContent).not.toContain("slow down");
    expect(row().textContent).toContain("Fetching");
    native.emit("inbox:fetch:account", { ...gmail, status: "ok", count: 1 });
    answer([message(1, { from: "Ann <ann@friend.example>", listId: null })]);
    await settle();
    // A wait is not a failure: nothing is named as missing.
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("waits counted down on a clock the test moves", () => {
  const gmail = { accountId: "g", email: "me@home.example", provider: "gmail" };
  // Every pending step runs, the clock standing still.
  const flush = async () => {
    for (let i = 0; i < 100; i += 1) await act(async () => vi.advanceTimersByTimeAsync(0));
  };
  const tick = (ms) => act(async () => vi.advanceTimersByTimeAsync(ms));
  beforeEach(() => {
    // The native build is asked what it offers on the real clock.
    loadNativeContract();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it("the scan row counts its wait down each second, and a newer notice starts it again", async () => {
    let answer;
    const native = installFakeNative({
      fetch_inbox_messages: () => {
        native.emit("inbox:fetch:account", { ...gmail, status: "waiting", count: 0, retryInSeconds: 12 });
        return new Promise((r) => (answer = r));
      },
      log_debug: () => null,
    });
    view({ accounts });
    fireEvent.click(screen.getByText("Scan Inbox"));
    await flush();
    const row = () => screen.getByText("me@home.example").closest("li").textContent;
    expect(row()).toContain("retrying in 12 s");
    await tick(1000);
    expect(row()).toContain("retrying in 11 s");
    await tick(3000);
    expect(row()).toContain("retrying in 8 s");
    native.emit("inbox:fetch:account", { ...gmail, status: "waiting", count: 0, retryInSeconds: 30 });
    await flush();
    expect(row()).toContain("retrying in 30 s");
    // The page's one fetch at a time is given back.
    answer([]);
    await flush();
  });

  it("the apply screen shows an account's wait while its actions wait, then names what its provider would not let us do", async () => {
    const held = [];
    const native = installFakeNative({
      fetch_inbox_messages: () => [message(0), message(1, { listId: null, from: "Deals <deals@list.example>" })],
      apply_mail_action: () => new Promise((_resolve, reject) => held.push(() => reject({ message: "Modify failed: 429", throttled: true }))),
      log_debug: () => null,
    });
    view();
    fireEvent.click(screen.getByText("Scan Inbox"));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Clean 2 emails" }));
    await flush();
    expect(screen.getByText("Applying rules")).toBeTruthy();
    native.emit("mail:action:wait", { ...gmail, status: "waiting", retryInSeconds: 12 });
    await flush();
    const waiting = () => document.querySelector(".cleaner-waits")?.textContent ?? "";
    expect(waiting()).toContain("me@home.example");
    expect(waiting()).toContain("Gmail asked us to slow down: retrying in 12 s");
    await tick(2000);
    expect(waiting()).toContain("retrying in 10 s");
    native.emit("mail:action:wait", { ...gmail, status: "acting" });
    await flush();
    expect(waiting()).toBe("");
    held.splice(0).forEach((refuse) => refuse());
    await flush();
    await vi.waitFor(() => expect(document.querySelector(".cleaner-error")).toBeTruthy());
    const shown = document.querySelector(".cleaner-error").textContent;
    expect(shown).toContain("Applied 0/2 mail actions");
    expect(screen.getByRole("heading", { name: "Nothing was cleaned" })).toBeTruthy();
    expect(shown).toMatch(/2 emails were not changed because Gmail kept asking us to slow down \((Issue 0, Issue 1|Issue 1, Issue 0)\); they stay in the last scan to try again later\./);
    // Both stay for a later apply (the stored scan is written in the background).
    await vi.waitFor(async () => expect((await readLastScan())?.actions.map((a) => a.messageId).sort()).toEqual(["m0", "m1"]));
  });

  it("the refused account's wait goes once it is sent no more, while the other goes on; waits of accounts outside the apply are not shown", async () => {
    const two = [...accounts, { id: "o", email: "me@outlook.example", provider: "outlook" }];
    const held = { g: [], o: [] };
    const native = installFakeNative({
      fetch_inbox_messages: () => [message(0), message(1, { accountId: "o", messageId: "AAMk1", to: "me@outlook.example" })],
      apply_mail_action: (a) => new Promise((resolve, reject) => held[a.accountId].push({ resolve, reject })),
      log_debug: () => null,
    });
    view({ accounts: two });
    fireEvent.click(screen.getByText("Scan Inbox"));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Clean 2 emails" }));
    await flush();
    const waiting = () => document.querySelector(".cleaner-waits")?.textContent ?? "";
    native.emit("mail:action:wait", { accountId: "g", email: "me@home.example", provider: "gmail", status: "waiting", retryInSeconds: 12 });
    native.emit("mail:action:wait", { accountId: "x", email: "other@live.example", provider: "gmail", status: "waiting", retryInSeconds: 9 });
    await flush();
    expect(waiting()).toContain("me@home.example");
    expect(waiting()).not.toContain("other@live.example");
    // Gmail's action ends refused for good, with no notice that its requests go on.
    held.g.splice(0).forEach((h) => h.reject({ message: "Modify failed: 429", throttled: true }));
    await flush();
    expect(screen.getByText("Applying rules")).toBeTruthy();
    expect(waiting()).toBe("");
    held.o.splice(0).forEach((h) => h.resolve(null));
    await vi.waitFor(() => expect(screen.getByRole("heading", { name: "Inbox partly cleaned" })).toBeTruthy());
  });
});

describe("inboxes that could not be fetched", () => {
  const two = [...accounts, { id: "i", email: "me@icloud.example", provider: "icloud" }];
  const refused = { accountId: "i", email: "me@icloud.example", provider: "icloud", status: "error", error: "IMAP login failed: AUTHENTICATIONFAILED" };

  it("the row shows the failure while fetching, and the preview names the inbox instead of calling it clean", async () => {
    let answer;
    const native = installFakeNative({
      fetch_inbox_messages: () => {
        native.emit("inbox:fetch:account", { accountId: "g", email: "me@home.example", provider: "gmail", status: "fetching" });
        native.emit("inbox:fetch:account", { ...refused, status: "fetching" });
        native.emit("inbox:fetch:account", refused);
        return new Promise((r) => (answer = r));
      },
      log_debug: () => null,
    });
    view({ accounts: two });
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    const row = screen.getByText("me@icloud.example").closest("li");
    expect(row.textContent).toContain("Failed");
    expect(row.textContent).toContain("IMAP login failed: AUTHENTICATIONFAILED");
    native.emit("inbox:fetch:account", { accountId: "g", email: "me@home.example", provider: "gmail", status: "ok", count: 1 });
    answer([message(1, { from: "Ann <ann@friend.example>", listId: null })]);
    await settle();
    expect(screen.getByText("1 inbox could not be fetched, so its mail is not in this scan:")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("me@icloud.example: IMAP login failed: AUTHENTICATIONFAILED");
    expect(screen.queryByText("No messages from the past 1 day matched your rules.")).toBeNull();
    expect(screen.getByText("No messages from the past 1 day matched your rules in the inboxes that were fetched.")).toBeTruthy();
  });

  it("with every inbox failed there is no preview, only why, on the idle screen", async () => {
    const native = installFakeNative({
      fetch_inbox_messages: () => {
        native.emit("inbox:fetch:account", { ...refused, status: "fetching" });
        native.emit("inbox:fetch:account", refused);
        native.emit("inbox:fetch:account", { accountId: "g", email: "me@home.example", provider: "gmail", status: "error", error: "REFRESH_EXPIRED" });
        return [];
      },
      log_debug: () => null,
    });
    view({ accounts: two });
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    expect(screen.getByText("2 inboxes could not be fetched, so their mail is not in this scan:")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("me@home.example: REFRESH_EXPIRED");
    expect(screen.queryByText(/messages? classified/)).toBeNull();
    expect(screen.getByText("Scan Inbox")).toBeTruthy();
    expect(localStorage.getItem(LAST_SCAN_KEY)).toBeNull();
  });

  it("a scan after a cancel waits for the abandoned fetch, whose events never reach it", async () => {
    const answers = [];
    const native = installFakeNative({ fetch_inbox_messages: () => new Promise((r) => answers.push(r)), log_debug: () => null });
    view();
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    fireEvent.click(screen.getByText("Cancel"));
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    // The first fetch is still running on the native side and reports its end.
    native.emit("inbox:fetch:account", { accountId: "g", email: "me@home.example", provider: "gmail", status: "ok", count: 3 });
    native.emit("inbox:fetch:progress", { fraction: 1 });
    await settle();
    expect(native.count("fetch_inbox_messages")).toBe(1);
    expect(screen.getByText("Connecting…")).toBeTruthy();
    expect(screen.getByText("me@home.example").closest("li").textContent).toContain("Queued");
    answers[0]([message(1)]);
    await settle();
    expect(native.count("fetch_inbox_messages")).toBe(2);
    expect(evaluations).toHaveLength(0);
    native.emit("inbox:fetch:progress", { fraction: 0.5 });
    await settle();
    expect(screen.getByText("Gathering messages…")).toBeTruthy();
    answers[1]([message(2)]);
    await settle();
    expect(evaluations.map((e) => e.subject)).toEqual(["Issue 2"]);
  });
});

describe("the plan after an apply", () => {
  const three = () => [1, 2, 3].map((i) => message(i, { listId: `<l${i}.list.example>` }));
  const storedPlan = async () => {
    const { readLastScan } = await import("./last-scan-store.js");
    return readLastScan();
  };

  it("a re-match during and after the run stores nothing, and the tab comes back without a last scan", async () => {
    let release;
    const native = installFakeNative({
      fetch_inbox_messages: three,
      apply_mail_action: (args) => (args.messageId === "m3" ? new Promise((r) => (release = r)) : null),
      log_debug: () => null,
    });
    const v = view();
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    expect(localStorage.getItem(LAST_SCAN_KEY)).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Clean 3 emails" }));
    await settle();
    // A crash now must not offer the mail already moved.
    expect(localStorage.getItem(LAST_SCAN_KEY)).toBeNull();
    v.rerender({ allowlist: [{ domain: "elsewhere.example" }] });
    await settle();
    release(null);
    await settle();
    expect(screen.getByText("✓ Inbox cleaned")).toBeTruthy();
    v.rerender({ allowlist: [{ domain: "elsewhere.example" }, { domain: "more.example" }] });
    await settle();
    expect(native.count("apply_mail_action")).toBe(3);
    expect(localStorage.getItem(LAST_SCAN_KEY)).toBeNull();
    v.rerender({ isActive: false });
    v.rerender({ isActive: true });
    await settle();
    expect(screen.getByText("Scan Inbox")).toBeTruthy();
    expect(screen.queryByText("Last scan")).toBeNull();
  });

  it("a cancel mid-run keeps only what was not applied, and a change that lands after it leaves too", async () => {
    const held = {};
    installFakeNative({
      fetch_inbox_messages: three,
      apply_mail_action: (args) => (args.messageId === "m1" ? null : new Promise((r) => (held[args.messageId] = r))),
      log_debug: () => null,
    });
    view();
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Clean 3 emails" }));
    await settle();
    fireEvent.click(screen.getByText("Cancel"));
    await settle();
    expect((await storedPlan()).actions.map((a) => a.messageId)).toEqual(["m2", "m3"]);
    expect(screen.getByText(/^2 actionable messages found/)).toBeTruthy();
    held.m2(null);
    await settle();
    expect((await storedPlan()).actions.map((a) => a.messageId)).toEqual(["m3"]);
    fireEvent.click(screen.getByText("Review Last Scan"));
    await settle();
    expect(screen.getByRole("button", { name: "Clean 1 email" })).toBeTruthy();
  });
});

describe("grouped cards", () => {
  it("Keep → keeps all ten messages of a list, ← Back returns them all, and apply leaves them alone", async () => {
    const native = installFakeNative({
      fetch_inbox_messages: () => [...Array.from({ length: 10 }, (_, i) => message(i)), message(20, { from: "Other <o@other.list.example>", listId: null })],
      apply_mail_action: () => null,
      log_debug: () => null,
    });
    view();
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    expect(screen.getByRole("button", { name: "Clean 11 emails" })).toBeTruthy();
    const listCard = () => screen.getByText("Issue 0").closest("li");
    fireEvent.click(within(listCard()).getByText("Keep →"));
    expect(screen.getByRole("button", { name: "Clean 1 email" })).toBeTruthy();
    expect(listCard().textContent).toContain("KEPT");
    expect(listCard().textContent).toContain("10 messages of this list");
    fireEvent.click(within(listCard()).getByText("← Back"));
    expect(screen.getByRole("button", { name: "Clean 11 emails" })).toBeTruthy();
    expect(screen.queryByText("KEPT")).toBeNull();
    fireEvent.click(within(listCard()).getByText("Keep →"));
    fireEvent.click(screen.getByRole("button", { name: "Clean 1 email" }));
    await settle();
    expect(native.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => c.args.messageId)).toEqual(["m20"]);
  });

  it("every classified message shows: a card standing for a list says how many it holds", async () => {
    const lists = Array.from({ length: 20 }, (_, i) => message(i, { from: "Club <club@other.example>", listId: `<club${i % 4}.other.example>` }));
    installFakeNative({ fetch_inbox_messages: () => lists, log_debug: () => null });
    view();
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    expect(screen.getByText("20 messages classified")).toBeTruthy();
    expect(screen.getAllByText(/5 messages of this list/)).toHaveLength(4);
  });
});

describe("the done screen", () => {
  // What it says of new mail follows the accounts' modes: Learning mode acts on nothing.
  it.each([
    ["every account live", [{ id: "a", mode: "live" }, { id: "b" }], "From now on, Tovrand handles new emails automatically."],
    ["the one account learning", [{ id: "a", mode: "learning" }], "Your account is in Learning mode: Tovrand only shows what it would do with new emails until you switch to Live."],
    ["every enabled account learning", [{ id: "a", mode: "learning" }, { id: "b", mode: "learning" }, { id: "c", mode: "live", enabled: false }], "Your accounts are in Learning mode: Tovrand only shows what it would do with new emails until you switch to Live."],
    ["some learning, some live", [{ id: "a", mode: "learning" }, { id: "b", mode: "live" }], "From now on, Tovrand handles new emails automatically in your Live accounts; in Learning mode it only shows what it would do."],
    ["no enabled account", [{ id: "a", enabled: false }], "No account is enabled, so Tovrand is not watching for new emails."],
  ])("with %s", (_name, accounts, line) => {
    render(<CleanerDone outcome={{ filtered: 2, unsubscribed: 0, trashedInstead: 0 }} failureCount={0} accounts={accounts} onAgain={() => {}} />);
    expect(screen.getByText(line)).toBeTruthy();
  });

  const linked = (i) => message(i, { listId: null, unsubscribeLinks: ["https://list.example/u"] });
  it.each([
    ["every action refused", [message(1, { listId: null }), message(2, { listId: null })], { apply_mail_action: () => Promise.reject("Account g not found") }, "Nothing was cleaned", []],
    [
      "unsubscribe failed, mail trashed instead",
      [linked(1)],
      { apply_mail_action: () => null, auto_unsubscribe: () => Promise.reject("browser helper failed") },
      "✓ Inbox cleaned",
      ["1 sender could not be unsubscribed; their mail was trashed instead"],
    ],
  ])("%s", async (_name, inbox, handlers, headline, lines) => {
    installFakeNative({ fetch_inbox_messages: () => inbox, log_debug: () => null, ...handlers });
    view({ settings: { unsubscribeFailureAction: "trash", autoUnsubscribeByDefault: true } });
    fireEvent.click(screen.getByText("Scan Inbox"));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /^Clean / }));
    await settle();
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe(headline);
    for (const line of lines) expect(screen.getByText(line)).toBeTruthy();
    expect(screen.queryByText(/filtered by rules/)).toBeNull();
    expect(screen.queryByText(/unsubscribed$/)).toBeNull();
  });
});
