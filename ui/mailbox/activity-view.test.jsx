import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { registerService, resetRegistry } from "../app/plugins.js";
import { buildRefinementOptions, describeEmailGroup, sortRefinementButtons, undoRefinement } from "../rules/explain/refinements.js";
import { RefinementButtons, RuleActionEditor, RulePicker } from "../rules/explain/ExplainModal.jsx";
import { RuleEditorDialog } from "../rules/RuleEditor.jsx";
import { ActivityRow, ActivityView } from "./ActivityView.jsx";
import { LEFT_REASONING, TRASH_FAILED_REASONING, TRASHED_REASONING } from "./ActivityDetail.jsx";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
beforeEach(() => localStorage.clear());

const accounts = [{ id: "a1", email: "ann@home.example", provider: "gmail" }];
const item = (over = {}) => ({
  id: "i1",
  accountId: "a1",
  from: "News <news@shop.example>",
  subject: "Deals",
  action: "archived",
  timestamp: new Date(),
  ...over,
});

// A view whose feed follows onUpdateActivityItem, as the frame's store does.
function Harness({ initial, settings = {}, onUpdates, beginSidebarActivity }) {
  const [items, setItems] = useState(initial);
  return (
    <ActivityView
      activity={items}
      accounts={accounts}
      accountAliases={{}}
      settings={settings}
      isActive
      onUpdateActivityItem={(id, changes) => {
        onUpdates?.push(changes);
        setItems((list) => list.map((it) => (it.id === id ? { ...it, ...changes } : it)));
      }}
      onClearActivity={() => setItems([])}
      beginSidebarActivity={beginSidebarActivity}
    />
  );
}

describe("activity rows", () => {
  it.each([
    [{ accountId: "a1" }, {}, "ann@home.example"],
    [{ accountId: "gone" }, { gone: "old@home.example" }, "old@home.example"],
    [{ accountId: "gone" }, {}, "Unknown account"],
    [{ accountId: "__system__", action: "summary" }, {}, "Inbox Cleaner"],
    [{ accountId: "scanner", to: "ann@home.example" }, {}, "ann@home.example"],
    [{ accountId: "scanner", to: "" }, {}, "Subscriptions scan"],
  ])("names the account of %o", (over, aliases, shown) => {
    const { container } = render(<ActivityRow item={item(over)} accounts={accounts} accountAliases={aliases} />);
    expect(container.querySelectorAll(".private")[1].textContent).toBe(shown);
  });

  it.each([
    [{ action: "moved", folder: "F", previewed: true }, "Would move to F", "Learning mode · not applied"],
    [{ action: "labeled", folder: "Promo", previewed: true }, 'Would label "Promo"', "Learning mode · not applied"],
    [{ action: "moved", folder: "F" }, "Moved to F", null],
    [{ action: "trashed", unsubscribeFailureReason: "No link" }, "Unsubscribe failed → Trashed", "No link"],
    [{ action: "archived", autoReplied: true }, "Archived + Autoresponded", null],
    [{ action: "archived", autoReplyError: "Draft send 503 Service Unavailable: busy" }, "Archived + Auto-reply failed", "Auto-reply failed: Draft send: busy (503 Service Unavailable)."],
    [{ action: "trashed", unsubscribeFailureReason: "No link", autoReplyError: "x" }, "Unsubscribe failed → Trashed + Auto-reply failed", "No link · Auto-reply failed: x"],
    [{ action: "allowed", previewed: true }, "Allowed", null],
    [{ action: "allowed", unsubscribeSkippedReason: "cooldown" }, "Unsubscribe skipped", "cooldown"],
    [{ action: "allowed", error: "Mark as read failed: Account g1 not found" }, "Allowed", "Mark as read failed: Account g1 not found"],
    [{ action: "archived", briefingError: "Disk quota exceeded" }, "Archived", "Not saved for briefings: Disk quota exceeded"],
  ])("badge and status of %o", (over, badge, status) => {
    const { container } = render(<ActivityRow item={item(over)} accounts={accounts} accountAliases={{}} />);
    expect(container.querySelector(".activity-badge").textContent).toBe(badge);
    expect(container.querySelector(".activity-row-status")?.textContent ?? null).toBe(status);
  });
});

