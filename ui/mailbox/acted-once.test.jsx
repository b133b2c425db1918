// Every road by which the page acts on a message reads the message record right before
// acting: a message the record shows acted on is not acted on again, whichever view acted
// first. The areas are loaded as the page registers them; only the native side is faked.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import "./register.js";
import "../briefings/register.js";
import "../triage/register.js";
import "../subscriptions/register.js";
import { serviceFor } from "../app/plugins.js";
import { anthropic, json, modelByPrompt, setUpShell, tearDownShell } from "../triage/test/engine-fixtures.js";
import { createPipelineCore } from "../triage/pipeline.js";
import { DropzoneView } from "../triage/DropzoneView.jsx";
import { DEFAULT_TRIAGE_SETTINGS, makeDefaultRules } from "../triage/vocabulary.js";
import { InboxCleaner } from "./InboxCleaner.jsx";
import { SubscriptionsView } from "../subscriptions/SubscriptionsView.jsx";
import { ACTIVE_TAB_KEY } from "../subscriptions/subscription-run.js";

const gmail = { id: "g1", provider: "gmail", email: "me@home.test", enabled: true, mode: "live" };
const blocked = [{ id: "b", domain: "vendor.test" }];
const rules = makeDefaultRules().map((r) => (r.category === "marketing" || r.category === "newsletter" ? { ...r, enabled: true } : r));
// Gmail's own id of message n: its records carry no uid and never the Message-ID header.
const gid = (n) => `18c2f0a1b2c3d4e${n}`;
const mail = (n, over = {}) => ({
  accountId: "g1",
  seq: 0,
  messageId: gid(n),
  from: "Pat <pat@vendor.test>",
  to: "me@home.test",
  subject: `Offer ${n}`,
  body: "Hi",
  unsubscribeLinks: [],
  inboundAuthenticated: true,
  ...over,
});

// What another view did: the record as the mailbox area registers it.
const actedOnElsewhere = (ref, action = "archived") => act(() => serviceFor("mailbox").messageRecord().noteItems([{ ...ref, action }]));
const settle = async () => {
  for (let i = 0; i < 20; i += 1) await act(async () => new Promise((r) => setTimeout(r, 0)));
};

