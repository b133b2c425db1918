// Records that one part of the program writes and another reads must name the same members:
// a member spelled one way by its writer and another by its reader is silently absent (an
// unsubscribe skipped for a reason reads as plain "Allowed", a replay without the thread's
// References). The writers are run for real here; what the readers look at is read from
// their source, so a new reader of a misspelt member fails this test.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "@testing-library/react";
import "../mailbox/register.js";
import { createActivityFeed } from "../mailbox/activity-feed.js";
import { activityItemOf } from "../mailbox/cleaner-plan.js";
import { ActivityRow } from "../mailbox/ActivityView.jsx";
import { planCalibration, previewedActivityFromScan } from "../accounts/wizard.js";
import { outcomeOf } from "../subscriptions/subscription-run.js";
import { executePlannedActions } from "../subscriptions/planned-actions.js";
import { createPipelineCore } from "../triage/pipeline.js";
import { resetDecisionCaches } from "../triage/decision.js";
import { makeDefaultRules } from "../triage/vocabulary.js";
import { anthropic, json, modelByPrompt, setUpShell, tearDownShell } from "../triage/test/engine-fixtures.js";
import { uiDir } from "./page-sources.mjs";

// The activity item as the feed keeps it: every writer writes only these, every reader
// reads only these.
const ACTIVITY_ITEM = new Set([
  "id", "accountId", "seq", "uid", "uidValidity", "messageId", "threadId", "from", "to", "cc", "subject",
  "category", "confidence", "action", "folder", "reasoning", "customRuleReasoning", "matchedRuleId", "error",
  "unsubscribeUrl", "oneClickUnsubscribeUrl", "unsubscribeFailureReason", "unsubscribeSkippedReason",
  "spamhausBlocked", "autoReplied", "previewed", "replay", "debugTrace", "appliedRefinements", "timestamp",
  // Ours: a failed automatic reply's error text, so the row says the reply was not sent.
  "autoReplyError",
  // Ours: a briefing record the native side refused, so the row says the message is missing from briefings.
  "briefingError",
  // Ours: why a replayed action did nothing (its message had already left the mailbox), and
  // the account a Subscriptions-tab unsubscribe is counted in.
  "skippedReason", "unsubscribeAccountId",
]);

const source = (path) => readFileSync(join(uiDir, path), "utf8");
// The members read off `name` (name.x, name?.x) in a text.
const membersRead = (text, name) => new Set([...text.matchAll(new RegExp(`\\b${name}\\??\\.([A-Za-z_]\\w*)`, "g"))].map((m) => m[1]));
// The body of a function in a source text, up to the next function at its own indentation.
function functionBody(text, header) {
  const start = text.indexOf(header);
  if (start < 0) throw new Error(`no ${header}`);
  const indent = /^ */.exec(text.slice(text.lastIndexOf("\n", start) + 1))[0];
  const end = text.indexOf(`\n${indent}}\n`, start);
  return text.slice(start, end);
}
const keysOf = (objects) => new Set(objects.flatMap((o) => Object.keys(o).filter((k) => o[k] !== undefined)));
const notIn = (names, allowed) => [...names].filter((n) => !allowed.has(n)).sort();

const gmail = { id: "g1", provider: "gmail", email: "me@home.test", enabled: true, mode: "live", autoReplyEnabled: true };
const mail = (n, over = {}) => ({
  accountId: "g1", seq: n, uid: 100 + n, uidValidity: 7, messageId: `<m${n}@vendor.test>`, threadId: `t${n}`,
  from: "Pat <pat@vendor.test>", sender: "pat@vendor.test", subject: `Hello ${n}`, to: "me@home.test", cc: "",
  body: "Hi", listId: null, inReplyTo: null, references: null, unsubscribeLinks: [], oneClickUnsubscribeUrl: null,
  inboundAuthenticated: true, ...over,
});