describe("an item's explanation says what happened", () => {
  const trace = {
    from: "news@shop.example",
    subject: "Deals",
    finalAction: "allowed",
    steps: [
      { label: "Spamhaus DBL check", result: "fail", detail: 'Sender domain "shop.example" is not listed in Spamhaus DBL → continuing' },
      { label: "Active Stack resolution", result: "pass", detail: 'Matched rule "Newsletter"' },
    ],
  };
  const explain = (over) => {
    render(<Harness initial={[item({ action: "allowed", category: "newsletter", confidence: 90, debugTrace: trace, ...over })]} />);
    fireEvent.click(screen.getByText("Explain ›"));
    return screen.getByRole("dialog").textContent;
  };

  it.each([
    ["the item's rule id", { matchedRuleId: "newsletter_rule" }, "Matched rule: newsletter_rule."],
    ["only the trace", {}, "Matched rule: Newsletter."],
  ])("an allowed item whose rule matched names the rule from %s", (_name, over, named) => {
    const text = explain(over);
    expect(text).toContain(named);
    expect(text).not.toContain("no active rule is configured");
  });

  it("a replay skipped because the message was gone does not say it was left in place", () => {
    const skippedReason = "Skipped: the message is no longer in the mailbox (Could not locate message in mailbox).";
    const text = explain({ matchedRuleId: "newsletter_rule", skippedReason });
    expect(text).toContain(`Matched rule: newsletter_rule. ${skippedReason}`);
    expect(text).not.toContain("left in place");
  });

  it("a clean block-list check reads as a no, never as a failure", () => {
    const text = explain({});
    expect(text).toMatch(/Spamhaus DBL check\s*no/);
    expect(text).not.toMatch(/\bfail\b/);
  });

  it("an acted-on item with no rule or reasoning recorded says so under its heading", () => {
    const text = explain({ action: "archived", category: undefined, confidence: undefined, debugTrace: undefined });
    expect(text).toMatch(/Why it matched\s*No rule or reasoning was recorded for this action\./);
  });

  it("without a matched rule it still says no rule filters the category", () => {
    expect(explain({ debugTrace: undefined })).toContain("but no active rule is configured to filter this category.");
  });
});

describe("opening the message in its web client", () => {
  const mixed = [
    { id: "g", email: "ann@gmail.example", provider: "gmail" },
    { id: "c", email: "ann@icloud.example", provider: "icloud" },
    { id: "o", email: "ann@outlook.example", provider: "outlook" },
  ];
  it.each([
    [{ accountId: "g", messageId: "18c2f" }, {}, "Open in Gmail", "https://mail.google.com/mail/u/0/#all/18c2f"],
    [{ accountId: "c", messageId: "<n1@shop.example>" }, {}, "Open in iCloud Mail", "https://www.icloud.com/mail"],
    [{ accountId: "o", messageId: "AAMk=1" }, {}, "Open in Outlook", "https://outlook.office.com/mail/deeplink/read/AAMk%3D1"],
    [{ accountId: "gone", messageId: "<n1@shop.example>" }, { gone: "ann@icloud.example" }, "Open in iCloud Mail", "https://www.icloud.com/mail"],
  ])("an item of %o offers its own provider's client", async (over, aliases, label, url) => {
    const native = installFakeNative({ "plugin:opener|open_url": () => null });
    render(<ActivityView activity={[item(over)]} accounts={mixed} accountAliases={aliases} isActive />);
    fireEvent.click(screen.getByText("Explain ›"));
    expect(screen.queryByRole("button", { name: /^Open in / }).textContent).toBe(label);
    fireEvent.click(screen.getByRole("button", { name: label }));
    await act(async () => {});
    expect(native.calls.filter((c) => c.cmd === "plugin:opener|open_url").map((c) => c.args.url)).toEqual([url]);
  });

  it("offers none for an account it cannot name, nor for Gmail without a message id", () => {
    installFakeNative({});
    render(<ActivityView activity={[item({ accountId: "gone", messageId: "x" }), item({ id: "i2", accountId: "g" })]} accounts={mixed} accountAliases={{}} isActive />);
    for (const row of screen.getAllByText("Explain ›")) {
      fireEvent.click(row);
      expect(screen.queryByRole("button", { name: /^Open in / })).toBeNull();
      fireEvent.click(screen.getByRole("button", { name: /close/i }));
    }
  });
});