let native;
beforeEach(() => {
  native = setUpShell({
    record_briefing_record: () => null,
    apply_briefing_outcome: () => true,
    list_briefing_schedules: () => [],
    apply_mail_action: () => null,
    fetch_inbox_messages: () => [mail(1), mail(2)],
    read_file: () =>
      ["From: Pat <pat@vendor.test>", "To: Me <me@home.test>", "Subject: Offer 1", "Message-ID: <m1@vendor.test>", "Content-Type: text/plain", "", "40% off."].join("\r\n"),
    unsubscribe_subscription: () => ({ unsubscribedUrl: "https://vendor.test/u", trashedCount: 1, unsubscribeOk: true, error: null, trashErrors: [] }),
    cancel_unsubscribe_subscription: () => null,
    // The dropped file's message, found in the account by its Message-ID as Gmail names it.
    inbound_verdict: (args) => ({ inboundAuthenticated: null, autoSubmitted: false, bulk: false, message: { accountId: args.accountId, messageId: gid(1) } }),
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(tearDownShell);

const sentFor = (n) => native.calls.filter((c) => c.cmd === "apply_mail_action" && c.args.messageId === gid(n)).length;

function pipelineOf(mode) {
  const feed = serviceFor("mailbox").createActivityFeed(localStorage);
  const state = { modelConfig: anthropic, rules, customRules: [], allowlist: [], blockedSenders: blocked, syncedContacts: [], accounts: [{ ...gmail, mode }], unsubscribeProtection: [], spamhausEnabled: false };
  const core = createPipelineCore({ inputs: () => state, feed, storage: localStorage });
  return { feed, state, core };
}

// Each road, driven as the user drives it, with message 1 acted on by another view first.
// `skipText` is what the road shows about the message it left alone.
const ROADS = [
  {
    road: "Live, new mail",
    others: 1,
    async run() {
      const { core, feed } = pipelineOf("live");
      actedOnElsewhere(mail(1), "archived");
      await core.handle(mail(1));
      await core.handle(mail(2));
      expect(feed.items.find((i) => i.messageId === mail(1).messageId).skippedReason).toMatch(/^Skipped: this message was already handled/);
    },
  },
  {
    road: "the going-live replay",
    others: 1,
    async run() {
      const { core, state } = pipelineOf("learning");
      await core.handle(mail(1));
      await core.handle(mail(2));
      actedOnElsewhere(mail(1), "trashed");
      state.accounts = [gmail];
      await core.replayLearningBacklog("g1");
    },
  },
  {
    road: "the Inbox Cleaner's apply",
    others: 1,
    async run() {
      render(<InboxCleaner isActive accounts={[gmail]} rules={rules} customRules={[]} modelConfig={anthropic} settings={{}} allowlist={[]} blockedSenders={blocked} unsubscribeProtection={[]} unsubscribedSenders={new Set()} />);
      fireEvent.click(screen.getByText("Scan Inbox"));
      await screen.findByRole("button", { name: "Clean 2 emails" });
      actedOnElsewhere(mail(1), "trashed");
      fireEvent.click(await screen.findByRole("button", { name: "Clean 1 email" }));
      await screen.findByText("✓ Inbox cleaned");
    },
  },
  {
    road: "the Subscriptions apply and trash",
    others: 0, // its trash is the native side's, by sender
    async run() {
      native.table.fetch_inbox_messages = () => [
        mail(1, { unsubscribeLinks: ["https://vendor.test/u"] }),
        mail(2, { from: "News <news@paper.test>", unsubscribeLinks: ["https://paper.test/u"] }),
      ];
      modelByPrompt(() => json("newsletter", 90));
      localStorage.setItem(ACTIVE_TAB_KEY, "scan");
      render(<SubscriptionsView isActive accounts={[gmail]} settings={{}} modelConfig={anthropic} unsubscribeProtection={[]} unsubscribedSenders={new Set()} unsubscribedHistory={[]} />);
      fireEvent.click(screen.getByRole("button", { name: "Start Scanning" }));
      await screen.findByText(/2 subscriptions found/);
      actedOnElsewhere(mail(1), "archived");
      fireEvent.click(await screen.findByRole("button", { name: /^Unsubscribe From 1 List/ }));
      await screen.findByText("✓ Done");
      expect(native.calls.filter((c) => c.cmd === "unsubscribe_subscription").map((c) => c.args.senderEmail)).toEqual(["news@paper.test"]);
      // Its mail went to Trash: the record holds it so, for every other view.
      expect(serviceFor("mailbox").messageRecord().entryOf(mail(2))).toMatchObject({ state: "acted", action: "trashed" });
    },
  },
  {
    road: "the Dropzone's Apply Rule",
    others: 0,
    async run() {
      modelByPrompt(() => json("marketing", 92));
      render(<DropzoneView modelConfig={anthropic} rules={rules} customRules={[]} accounts={[gmail]} settings={{ ...DEFAULT_TRIAGE_SETTINGS, spamhausEnabled: false }} />);
      await waitFor(() => expect(native.listening("webview:drag-drop")).toBe(true));
      await act(async () => native.emit("webview:drag-drop", { paths: ["/tmp/m1.eml"], position: { x: 1, y: 1 } }));
      await screen.findByTestId("drop-result");
      actedOnElsewhere({ accountId: "g1", messageId: gid(1) }, "archived");
      fireEvent.click(screen.getByRole("button", { name: "Apply Rule" }));
      await screen.findByText(/^Skipped: this message was already handled/);
    },
  },
];

describe("a message the record shows acted on is not acted on again", () => {
  it.each(ROADS)("$road", async ({ run, others }) => {
    await run();
    await settle();
    expect(sentFor(1)).toBe(0);
    expect(sentFor(2)).toBe(others);
  });
});

// Two roads at once: the second starts while the first's native call for the message is
// still pending, so only the claim in the record can keep it from acting too. Each provider
// kind carries its own id form: Gmail's 16 hex digits, Graph's long base64url ids, and on
// iCloud the RFC Message-ID with uid and uidValidity.
const KINDS = {
  gmail: { account: { id: "g1", provider: "gmail", email: "me@gmail.test" }, ids: (n) => ({ messageId: `18c2f0a1b2c3d4e${n}`, threadId: `18c2f0a1b2c3d4e${n}` }) },
  outlook: { account: { id: "o1", provider: "outlook", email: "me@outlook.test" }, ids: (n) => ({ messageId: `AAMkAGI2TG93AGQ3LTk0YzUtNGRmYy1hNzlmLTAwMDAwMDAwMDAwMQBGAAAAAAC${n}AAA=` }) },
  icloud: { account: { id: "i1", provider: "icloud", email: "me@icloud.test" }, ids: (n) => ({ messageId: `<m${n}@vendor.test>`, uid: 100 + n, uidValidity: 1700000000 }) },
};

function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k) };
}

// One gate for every call that changes mail at the server: calls wait until it opens.
function serverGate() {
  const waiting = [];
  let open = false;
  const hold = (answer) => (open ? answer : new Promise((resolve) => waiting.push(() => resolve(answer))));
  return {
    hold,
    get pending() {
      return waiting.length;
    },
    release() {
      open = true;
      for (const go of waiting.splice(0)) go();
    },
  };
}

function concurrentRoads(kind) {
  const { account: base, ids } = KINDS[kind];
  const account = { ...base, enabled: true, mode: "live" };
  const m1 = {
    accountId: account.id,
    seq: 1,
    ...ids(1),
    from: "Pat <pat@vendor.test>",
    to: account.email,
    subject: "Offer 1",
    body: "Hi",
    listId: "offers.vendor.test",
    unsubscribeLinks: ["https://vendor.test/u"],
    inboundAuthenticated: true,
  };
  const eml = ["From: Pat <pat@vendor.test>", `To: Me <${account.email}>`, "Subject: Offer 1", `Message-ID: ${m1.messageId}`, "Content-Type: text/plain", "", "40% off."].join("\r\n");
  const gate = serverGate();
  Object.assign(native.table, {
    apply_mail_action: () => gate.hold(null),
    unsubscribe_subscription: () => gate.hold({ unsubscribedUrl: "https://vendor.test/u", trashedCount: 1, unsubscribeOk: true, error: null, trashErrors: [] }),
    fetch_inbox_messages: () => [m1],
    read_file: () => eml,
  });
  modelByPrompt(() => json("newsletter", 92), 256);
  // What reached the server for the message: its mail actions and the sender's unsubscribe
  // (which trashes the sender's mail).
  const keyOf = serviceFor("mailbox").feedMessageKey;
  const actions = () =>
    native.calls.filter((c) => (c.cmd === "apply_mail_action" && keyOf(c.args) === keyOf(m1)) || c.cmd === "unsubscribe_subscription").length;
  // Each pipeline keeps its own store of the new mail it has seen (the message reached Live
  // again after a restart, as a watcher's catch-up hands it over), and shares the page's feed.
  const pipeline = (mode) => {
    const feed = serviceFor("mailbox").createActivityFeed(localStorage);
    const state = { modelConfig: anthropic, rules, customRules: [], allowlist: [], blockedSenders: blocked, syncedContacts: [], accounts: [{ ...account, mode }], unsubscribeProtection: [], spamhausEnabled: false };
    return { core: createPipelineCore({ inputs: () => state, feed, storage: memoryStorage() }), state };
  };
  const roads = {
    Live: async () => {
      const { core } = pipeline("live");
      return () => core.handle(m1);
    },
    replay: async () => {
      const { core, state } = pipeline("learning");
      await core.handle(m1);
      state.accounts = [account];
      return () => core.replayLearningBacklog(account.id);
    },
    "Cleaner apply": async () => {
      const view = within(render(<InboxCleaner isActive accounts={[account]} rules={rules} customRules={[]} modelConfig={anthropic} settings={{}} allowlist={[]} blockedSenders={blocked} unsubscribeProtection={[]} unsubscribedSenders={new Set()} />).container);
      fireEvent.click(view.getByText("Scan Inbox"));
      const button = await view.findByRole("button", { name: "Clean 1 email" });
      return async () => {
        fireEvent.click(button);
        await view.findByText("✓ Inbox cleaned");
      };
    },
    "Subscriptions apply and trash": async () => {
      localStorage.setItem(ACTIVE_TAB_KEY, "scan");
      const view = within(render(<SubscriptionsView isActive accounts={[account]} settings={{}} modelConfig={anthropic} unsubscribeProtection={[]} unsubscribedSenders={new Set()} unsubscribedHistory={[]} />).container);
      fireEvent.click(view.getByRole("button", { name: "Start Scanning" }));
      const button = await view.findByRole("button", { name: /^Unsubscribe From 1 List/ });
      return async () => {
        fireEvent.click(button);
        await view.findByText("✓ Done");
      };
    },
    "Dropzone Apply Rule": async () => {
      const view = within(render(<DropzoneView modelConfig={anthropic} rules={rules} customRules={[]} accounts={[account]} settings={{ ...DEFAULT_TRIAGE_SETTINGS, spamhausEnabled: false }} />).container);
      await waitFor(() => expect(native.listening("webview:drag-drop")).toBe(true));
      await act(async () => native.emit("webview:drag-drop", { paths: ["/tmp/m1.eml"], position: { x: 1, y: 1 } }));
      const button = await view.findByRole("button", { name: "Apply Rule" });
      return async () => fireEvent.click(button);
    },
  };
  return { roads, gate, actions };
}

const ROAD_NAMES = ["Live", "replay", "Cleaner apply", "Subscriptions apply and trash", "Dropzone Apply Rule"];
// The Dropzone names a dropped file's message by its Message-ID header, which only iCloud's
// records carry as their message id; on Gmail and Outlook it pairs with the other roads once
// the file is resolved to the provider's message.
const PAIRS = Object.keys(KINDS).flatMap((kind) =>
  ROAD_NAMES.flatMap((first) =>
    ROAD_NAMES.filter((second) => second !== first && (kind === "icloud" || (first !== "Dropzone Apply Rule" && second !== "Dropzone Apply Rule"))).map((second) => ({ kind, first, second })),
  ),
);

describe("two roads acting on one message at once act on it once", () => {
  it.each(PAIRS)("$kind: $first, then $second while the first is still at the server", async ({ kind, first, second }) => {
    const { roads, gate, actions } = concurrentRoads(kind);
    const startFirst = await roads[first]();
    const startSecond = await roads[second]();
    let firstDone;
    await act(async () => {
      firstDone = startFirst();
    });
    await waitFor(() => expect(gate.pending).toBe(1));
    let secondDone;
    await act(async () => {
      secondDone = startSecond();
    });
    await settle();
    await act(async () => gate.release());
    await act(async () => Promise.all([firstDone, secondDone]));
    await settle();
    expect(actions()).toBe(1);
    // Neither claim is left behind: the message is acted on for every view.
    expect(serviceFor("mailbox").messageRecord().entryOf({ accountId: KINDS[kind].account.id, ...KINDS[kind].ids(1) })?.state).toBe("acted");
  });
});
