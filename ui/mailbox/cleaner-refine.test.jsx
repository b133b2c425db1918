import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useState } from "react";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { registerService, resetRegistry } from "../app/plugins.js";
import { buildRefinementOptions, describeEmailGroup, sortRefinementButtons, undoRefinement } from "../rules/explain/refinements.js";
import { ExplainModal, RuleActionEditor, RulePicker } from "../rules/explain/ExplainModal.jsx";
import { RuleEditorDialog } from "../rules/RuleEditor.jsx";
import { InboxCleaner } from "./InboxCleaner.jsx";
import { outcomePathOf, plannedActionsOf } from "./CleanerRefine.jsx";
import { decisionInputFor } from "../triage/decision-input.js";
import { CleanerExplain } from "./CleanerExplain.jsx";

const newsletters = { id: "newsletter", label: "Newsletters", category: "newsletter", threshold: 70, action: "archive", enabled: true };
const friends = { id: "custom_1", title: "Friends", description: "Archive notes from close friends", action: "archive", enabled: true };
const accounts = [{ id: "g", email: "me@home.example", provider: "gmail" }];
const message = (i, over = {}) => ({
  accountId: "g", seq: i, uid: i, messageId: `m${i}`, isRead: true, from: "Weekly <news@list.example>", to: "me@home.example",
  subject: `Issue ${i}`, body: "hello", unsubscribeLinks: [], listId: null, ...over,
});

// A stand-in decision engine: the newsletter rule takes list.example; a custom rule takes a
// sender whose domain its description names; an allowlisted domain skips the rules.
const evaluations = [];
const replays = [];
const refineRequests = [];
function judge(input) {
  const domain = /@([^>]+)>/.exec(input.from)?.[1] ?? "";
  if ((input.allowlist ?? []).some((e) => domain.endsWith(e.domain))) return { route: "allowlisted", classification: null, resolution: null, trace: { steps: [] } };
  const custom = (input.customRules ?? []).find((r) => r.enabled && r.description.includes(domain));
  const builtIn = (input.rules ?? []).find((r) => r.id === "newsletter" && r.enabled !== false);
  const classification = { category: domain === "list.example" ? "newsletter" : "personal", confidence: 90, status: "ok", reasoning: "judged" };
  if (custom) return { route: "evaluated", classification, resolution: { activeRule: custom, matchedRuleId: custom.id, ruleAction: custom.action, markAsRead: false }, trace: { steps: [] } };
  if (builtIn && domain === "list.example") {
    return { route: "evaluated", classification, resolution: { activeRule: builtIn, matchedRuleId: "newsletter", ruleAction: builtIn.action, markAsRead: false }, trace: { steps: [] } };
  }
  return { route: "evaluated", classification, resolution: { activeRule: null, matchedRuleId: null, ruleAction: null, markAsRead: false }, trace: { steps: [] } };
}

beforeEach(() => {
  localStorage.clear();
  evaluations.length = 0;
  replays.length = 0;
  refineRequests.length = 0;
  resetRegistry();
  registerService("triage", {
    decisionInputFor,
    evaluateMessage: async (input) => (evaluations.push(input), judge(input)),
    // A replay judges from the stored classification; an allowlisted sender skips it.
    replayEvaluation: async (input, cached) => {
      replays.push({ input, cached });
      const d = judge(input);
      return d.route === "allowlisted" ? d : { ...d, classification: { ...cached } };
    },
    runWorkerPool: async (items, _limit, handler) => {
      for (let i = 0; i < items.length; i += 1) await handler(items[i], i);
    },
    refineRule: async (_config, request) => {
      refineRequests.push(request);
      return { suggestedDescription: "Archive notes from friend.example", reasoning: "names the sender's domain" };
    },
    generateRuleTitle: async () => ({ title: "Friend notes" }),
    buildRefinementOptions, undoRefinement, sortRefinementButtons, describeEmailGroup, ExplainModal, RulePicker, RuleActionEditor, RuleEditorDialog,
  });
  installFakeNative({
    fetch_inbox_messages: () => [message(1), message(2, { from: "Ann <ann@friend.example>" })],
    log_debug: () => null,
  });
});
afterEach(cleanup);

