// Every path that judges mail decides as live triage does: the same four messages go
// through new-mail triage, the going-live replay, the Inbox Cleaner, the onboarding review,
// the Subscriptions scan and the Dropzone (a file of the message, judged with the verdict the
// native side reads from its headers), each through its registered entry point with the
// real engine, and every path plans the same mail action.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import "../app/areas.js";
import { serviceFor, slotFor, viewFor } from "../app/plugins.js";
import { resetDecisionCaches } from "../triage/decision.js";
import { makeDefaultRules } from "../triage/vocabulary.js";
import { anthropic, json, modelByPrompt, setUpShell, tearDownShell } from "../triage/test/engine-fixtures.js";
import { readLastScan } from "../mailbox/last-scan-store.js";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { runNativeCommand } from "./native-contract.mjs";

const me = "me@home.example";
const account = { id: "g", email: me, provider: "gmail", enabled: true, mode: "live", autoUnsubscribeEnabled: false };
const rules = makeDefaultRules().map((r) => (r.category === "newsletter" ? { ...r, enabled: true } : r));
const settings = { spamhausEnabled: false, markAsReadByDefault: false, markAsReadNoMatterWhat: false, unsubscribeFailureAction: "leave" };

// Generous waits: the machine may be busy; each wait ends on the event it needs.
const WAIT = { timeout: 15_000 };
const SIGN_IN = "Security alert: new sign-in to your account";
const SIGN_IN_BODY = "We noticed a new sign-in to your account from a new device. If this was you, no action is needed.";
// name, the message as a provider reports it, the mail action every path must plan.
const CASES = [
  // The model calls it spam; the bank's own domain with passing authentication makes it a
  // security alert, which no enabled rule acts on.
  ["authenticated security alert", { from: "Chase <no-reply@alertsp.chase.com>", subject: SIGN_IN, body: SIGN_IN_BODY, inboundAuthenticated: true }, null],
  ["lookalike lure", { from: "Chase Security <alerts@chase-account-verify.com>", subject: SIGN_IN, body: SIGN_IN_BODY, inboundAuthenticated: false }, "trash"],
  ["list newsletter", { from: "Weekly <news@letters.example>", subject: "This week's issue", body: "Read on.", listId: "<weekly.letters.example>", bulk: true, inboundAuthenticated: true }, "archive"],
  ["personal mail", { from: "Sam <sam@friends.example>", subject: "Dinner on Friday?", body: "Are you free?", inboundAuthenticated: true }, null],
];
const INBOX = CASES.map(([, m], i) => ({
  accountId: "g", seq: i + 1, uid: i + 1, uidValidity: 7, messageId: `<m${i + 1}@mail.example>`, threadId: `t${i + 1}`, isRead: true,
  to: me, unsubscribeLinks: [], listId: null, autoSubmitted: false, bulk: false, subscriptionScore: 0, ...m,
}));
const expected = Object.fromEntries(INBOX.map((m, i) => [m.messageId, CASES[i][2]]));

let native;
beforeEach(() => {
  localStorage.clear();
  resetDecisionCaches();
  native = setUpShell({
    fetch_inbox_messages: () => INBOX,
    apply_mail_action: () => null,
    frontend_ready: () => null,
    get_model_api_key: () => "",
    message_exists_in_sent: () => null,
    record_briefing_record: () => null,
    apply_briefing_outcome: () => true,
    apply_briefing_extraction: () => true,
    record_briefing_body: () => null,
    list_briefing_schedules: () => [],
  });
  // The model: spam for both sign-in notices (only authentication tells them apart),
  // personal for the rest. The list never reaches it.
  modelByPrompt((prompt) => (prompt.includes(SIGN_IN) ? json("spam", 95) : json("personal", 90)), 200);
});
afterEach(() => {
  cleanup();
  tearDownShell();
});

const ruleActionsOf = (records) => Object.fromEntries(records.map((r) => [r.messageId, r.ruleAction ?? null]));
// The mail actions sent to the native side, by message.
const sentActions = () => {
  const out = Object.fromEntries(INBOX.map((m) => [m.messageId, null]));
  for (const c of native.calls.filter((x) => x.cmd === "apply_mail_action")) out[c.args.messageId] = c.args.action;
  return out;
};
const frameProps = (extra = {}) => ({
  isActive: true, accounts: [account], rules, customRules: [], allowlist: [], blockedSenders: [], syncedContacts: [], modelConfig: anthropic,
  unsubscribeProtection: [], unsubscribedSenders: new Set(), unsubscribedHistory: [], activity: [], settings,
  onRecordActivityItems: () => {}, onAddActivity: () => {}, onSaveUnsubscribeProtection: () => {}, onSaveUnsubscribedSenders: () => {},
  onSaveSettings: () => {}, beginSidebarActivity: () => () => {}, onRegisterRunState: () => {},
  ...extra,
});
const renderView = (tab, extra) => {
  const { Component } = viewFor(tab);
  return render(<Component {...frameProps(extra)} />);
};

