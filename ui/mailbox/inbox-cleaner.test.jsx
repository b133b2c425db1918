import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { registerService, resetRegistry } from "../app/plugins.js";
import { InboxCleaner } from "./InboxCleaner.jsx";
import { LAST_SCAN_KEY } from "./scan-records.js";

const newsletters = { id: "newsletter", label: "Newsletters", category: "newsletter", threshold: 70, action: "archive", enabled: true };
const accounts = [{ id: "g", email: "me@home.example", provider: "gmail" }];
const message = (i, over = {}) => ({
  accountId: "g",
  seq: i,
  uid: i,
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
    // in-reply-to and references are left out of the first evaluation
    expect(evaluations[0]).not.toHaveProperty("inReplyTo");
    expect(screen.getByRole("button", { name: "Clean 1 email" })).toBeTruthy();
    expect(localStorage.getItem(LAST_SCAN_KEY)).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Clean 1 email" }));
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
  it("offers the stored scan, and a subscription kept since then is no longer unsubscribed", async () => {
    installFakeNative({ log_debug: () => null });
    const record = (i, over) => ({
      ...message(i, { listId: null, unsubscribeLinks: ["https://list.example/u"] }),
      category: "newsletter",
      confidence: 90,
      ruleAction: null,
      folder: null,
      markAsRead: false,
      shouldUnsubscribe: true,
      classificationStatus: "actionable",
      scanRoute: "evaluated",
      ...over,
    });
    const stored = {
      actions: [],
      scannedMessages: [record(1), record(2, { from: "Other <o@other.example>", ruleAction: "archive" })],
      days: 30,
      scannedAt: new Date(2026, 2, 4, 9, 5).toISOString(),
    };
    localStorage.setItem(LAST_SCAN_KEY, JSON.stringify({ encoding: "raw", payload: JSON.stringify(stored) }));
    view({ unsubscribeProtection: [{ key: "news@list.example" }] });
    await settle();
    expect(screen.getByText("2 actionable messages found · 0 mail actions · 2 unsubscribes · scanned Mar 4 at 9:05")).toBeTruthy();
    fireEvent.click(screen.getByText("Review Last Scan"));
    await settle();
    // the kept sender's record had nothing but its unsubscribe, so it drops out of the plan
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