// The frame's part: it keeps the rules and lists and hands the new ones down.
const calls = [];
function Frame({ settings = { unsubscribeFailureAction: "leave" } }) {
  const [rules, setRules] = useState([newsletters]);
  const [customRules, setCustomRules] = useState([friends]);
  const [allowlist, setAllowlist] = useState([]);
  const log = (name, fn) => (...args) => {
    calls.push([name, ...args]);
    fn(...args);
  };
  return (
    <InboxCleaner
      accounts={accounts}
      rules={rules}
      customRules={customRules}
      modelConfig={{ provider: "anthropic", apiKey: "k" }}
      settings={settings}
      unsubscribedSenders={new Set()}
      unsubscribeProtection={[]}
      allowlist={allowlist}
      blockedSenders={[]}
      isActive
      onAddToAllowlist={log("addToAllowlist", (d) => setAllowlist((l) => [...l, { domain: d }]))}
      onRemoveFromAllowlist={log("removeFromAllowlist", (d) => setAllowlist((l) => l.filter((e) => e.domain !== d)))}
      onUpdateRule={log("updateRule", (id, ch) => setRules((l) => l.map((r) => (r.id === id ? { ...r, ...ch } : r))))}
      onUpdateCustomRule={log("updateCustomRule", (id, ch) => setCustomRules((l) => l.map((r) => (r.id === id ? { ...r, ...ch } : r))))}
      onAddCustomRule={log("addCustomRule", (rule) => setCustomRules((l) => [...l, rule]))}
      onDeleteCustomRule={log("deleteCustomRule", (id) => setCustomRules((l) => l.filter((r) => r.id !== id)))}
    />
  );
}

const settle = async () => {
  for (let i = 0; i < 20; i += 1) await act(async () => new Promise((r) => setTimeout(r, 0)));
};
async function scanned(props = {}, cleanLabel = "Clean 1 email") {
  calls.length = 0;
  render(<Frame {...props} />);
  fireEvent.click(screen.getByText("Scan Inbox"));
  await settle();
  expect(screen.getByRole("button", { name: cleanLabel })).toBeTruthy();
}
const explain = (nth) => fireEvent.click(screen.getAllByText("Explain")[nth]);
const click = async (name) => {
  fireEvent.click(screen.getByRole("button", { name }));
  await settle();
};