describe("activity view", () => {
  it("shows the stop button only while an unsubscribe runs, and filters by action and search", () => {
    installFakeNative({ cancel_automatic_unsubscribes: () => null });
    const items = [item(), item({ id: "i2", action: "trashed", subject: "Win big" }), item({ id: "i3", action: "unsubscribing", subject: "Weekly" })];
    const { rerender } = render(<ActivityView activity={items} accounts={accounts} accountAliases={{}} isActive />);
    expect(screen.getByText("Stop automatic unsubscribes")).toBeTruthy();
    expect(screen.getByText("3 emails processed.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Trashed (1)" }));
    expect(screen.getByText("1 of 3 emails")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Archived (1 of 1)" })).toBeTruthy();
    fireEvent.click(screen.getByText("Clear all filters"));
    // typing outside the box searches
    fireEvent.keyDown(window, { key: "k" });
    expect(screen.getByLabelText("Search activity").value).toBe("k");
    expect(screen.getByText("1 of 3 emails")).toBeTruthy();
    rerender(<ActivityView activity={items.slice(0, 2)} accounts={accounts} accountAliases={{}} isActive />);
    expect(screen.queryByText("Stop automatic unsubscribes")).toBeNull();
  });

  it("an empty feed says so", () => {
    render(<ActivityView activity={[]} accounts={accounts} accountAliases={{}} isActive />);
    expect(screen.getByText("No activity yet.")).toBeTruthy();
  });
});

describe("retrying an unsubscribe", () => {
  const failed = item({ action: "error", error: "timeout", unsubscribeUrl: "https://shop.example/u", messageId: "m1" });

  it.each([
    ["leave", {}, "allowed", LEFT_REASONING, true],
    ["trash", { apply_mail_action: () => null }, "trashed", TRASHED_REASONING, true],
    ["trash", { apply_mail_action: () => Promise.reject("Trash folder missing") }, "error", TRASH_FAILED_REASONING, false],
  ])("a reply without success takes the failure path (%s)", async (onFailure, handlers, action, reasoning, closes) => {
    vi.useFakeTimers();
    const native = installFakeNative(handlers);
    const updates = [];
    render(<Harness initial={[failed]} settings={{ unsubscribeFailureAction: onFailure }} onUpdates={updates} />);
    fireEvent.click(screen.getByText("Explain ›"));
    fireEvent.click(screen.getByText("Retry unsubscribe"));
    for (let i = 0; i < 10 && updates.length < 2; i += 1) await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(updates).toHaveLength(2);
    expect(updates[0]).toMatchObject({ action: "unsubscribing" });
    expect(updates[1]).toMatchObject({ action, reasoning });
    expect(native.calls.find((c) => c.cmd === "auto_unsubscribe").args.unsubscribeLinks).toEqual(["https://shop.example/u"]);
    if (onFailure === "trash") expect(native.calls.find((c) => c.cmd === "apply_mail_action").args).toMatchObject({ action: "trash", markAsRead: false });
    await act(async () => vi.advanceTimersByTime(1_199));
    expect(screen.queryByRole("dialog")).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("dialog") === null).toBe(closes);
  });
});

