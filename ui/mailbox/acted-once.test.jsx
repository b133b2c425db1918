// Every road by which the page acts on a message reads the message record right before
// acting: a message the record shows acted on is not acted on again, whichever view acted
// first. The areas are loaded as the page registers them; only the native side is faked.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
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