describe("refinements in the cleaner's explain dialog", () => {
  it("allowlisting the sender re-plans without a model call, and undo brings the plan back", async () => {
    await scanned();
    const judged = evaluations.length;
    explain(0);
    const dialog = screen.getByRole("dialog", { name: "Explain match" });
    expect(within(dialog).getByRole("button", { name: "Refine this built-in rule (threshold / action)" })).toBeTruthy();
    await click("Add list.example to allowlist");
    expect(calls).toEqual([["addToAllowlist", "list.example"]]);
    expect(screen.getByText("Applied: Add list.example to allowlist")).toBeTruthy();
    expect(screen.getByText(/^No messages from the past 1 day/)).toBeTruthy();
    await click("Undo");
    expect(calls.at(-1)).toEqual(["removeFromAllowlist", "list.example"]);
    expect(screen.getByText("Undone")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Clean 1 email" })).toBeTruthy();
    expect(evaluations).toHaveLength(judged);
    // the classification stored at the scan outlived the allowlisted pass
    expect(replays.filter((r) => r.input.from.includes("list.example")).at(-1).cached).toMatchObject({ category: "newsletter", confidence: 90 });
  });

  it("disabling the matched built-in rule re-matches from the stored classification", async () => {
    await scanned();
    const judged = evaluations.length;
    explain(0);
    await click("Disable this built-in rule");
    expect(calls).toEqual([["updateRule", "newsletter", { enabled: false }]]);
    expect(screen.getByText(/^No messages from the past 1 day/)).toBeTruthy();
    expect(evaluations).toHaveLength(judged);
    expect(replays[0].cached).toMatchObject({ category: "newsletter", confidence: 90, reasoning: "judged" });
  });

  it("a rule picked for a passed-over message is reworded by the model and the non-matches are judged again", async () => {
    await scanned();
    explain(1);
    expect(screen.getByRole("tab", { name: "Explain / Refine" })).toBeTruthy();
    await click("Select a rule that should have matched");
    expect(screen.getByText("Select the rule that should have matched")).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("Filter rules..."), { target: { value: "zzz" } });
    expect(screen.getByText("No active rules match your filter.")).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("Filter rules..."), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: /^Friends/ }));
    await click("Suggest better wording");
    expect(refineRequests[0]).toMatchObject({ refinementMode: "match", ruleId: "custom_1", isCustomRule: true, from: "Ann <ann@friend.example>" });
    expect(screen.getByLabelText("Suggested wording").value).toBe("Archive notes from friend.example");
    const judged = evaluations.length;
    await click("Update rule");
    expect(calls).toEqual([["updateCustomRule", "custom_1", { title: "Friend notes", description: "Archive notes from friend.example" }]]);
    // only the non-matching message went back to the model, and it now matches
    expect(evaluations.slice(judged).map((e) => e.from)).toEqual(["Ann <ann@friend.example>"]);
    expect(screen.getByRole("button", { name: "Clean 2 emails" })).toBeTruthy();
  });

  it("refining a matched built-in rule asks at once for wording that avoids the match and saves it as a custom rule", async () => {
    await scanned();
    explain(0);
    await click("Refine this built-in rule (threshold / action)");
    expect(refineRequests).toHaveLength(1);
    expect(refineRequests[0]).toMatchObject({ refinementMode: "exclude", ruleId: "newsletter", isCustomRule: false });
    await click("Create custom rule");
    const [[name, rule]] = calls;
    expect(name).toBe("addCustomRule");
    expect(rule).toMatchObject({ title: "Friend notes", description: "Archive notes from friend.example", action: "archive", enabled: true });
    expect(rule.id).toMatch(/^custom_\d+$/);
  });

  it("a built-in rule picked from the list is retuned in place and the plan re-matched without the model", async () => {
    await scanned();
    explain(1);
    await click("Select a rule that should have matched");
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: /^Newsletters/ }));
    expect(refineRequests).toHaveLength(0);
    const judged = evaluations.length;
    fireEvent.click(screen.getByRole("button", { name: "Trash" }));
    await click("Update rule");
    expect(calls).toEqual([["updateRule", "newsletter", { action: "trash", folder: "", threshold: 70 }]]);
    expect(evaluations).toHaveLength(judged);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.getByText(/^Trash/)).toBeTruthy();
  });

  it("a rule written from a message is saved once, with the summary phrase and a model title", async () => {
    await scanned();
    explain(1);
    await click("Create a custom rule from this email");
    expect(screen.getByLabelText("Rule description").value).toBe("Archive emails from friend.example about Issue 2");
    await click("Save rule");
    const [[name, rule]] = calls;
    expect(name).toBe("addCustomRule");
    expect(rule).toMatchObject({ title: "Friend notes", description: "Archive emails from friend.example about Issue 2", action: "archive", enabled: true });
    expect(rule.id).toMatch(/^custom_\d+_2$/);
    expect(screen.getByRole("button", { name: "Clean 2 emails" })).toBeTruthy();
    // the dialog now explains the match, and no longer offers to write a rule from it
    expect(screen.getByRole("dialog", { name: "Explain match" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Override with a custom rule" })).toBeNull();
  });
});

describe("auto-unsubscribe refinements in the cleaner", () => {
  it("turning auto-unsubscribe off for the message's account stores it natively, and undo turns it back on", async () => {
    const prefs = [];
    installFakeNative({
      fetch_inbox_messages: () => [message(1, { unsubscribeLinks: ["https://list.example/u"], listId: "<weekly.list.example>" })],
      update_account_preferences: (args) => (prefs.push(args), { ...accounts[0], autoUnsubscribeEnabled: args.autoUnsubscribeEnabled }),
      log_debug: () => null,
    });
    await scanned({ settings: { unsubscribeFailureAction: "leave", autoUnsubscribeByDefault: true } }, "Clean 1 unsub");
    explain(0);
    await click("Disable auto-unsubscribe for this account");
    expect(prefs).toEqual([{ id: "g", autoUnsubscribeEnabled: false }]);
    await click("Undo");
    expect(prefs.at(-1)).toEqual({ id: "g", autoUnsubscribeEnabled: true });
  });
});

describe("editing the actions of one message in the cleaner", () => {
  it("the chosen actions replace that message's plan, and applying sends them without touching a rule", async () => {
    const sent = [];
    installFakeNative({
      fetch_inbox_messages: () => [message(1), message(2, { from: "Ann <ann@friend.example>" })],
      apply_mail_action: (args) => (sent.push(args), null),
      log_debug: () => null,
    });
    await scanned();
    explain(1);
    // a passed-over message has nothing planned to edit
    expect(screen.queryByRole("button", { name: "Edit actions on this message" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    explain(0);
    await click("Edit actions on this message");
    const editor = screen.getByRole("region", { name: "Edit actions on this message" });
    fireEvent.click(within(editor).getByRole("button", { name: "Move" }));
    expect(within(editor).getByRole("button", { name: "Apply to this message" }).disabled).toBe(true);
    fireEvent.change(within(editor).getByLabelText("Folder"), { target: { value: " Reading " } });
    fireEvent.click(within(editor).getByLabelText("Mark as read"));
    await click("Apply to this message");
    expect(within(screen.getByRole("dialog")).getByText('Move to "Reading"')).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.getByText(/^Move to "Reading"/)).toBeTruthy();
    await click("Clean 1 email");
    expect(sent).toEqual([expect.objectContaining({ accountId: "g", seq: 1, action: "move_to_folder", folder: "Reading", markAsRead: true })]);
    expect(calls).toEqual([]);
  });

  it("an unsubscribe can be dropped for this message, and a kept one is followed by the chosen action, not the setting", async () => {
    const list = { unsubscribeLinks: ["https://list.example/u"], listId: "<weekly.list.example>" };
    installFakeNative({
      fetch_inbox_messages: () => [message(1, { ...list, isRead: false }), message(2, { ...list, seq: 2, listId: "<other.list.example>", messageId: "m2" })],
      log_debug: () => null,
    });
    await scanned({ settings: { unsubscribeFailureAction: "leave", autoUnsubscribeByDefault: true, postUnsubscribeAction: "trash" } }, "Clean 2 unsubs");
    explain(0);
    await click("Edit actions on this message");
    let editor = screen.getByRole("region", { name: "Edit actions on this message" });
    fireEvent.click(within(editor).getByLabelText("Unsubscribe"));
    fireEvent.click(within(editor).getByRole("button", { name: "Archive" }));
    await click("Apply to this message");
    expect(screen.getByRole("button", { name: "Clean 1 email + 1 unsub" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    explain(1);
    await click("Edit actions on this message");
    editor = screen.getByRole("region", { name: "Edit actions on this message" });
    fireEvent.click(within(editor).getByRole("button", { name: "Label" }));
    fireEvent.change(within(editor).getByLabelText("Folder"), { target: { value: "Lists" } });
    await click("Apply to this message");
    expect(screen.getByText(/^UNSUBSCRIBE \+ Label to "Lists"/)).toBeTruthy();
  });
});

describe("outcome path and planned actions of a record", () => {
  const blockedTrace = { steps: [{ label: "Spamhaus DBL check", result: "pass" }] };
  it.each([
    [{ scanRoute: "blocked", debugTrace: blockedTrace }, {}, "spamhaus-blocked"],
    [{ scanRoute: "blocked" }, { blockedSenders: [{ domain: "news@list.example" }] }, "email-block"],
    [{ scanRoute: "blocked" }, { blockedSenders: [{ domain: "list.example" }] }, "domain-block"],
    [{ scanRoute: "allowlisted" }, { allowlist: [{ domain: "NEWS@list.example" }] }, "email-allowlist"],
    [{ scanRoute: "allowlisted" }, { allowlist: [{ domain: "list.example" }] }, "domain-allowlist"],
    [{ scanRoute: "evaluated", matchedRuleId: "custom_9" }, {}, "custom-rule-matched"],
    [{ scanRoute: "evaluated", matchedRuleId: "newsletter" }, {}, "builtin-rule-matched"],
    [{ scanRoute: "evaluated", confidence: 0 }, {}, "cannot-classify"],
    [{ scanRoute: "evaluated", confidence: 40 }, {}, "no-rule-matched"],
  ])("%o with %o is %s", (over, lists, path) => {
    expect(outcomePathOf({ from: "Weekly <news@list.example>", ...over }, lists)).toBe(path);
  });
  it("leaves the rule action out when an unsubscribe takes its place", () => {
    expect(plannedActionsOf({ ruleAction: "label", folder: "Deals", markAsRead: true, isRead: false })).toEqual([{ type: "label", label: "Deals" }, { type: "mark_as_read" }]);
    expect(plannedActionsOf({ ruleAction: "archive", shouldUnsubscribe: true })).toEqual([{ type: "unsubscribe" }]);
  });
});

describe("the explanation of a record with nothing to do", () => {
  beforeEach(() => {
    resetRegistry();
    registerService("triage", { ExplainModal });
  });
  afterEach(() => resetRegistry());
  const base = { accountId: "g", seq: 1, from: "Library <events@library.example>", subject: "This week", category: "newsletter", confidence: 90 };

  it.each([
    ["a kept list whose rule matched", { ruleLabel: "Newsletter", reasoning: "a weekly list" }, "Why nothing is planned", "Matched rule: Newsletter. Nothing is planned for this message. a weekly list"],
    ["a message no rule matched", { reasoning: "a personal note" }, "Why it did not match any rules", "a personal note"],
  ])("%s", (_name, over, title, reason) => {
    render(<CleanerExplain record={{ ...base, ...over }} matched={false} settings={{}} options={[]} applied={[]} onClose={() => {}} />);
    const text = screen.getByRole("dialog").textContent;
    expect(text).toContain(title);
    expect(text).toContain(reason);
    if (over.ruleLabel) expect(text).not.toContain("did not match");
  });
});