// Runs the live pipeline over new mail that takes each of its paths and gives the feed.
async function pipelineItems() {
  const feed = createActivityFeed(localStorage);
  const state = {
    modelConfig: anthropic, rules: makeDefaultRules().map((r) => ({ ...r, enabled: true })), customRules: [], allowlist: [{ id: "a", domain: "friend.test" }],
    blockedSenders: [{ id: "b", domain: "junk.test", label: "Junk" }], syncedContacts: [], accounts: [gmail], markAsReadByDefault: false,
    markAsReadNoMatterWhat: false, autoUnsubscribeByDefault: true, unsubscribeProtection: [], beginSidebarActivity: () => () => {},
    spamhausEnabled: false, postUnsubscribeAction: "archive",
  };
  const unsubscribeResults = [
    { status: "success", unsubscribeUrl: "https://vendor.test/u" },
    { status: "success", unsubscribeUrl: "https://vendor.test/u", finalAction: "trashed", reason: "no form" },
    { status: "success", finalAction: "left", reason: "no form" },
    { status: "skipped", reason: "Domain \"vendor.test\" is cooling down" },
    { status: "error", error: "timeout" },
    { status: "success", unsubscribeUrl: "https://vendor.test/u", postActionStatus: "error", postActionError: "Folder not found" },
  ];
  let next = 0;
  const executor = async (actions) =>
    actions.map((action) => (action.type === "unsubscribe" ? { action, ...unsubscribeResults[next++] } : { action, status: "success" }));
  const core = createPipelineCore({
    inputs: () => state,
    feed,
    storage: localStorage,
    briefing: { buildBriefingRecord: (r) => ({ id: r.id }), recordBriefingActionOutcome: async () => true, isOpen: () => false },
    autoReply: { sendAutoReply: async () => ({ status: "sent" }) },
    executePlannedActions: executor,
    dispatchMailAction: async () => {},
  });
  modelByPrompt((prompt) => (prompt.includes("Weekly") ? json("newsletter", 95) : json("cold_email", 96)));
  await core.handle(mail(1, { from: "Spam <x@junk.test>" }));
  await core.handle(mail(2, { from: "Friend <a@friend.test>" }));
  await core.handle(mail(3));
  for (let i = 0; i < unsubscribeResults.length; i++) {
    await core.handle(mail(10 + i, { subject: "Weekly", listId: "news.vendor.test", unsubscribeLinks: ["https://vendor.test/u"] }));
  }
  state.accounts = [{ ...gmail, mode: "learning" }];
  await core.handle(mail(30, { subject: "Weekly", references: "<r@home.test>", inReplyTo: "<p@vendor.test>" }));
  return feed.items;
}