function livePipeline(accounts) {
  const use = serviceFor("useMailPipeline");
  const args = () => [anthropic, rules, [], [], [], [], accounts(), false, false, false, [], () => () => {}, false, null, null, false, "leave"];
  return renderHook(() => use(...args()));
}

// The message as a file saved from the Gmail account: its receiving service's verdict is a
// header, which vouches for the From domain of the authenticated mail and, for the lure,
// for the bank's domain it imitates, not for the domain it was sent from.
const fromDomain = (from) => from.slice(from.lastIndexOf("@") + 1).replace(/>.*$/, "");
const eml = (m) =>
  [
    `Authentication-Results: mx.google.com; dkim=pass header.d=${m.inboundAuthenticated ? fromDomain(m.from) : "chase.com"}`,
    `From: ${m.from}`, `To: ${m.to}`, `Subject: ${m.subject}`, `Message-ID: ${m.messageId}`, m.listId ? `List-Id: ${m.listId}` : null,
    "Content-Type: text/plain; charset=utf-8", "", m.body, "",
  ].filter((l) => l !== null).join("\r\n");

describe("one decision for a message, whichever view judges it", { timeout: 60_000 }, () => {
  it("live triage", async () => {
    const hook = livePipeline(() => [account]);
    await waitFor(() => expect(native.listening("mail:new")).toBe(true), WAIT);
    for (const m of INBOX) await act(async () => native.emit("mail:new", m));
    await waitFor(() => expect(hook.result.current.activity).toHaveLength(INBOX.length), WAIT);
    expect(sentActions()).toEqual(expected);
    const alert = hook.result.current.activity.find((i) => i.messageId === INBOX[0].messageId);
    expect(alert).toMatchObject({ category: "security_alert", action: "allowed" });
  });

  it("the going-live replay of learning-mode previews", async () => {
    let accounts = [{ ...account, mode: "learning" }];
    const hook = livePipeline(() => accounts);
    await waitFor(() => expect(native.listening("mail:new")).toBe(true), WAIT);
    for (const m of INBOX) await act(async () => native.emit("mail:new", m));
    await waitFor(() => expect(hook.result.current.activity).toHaveLength(INBOX.length), WAIT);
    expect(native.count("apply_mail_action")).toBe(0);
    accounts = [account];
    hook.rerender();
    await act(async () => hook.result.current.replayLearningBacklog("g"));
    expect(sentActions()).toEqual(expected);
  });

  it("the Inbox Cleaner", async () => {
    renderView("inboxCleaner");
    fireEvent.click(await screen.findByRole("button", { name: "Scan Inbox" }, WAIT));
    await screen.findByText("Matched messages", {}, WAIT);
    await waitFor(async () => expect(await readLastScan()).not.toBeNull(), WAIT);
    expect(ruleActionsOf((await readLastScan()).scannedMessages)).toEqual(expected);
  });

  it("the onboarding review", async () => {
    const Review = slotFor("WizardReviewStep");
    const derived = [];
    render(<Review {...frameProps({ calibrationPhase: "matched", onRegisterDerivedInboxCleanerScan: (s) => s && derived.push(s) })} />);
    await waitFor(() => expect(derived).toHaveLength(1), WAIT);
    expect(ruleActionsOf(derived[0].scannedMessages)).toEqual(expected);
  });

  it("the Subscriptions scan", async () => {
    localStorage.setItem("tovrand:subscriptions:activeTab", "scan");
    renderView("subscriptions");
    fireEvent.click(await screen.findByRole("button", { name: "Start Scanning" }, WAIT));
    await waitFor(async () => expect(await readLastScan()).not.toBeNull(), WAIT);
    expect(ruleActionsOf((await readLastScan()).scannedMessages)).toEqual(expected);
  });

  // The file's verdict comes from the native side's rule for the receiving account's
  // provider, run for real against a data folder that holds the account.
  it.each(CASES.map(([name], i) => [name, INBOX[i]]))("the Dropzone: %s", async (_name, m) => {
    const data = mkdtempSync(join(tmpdir(), "tovrand-dropzone-"));
    writeFileSync(join(data, "accounts.json"), JSON.stringify([{ ...account, status: "connected" }]));
    native.table.inbound_verdict = (args) => runNativeCommand(data, "inbound_verdict", args);
    native.table.read_file = () => eml(m);
    renderView("dropzone");
    await waitFor(() => expect(native.listening("webview:drag-drop")).toBe(true), WAIT);
    await act(async () => native.emit("webview:drag-drop", { paths: ["/tmp/m.eml"], position: { x: 1, y: 1 } }));
    await screen.findByText("What Tovrand would do", {}, WAIT);
    const badge = { trash: "Trash", archive: "Archive", null: "Allowed to inbox" }[String(expected[m.messageId])];
    expect(screen.getByTestId("drop-badge").textContent).toBe(badge);
    expect(screen.queryByText(/authentication could not be checked/)).toBeNull();
    expect(native.calls.find((c) => c.cmd === "inbound_verdict").args).toMatchObject({ accountId: "g" });
    rmSync(data, { recursive: true, force: true });
  });
});