describe("applying additional actions to a message from its detail", () => {
  beforeEach(() => {
    resetRegistry();
    registerService("triage", { buildRefinementOptions, RefinementButtons, RuleActionEditor });
  });
  afterEach(() => resetRegistry());
  const done = item({ messageId: "m1", uid: 7, seq: 3, matchedRuleId: "newsletter", debugTrace: { steps: [], finalAction: "archived" } });
  const openEditor = () => {
    fireEvent.click(screen.getByText("Explain ›"));
    fireEvent.click(screen.getByRole("button", { name: "Apply additional actions to this message" }));
    return screen.getByRole("region", { name: "Apply additional actions to this message" });
  };

  it("sends the chosen action for this message at once and the item shows it", async () => {
    vi.useFakeTimers();
    // The sidebar shows the call while it runs, and not after.
    const active = [];
    const during = [];
    const beginSidebarActivity = (kind) => {
      active.push(kind);
      return () => active.splice(active.indexOf(kind), 1);
    };
    const native = installFakeNative({ apply_mail_action: () => during.push([...active]) && null });
    const updates = [];
    render(<Harness initial={[done]} settings={{ markAsReadByDefault: true }} onUpdates={updates} beginSidebarActivity={beginSidebarActivity} />);
    const editor = openEditor();
    expect(within(editor).getByLabelText("Mark as read").checked).toBe(true);
    fireEvent.click(within(editor).getByRole("button", { name: "Label" }));
    fireEvent.change(within(editor).getByLabelText("Folder"), { target: { value: " Later " } });
    fireEvent.click(within(editor).getByRole("button", { name: "Apply to this message" }));
    for (let i = 0; i < 10 && updates.length < 1; i += 1) await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(native.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => c.args)).toEqual([
      expect.objectContaining({ accountId: "a1", seq: 3, uid: 7, messageId: "m1", action: "label", labelName: "Later", markAsRead: true }),
    ]);
    expect(updates).toEqual([expect.objectContaining({ action: "labeled", folder: "Later", debugTrace: { steps: [], finalAction: "labeled" } })]);
    expect(during).toEqual([["applying_rules"]]);
    expect(active).toEqual([]);
    expect(within(screen.getByRole("dialog")).getByText('Labeled "Later"')).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1_200));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a refused action shows its text beside the form and leaves the item as it was", async () => {
    installFakeNative({ apply_mail_action: () => Promise.reject("Folder not found: Later") });
    const updates = [];
    render(<Harness initial={[done]} onUpdates={updates} />);
    const editor = openEditor();
    fireEvent.click(within(editor).getByRole("button", { name: "Move" }));
    fireEvent.change(within(editor).getByLabelText("Folder"), { target: { value: "Later" } });
    await act(async () => fireEvent.click(within(editor).getByRole("button", { name: "Apply to this message" })));
    expect(await within(editor).findByText("Folder not found: Later")).toBeTruthy();
    expect(updates).toEqual([]);
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("is not offered for the cleaner's run summary", () => {
    installFakeNative({});
    render(<Harness initial={[item({ accountId: "__system__", action: "summary" })]} />);
    fireEvent.click(screen.getByText("Explain ›"));
    expect(screen.queryByRole("button", { name: "Apply additional actions to this message" })).toBeNull();
  });
});