describe("records shared between writers and readers", () => {
  beforeEach(() => {
    localStorage.clear();
    resetDecisionCaches();
    setUpShell({ record_briefing_record: () => null, message_exists_in_sent: () => null });
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(tearDownShell);

  it("every writer of activity items writes only the item's members, and the Activity view and the feed read only them", async () => {
    const live = await pipelineItems();
    expect(live.map((i) => i.action)).toEqual(expect.arrayContaining(["allowed", "trashed", "archived", "unsubscribed", "error"]));
    const scanned = { accountId: "g1", seq: 1, uid: 2, uidValidity: 3, messageId: "<s@x>", threadId: "t", from: "f", to: "t", cc: "c", subject: "s", sender: "s", body: "b",
      category: "newsletter", confidence: 90, reasoning: "r", customRuleReasoning: "c", matchedRuleId: "newsletter", ruleAction: "archive", folder: "F", listId: "l",
      inReplyTo: "i", references: "r", unsubscribeLinks: [], oneClickUnsubscribeUrl: "u", shouldUnsubscribe: false };
    const writers = {
      "live pipeline": live,
      onboarding: previewedActivityFromScan([scanned], 0),
      "subscriptions run": [
        outcomeOf({ email: "e@x", accountIds: ["g1"] }, { status: "fulfilled", value: { unsubscribeOk: true, unsubscribedUrl: "https://u" } }).item,
        outcomeOf({ email: "e@x" }, { status: "fulfilled", value: { unsubscribeOk: false, error: "no link" } }).item,
        outcomeOf({ email: "e@x" }, { status: "rejected", reason: "timeout" }).item,
      ],
      "inbox cleaner": [activityItemOf({ ...scanned, debugTrace: { steps: [] } }, "archived", { error: "x", unsubscribeFailureReason: "y" })],
    };
    for (const [writer, items] of Object.entries(writers)) expect([writer, notIn(keysOf(items), ACTIVITY_ITEM)]).toEqual([writer, []]);

    for (const reader of ["mailbox/activity-labels.js", "mailbox/ActivityView.jsx", "mailbox/ActivityDetail.jsx", "mailbox/activity-feed.js"]) {
      expect([reader, notIn(membersRead(source(reader), "item"), ACTIVITY_ITEM)]).toEqual([reader, []]);
    }
  });

  it("the row of a skipped unsubscribe, as the pipeline wrote it, reads as skipped with its reason", async () => {
    const skipped = (await pipelineItems()).find((i) => i.unsubscribeSkippedReason);
    const { container } = render(<ActivityRow item={skipped} accounts={[gmail]} accountAliases={{}} />);
    expect(container.querySelector(".activity-badge").textContent).toBe("Unsubscribe skipped");
    expect(container.querySelector(".activity-row-status").textContent).toBe('Domain "vendor.test" is cooling down');
  });

  it("going live reads from a preview's replay exactly what each writer of previews stores", async () => {
    const read = membersRead(functionBody(source("triage/pipeline.js"), "async function learningBacklog"), "r");
    expect(read.has("references")).toBe(true);
    const fromPipeline = (await pipelineItems()).find((i) => i.previewed).replay;
    const fromWizard = previewedActivityFromScan([{ accountId: "g1", seq: 1, from: "f", ruleAction: "archive", references: "<r@x>" }], 0)[0].replay;
    for (const replay of [fromPipeline, fromWizard]) expect(Object.keys(replay).sort()).toEqual([...read].sort());
  });

  it("the sender and protection entries onboarding saves carry what triage matches them by", () => {
    const plan = planCalibration(
      { allowlistSenders: ["events@library.test"], keepSubscriptions: [{ key: "events.library.test", name: "Library", listId: "events.library.test", senderEmail: "events@library.test", deliveryKind: "list" }] },
      { settings: {}, rules: [], packIds: [], allowlist: [], customRules: [], blockedSenders: [], unsubscribeProtection: [] },
      0,
    );
    const protection = source("mail/protection.js");
    const readOfSender = membersRead(functionBody(protection, "export function entryMatches"), "entry");
    const readOfProtection = membersRead(functionBody(protection, "export function matchesProtection"), "e");
    expect([...readOfSender, ...readOfProtection]).toEqual(["domain", "key"]);
    expect(notIn(readOfSender, keysOf(plan.allowlist))).toEqual([]);
    expect(notIn(readOfProtection, keysOf(plan.unsubscribeProtection))).toEqual([]);
  });

  it("the unsubscribe results the pipeline reads are those the executor writes from the native reply", async () => {
    const native = setUpShell({ auto_unsubscribe: () => ({ success: true, finalAction: "unsubscribed", selectedUrl: "https://u", reason: "ok", postActionError: "Folder not found" }) });
    const results = await executePlannedActions([{ type: "unsubscribe", postAction: { type: "archive" } }], { from: "a@b.test", unsubscribeLinks: ["https://u"] });
    expect(native.count("auto_unsubscribe")).toBe(1);
    const written = new Set([...keysOf(results), "finalAction", "reason", "error"]);
    const pipeline = source("triage/pipeline.js");
    const read = new Set([...membersRead(functionBody(pipeline, "function unsubscribeOutcome"), "result"), ...membersRead(functionBody(pipeline, "async function replayDecided"), "unsub")]);
    expect(notIn(read, written)).toEqual([]);
    // And the executor reads of the native reply only what the native side writes.
    const nativeWrites = new Set([...readFileSync(join(uiDir, "../src/unsubscribe/auto_unsubscribe.cpp"), "utf8").matchAll(/j\["(\w+)"\]/g)].map((m) => m[1]));
    expect(notIn(membersRead(functionBody(source("subscriptions/planned-actions.js"), "async function runUnsubscribe"), "r"), nativeWrites)).toEqual([]);
  });
});