describe("refining from an item's detail", () => {
  const newsletters = { id: "newsletter", label: "Newsletters", category: "newsletter", threshold: 70, action: "archive", enabled: true };
  const deals = { id: "custom_9", title: "Deals", description: "Archive deals from shops", action: "move_to_folder", folder: "Shops", enabled: true };
  const refineRequests = [];
  beforeEach(() => {
    refineRequests.length = 0;
    resetRegistry();
    registerService("triage", {
      buildRefinementOptions, undoRefinement, sortRefinementButtons, describeEmailGroup, RefinementButtons, RulePicker, RuleActionEditor, RuleEditorDialog,
      refineRule: async (_config, request) => {
        refineRequests.push(request);
        return { suggestedDescription: "Move deals from shop.example", reasoning: "names the domain" };
      },
      generateRuleTitle: async () => ({ title: "Shop deals" }),
    });
  });
  afterEach(() => resetRegistry());

  // The frame's part: it keeps the lists and rules and hands the new ones down.
  function Frame({ initial, customRules: startRules = [deals], calls }) {
    const [items, setItems] = useState(initial);
    const [allowlist, setAllowlist] = useState([]);
    const [customRules, setCustomRules] = useState(startRules);
    const log = (name, fn) => (...args) => {
      calls.push([name, ...args]);
      fn?.(...args);
    };
    return (
      <ActivityView
        activity={items}
        accounts={accounts}
        accountAliases={{}}
        settings={{ markAsReadByDefault: true }}
        rules={[newsletters]}
        customRules={customRules}
        allowlist={allowlist}
        blockedSenders={[]}
        unsubscribeProtection={[]}
        isActive
        onUpdateActivityItem={log("update", (id, changes) => setItems((list) => list.map((it) => (it.id === id ? { ...it, ...changes } : it))))}
        onAddToAllowlist={log("allow", (v) => setAllowlist((l) => [...l, { id: `a_${v}`, domain: v }]))}
        onRemoveFromAllowlist={log("unallow", (v) => setAllowlist((l) => l.filter((e) => e.domain.toLowerCase() !== v.toLowerCase())))}
        onAddCustomRule={log("addRule", (r) => setCustomRules((l) => [...l, r]))}
        onUpdateCustomRule={log("updateRule", (id, ch) => setCustomRules((l) => l.map((r) => (r.id === id ? { ...r, ...ch } : r))))}
        onDeleteCustomRule={log("deleteRule", (id) => setCustomRules((l) => l.filter((r) => r.id !== id)))}
        onUpdateRule={log("updateBuiltIn")}
      />
    );
  }
  const open = () => fireEvent.click(screen.getByText("Explain ›"));

  it("records an allowlist addition on the item, and its undo removes both", async () => {
    installFakeNative({});
    const calls = [];
    render(<Frame initial={[item({ action: "allowed", confidence: 80, category: "promotions" })]} calls={calls} />);
    open();
    const dialog = screen.getByRole("dialog");
    // future-messages options come before this-message ones
    const labels = within(dialog).getAllByRole("button").map((b) => b.textContent);
    expect(labels.indexOf("Create a custom rule from this email")).toBeLessThan(labels.indexOf("Apply additional actions to this message"));
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Add news@shop.example to allowlist" })));
    const recorded = calls.find((c) => c[0] === "update")[2].appliedRefinements;
    expect(recorded).toEqual([expect.objectContaining({ refinementId: "add-email-to-allowlist", undoClass: "trivial", target: { value: "news@shop.example" } })]);
    expect(recorded[0].id).toMatch(/\S/);
    expect(Date.parse(recorded[0].appliedAt)).not.toBeNaN();
    const applied = within(dialog).getByRole("region", { name: "Applied refinements" });
    await act(async () => fireEvent.click(within(applied).getByRole("button", { name: "Undo" })));
    expect(calls.filter((c) => c[0] === "unallow")).toEqual([["unallow", "news@shop.example"]]);
    expect(within(dialog).queryByRole("region", { name: "Applied refinements" })).toBeNull();
  });

  it("an undo that cannot run says why", async () => {
    installFakeNative({});
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    const calls = [];
    const applied = [
      { id: "r1", refinementId: "delete-this-rule", label: "Delete this rule", undoClass: "snapshot", target: { ruleId: "custom_9", ruleKind: "custom" }, snapshot: { prior: deals } },
      { id: "r2", refinementId: "configure-model", label: "Configure a model and API key", undoClass: "none" },
    ];
    render(<Frame initial={[item({ matchedRuleId: "custom_9", appliedRefinements: applied })]} calls={calls} />);
    open();
    const list = screen.getByRole("region", { name: "Applied refinements" });
    expect(within(list).getByText("No undo")).toBeTruthy();
    await act(async () => fireEvent.click(within(list).getByRole("button", { name: "Undo" })));
    expect(alert).toHaveBeenCalledWith(expect.stringMatching(/^Cannot undo: /));
    expect(within(list).getByText("Delete this rule")).toBeTruthy();
    alert.mockRestore();
  });

  it("a summary item offers no rule creation, and no rule refining while no rule is enabled", () => {
    installFakeNative({});
    render(<Frame initial={[item({ accountId: "__system__", action: "summary", confidence: 80 })]} calls={[]} />);
    open();
    expect(screen.queryByRole("button", { name: "Create a custom rule from this email" })).toBeNull();
    expect(screen.getByRole("button", { name: "Select a rule that should have matched" })).toBeTruthy();
    cleanup();
    render(<Frame initial={[item({ action: "allowed", confidence: 80 })]} customRules={[]} calls={[]} />);
    open();
    expect(screen.getByRole("button", { name: "Create a custom rule from this email" })).toBeTruthy();
  });

  it("a rule created from an item is stored once and acts on the message; a refused send shows under the form", async () => {
    let refuse = true;
    const native = installFakeNative({ apply_mail_action: () => (refuse ? Promise.reject("Mailbox busy") : null) });
    const calls = [];
    render(<Frame initial={[item({ messageId: "m1", uid: 7, seq: 3, action: "trashed", confidence: 80, category: "promotions" })]} calls={calls} />);
    open();
    fireEvent.click(screen.getByRole("button", { name: "Create a custom rule from this email" }));
    expect(screen.getByLabelText("Rule description").value).toBe("Trash emails from shop.example about Deals");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save rule" })));
    expect(await screen.findByText("Mailbox busy")).toBeTruthy();
    refuse = false;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save rule" })));
    const added = calls.filter((c) => c[0] === "addRule");
    expect(added).toHaveLength(1);
    expect(added[0][1]).toMatchObject({ title: "Shop deals", description: "Trash emails from shop.example about Deals", action: "archive", enabled: true });
    expect(added[0][1].id).toMatch(/^custom_\d+$/);
    expect(native.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => c.args).at(-1)).toMatchObject({ action: "archive", messageId: "m1", markAsRead: true });
    expect(calls.filter((c) => c[0] === "update").at(-1)[2]).toMatchObject({ action: "archived", matchedRuleId: added[0][1].id });
  });

  it("refining the matched custom rule rewords it, acts on the message with its action and closes", async () => {
    vi.useFakeTimers();
    const native = installFakeNative({ apply_mail_action: () => null });
    const calls = [];
    render(<Frame initial={[item({ messageId: "m1", uid: 7, seq: 3, action: "archived", matchedRuleId: "custom_9" })]} calls={calls} />);
    open();
    fireEvent.click(screen.getByRole("button", { name: "Refine this rule" }));
    for (let i = 0; i < 10 && !screen.queryByText("Suggested wording"); i += 1) await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(refineRequests[0]).toMatchObject({ ruleId: "custom_9", refinementMode: "exclude", isCustomRule: true });
    fireEvent.click(screen.getByRole("button", { name: "Update rule" }));
    for (let i = 0; i < 10 && !calls.some((c) => c[0] === "update"); i += 1) await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(calls.find((c) => c[0] === "updateRule")).toEqual(["updateRule", "custom_9", { title: "Shop deals", description: "Move deals from shop.example" }]);
    expect(native.calls.filter((c) => c.cmd === "apply_mail_action").map((c) => c.args)).toEqual([
      expect.objectContaining({ seq: 3, uid: 7, messageId: "m1", action: "move_to_folder", folder: "Shops", markAsRead: true }),
    ]);
    expect(calls.find((c) => c[0] === "update")[2]).toMatchObject({ action: "moved", folder: "Shops", matchedRuleId: "custom_9" });
    await act(async () => vi.advanceTimersByTime(1_200));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
