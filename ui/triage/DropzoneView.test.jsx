import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import "../mailbox/register.js";
import "../briefings/register.js";
import { anthropic, json, modelByPrompt, promptOf, setUpShell, tearDownShell } from "./test/engine-fixtures.js";
import { DropzoneView } from "./DropzoneView.jsx";
import { DEFAULT_TRIAGE_SETTINGS, makeDefaultRules } from "./vocabulary.js";
import { serviceFor } from "../app/plugins.js";
import { createPipelineCore } from "./pipeline.js";
import { executePlannedActions } from "../subscriptions/planned-actions.js";

const EML = (to, extra = []) =>
  [
    "From: Deals <offers@shop.example>",
    `To: ${to}`,
    "Subject: Spring sale",
    "Message-ID: <abc123@shop.example>",
    ...extra,
    "Content-Type: text/plain; charset=utf-8",
    "",
    "Everything is 40% off this week.",
  ].join("\r\n");

const FILES = {
  "/tmp/sale.eml": EML("Me <me@home.test>"),
  "/tmp/list.eml": EML("Me <me@home.test>", ["List-Unsubscribe: <https://shop.example/unsubscribe?u=1>"]),
  "/tmp/other.eml": EML("someone@else.test"),
  "/tmp/bare.eml": "X-Nothing: here\r\n\r\nbody",
};

// Gmail's own id of the message the files are copies of: 16 hex digits, never the header.
const GMAIL_ID = "18c2f0a1b2c3d4e5";
let native;
let dispatched;
let sidebar;
// The sidebar's activity around each native call: "+kind" when begun, "-kind" when ended.
const beginSidebarActivity = (kind) => {
  sidebar.push(`+${kind}`);
  return () => sidebar.push(`-${kind}`);
};
beforeEach(() => {
  dispatched = [];
  sidebar = [];
  // Mail actions go through the mailbox area's own dispatcher to the native command.
  native = setUpShell({
    read_file: ({ path }) => FILES[path],
    // What the native side reads from these files' headers (none has Authentication-Results),
    // and the account's own message of the file's Message-ID, named as Gmail names it.
    inbound_verdict: (args) => ({ inboundAuthenticated: null, autoSubmitted: false, bulk: false, message: { accountId: args.accountId, messageId: GMAIL_ID } }),
    apply_mail_action: (args) => {
      sidebar.push(`call ${args.action}`);
      dispatched.push(args);
    },
  });
});
const sidebarAroundApply = () => sidebar.filter((e) => !e.endsWith("analyzing_email"));
afterEach(() => {
  cleanup();
  tearDownShell();
});

const rules = makeDefaultRules().map((r) => (r.category === "marketing" ? { ...r, enabled: true } : r));
const view = (extra = {}) =>
  render(
    <DropzoneView
      modelConfig={anthropic}
      rules={rules}
      customRules={[]}
      accounts={[{ id: "acc-1", email: "me@home.test", provider: "gmail" }]}
      settings={{ ...DEFAULT_TRIAGE_SETTINGS, spamhausEnabled: false }}
      beginSidebarActivity={beginSidebarActivity}
      {...extra}
    />,
  );
const drop = async (paths) => {
  await waitFor(() => expect(native.listening("webview:drag-drop")).toBe(true));
  await act(async () => native.emit("webview:drag-drop", { paths, position: { x: 1, y: 1 } }));
};

describe("Dropzone", () => {
  it("judges the file with the receiving account's verdict, and says so when that check is refused", async () => {
    modelByPrompt(() => json("marketing", 92, "a storewide sale"));
    view();
    await drop(["/tmp/sale.eml"]);
    await screen.findByTestId("drop-result");
    expect(native.calls.find((c) => c.cmd === "inbound_verdict").args).toEqual({
      accountId: "acc-1",
      headers: expect.stringMatching(/^From: Deals.*\r\n\r\n$/s),
      messageId: "abc123@shop.example",
    });
    expect(screen.queryByRole("alert")).toBeNull();
    native.table.inbound_verdict = () => {
      throw "Account acc-1 not found";
    };
    fireEvent.click(screen.getByText("Clear"));
    await drop(["/tmp/sale.eml"]);
    await screen.findByTestId("drop-result");
    expect(screen.getByRole("alert").textContent).toBe(
      "The sender's authentication could not be checked (Account me@home.test not found), so this email was judged as unverified.",
    );
  });

  it("a dropped message gives the result, the trace and Apply Rule for its own account", async () => {
    const { requests } = modelByPrompt(() => json("marketing", 92, "a storewide sale"));
    view();
    await drop(["/tmp/sale.eml", "/tmp/other.eml", "/tmp/bare.eml"]);
    await screen.findByTestId("drop-result");
    expect(native.calls.filter((c) => c.cmd === "read_file").map((c) => c.args.path)).toEqual(["/tmp/sale.eml"]);
    expect(screen.getByTestId("drop-badge").textContent).toBe("Archive");
    expect(screen.getByText("92% confidence")).toBeTruthy();
    const path = screen.getByTestId("evaluation-path").textContent;
    expect(path).toContain("Evaluation path");
    // Each step reads as the trace words do everywhere ("yes"/"no"/"skipped"); a step whose
    // condition did not hold is no failure, so no tick or cross stands for it.
    expect(path).toMatch(/Model check yes/);
    expect(path).toMatch(/Custom rule resolution (no|skipped)/);
    expect(path).not.toMatch(/[✓✗]/);
    expect(requests.length).toBeGreaterThan(0);
    fireEvent.click(screen.getByRole("button", { name: "Apply Rule" }));
    await screen.findByText("Rule applied.");
    expect(dispatched[0]).toMatchObject({ accountId: "acc-1", action: "archive", messageId: GMAIL_ID, seq: 0 });
    expect(sidebarAroundApply()).toEqual(["+applying_rules", "call archive", "-applying_rules"]);
  });

  it("Apply Rule settles the waiting preview of the same iCloud message, named by its uid, not its Message-ID", async () => {
    modelByPrompt(() => json("marketing", 92));
    native.table.inbound_verdict = (args) => ({ inboundAuthenticated: null, autoSubmitted: false, bulk: false, message: { accountId: args.accountId, messageId: "<abc123@shop.example>", uid: 7, uidValidity: 3 } });
    const feed = serviceFor("mailbox").createActivityFeed(localStorage);
    const preview = (id, uid) => ({ id, accountId: "acc-1", uid, uidValidity: 3, messageId: "<abc123@shop.example>", from: "Deals <offers@shop.example>", action: "archived", previewed: true, replay: {}, timestamp: new Date() });
    // Another message with the same header (a list's second copy): it waits for its own turn.
    feed.addActivityItems([preview("same", 7), preview("other", 8)]);
    view({ accounts: [{ id: "acc-1", email: "me@home.test", provider: "icloud" }] });
    await drop(["/tmp/sale.eml"]);
    await screen.findByTestId("drop-result");
    fireEvent.click(screen.getByRole("button", { name: "Apply Rule" }));
    await screen.findByText("Rule applied.");
    expect(feed.items.map((i) => [i.id, i.action, i.previewed])).toEqual([
      ["same", "archived", false],
      ["other", "archived", true],
    ]);
  });

  it("Apply Rule on a message with no waiting preview puts what it did in Activity, once", async () => {
    modelByPrompt(() => json("marketing", 92));
    const feed = serviceFor("mailbox").createActivityFeed(localStorage);
    feed.addActivityItems([{ id: "live", accountId: "acc-1", messageId: GMAIL_ID, action: "allowed", category: "unknown", timestamp: new Date() }]);
    view();
    await drop(["/tmp/sale.eml"]);
    await screen.findByTestId("drop-result");
    fireEvent.click(screen.getByRole("button", { name: "Apply Rule" }));
    await screen.findByText("Rule applied.");
    // What was done takes the place of Live's let-through item: one item for the message.
    expect(feed.items.map((i) => [i.id, i.action])).toEqual([[`dropzone-acc-1-${GMAIL_ID}-archived`, "archived"]]);
    fireEvent.click(screen.getByRole("button", { name: "Apply Rule" }));
    await screen.findByText(/^Skipped: this message was already handled/);
    expect(dispatched).toHaveLength(1);
  });

  it("a sender already unsubscribed from is trashed, as the Inbox Cleaner would", async () => {
    modelByPrompt(() => json("marketing", 92));
    view({ unsubscribedSenders: new Set(["offers@shop.example"]) });
    await drop(["/tmp/sale.eml"]);
    await screen.findByTestId("drop-result");
    expect(screen.getByTestId("drop-badge").textContent).toBe("Trash");
    fireEvent.click(screen.getByRole("button", { name: "Apply Rule" }));
    await screen.findByText("Rule applied.");
    expect(dispatched[0]).toMatchObject({ action: "trash", accountId: "acc-1" });
    expect(sidebarAroundApply()).toEqual(["+deleting", "call trash", "-deleting"]);
  });

  it("a message for no known account is judged for the first account but offers no Apply", async () => {
    modelByPrompt(() => json("marketing", 92));
    view();
    await drop(["/tmp/other.eml"]);
    await screen.findByTestId("drop-result");
    expect(screen.getByTestId("drop-badge").textContent).toBe("Archive");
    expect(screen.queryByRole("button", { name: "Apply Rule" })).toBeNull();
  });

  it("the drop area shows the closed mailbox, and the open one while a drag is over it", async () => {
    view();
    await waitFor(() => expect(native.listening("webview:drag-enter")).toBe(true));
    expect(screen.getByTestId("drop-cue").textContent).toBe("📧");
    await act(async () => native.emit("webview:drag-enter", { paths: [], position: { x: 1, y: 1 } }));
    expect(screen.getByTestId("drop-cue").textContent).toBe("📬");
    expect(screen.getByText("Release to analyze")).toBeTruthy();
    await act(async () => native.emit("webview:drag-leave", {}));
    expect(screen.getByTestId("drop-cue").textContent).toBe("📧");
  });

  it("a file without headers fails before any model request", async () => {
    const { requests } = modelByPrompt(() => json("marketing", 92));
    view();
    await drop(["/tmp/bare.eml"]);
    expect((await screen.findByRole("alert")).textContent).toBe("Could not read email headers. Make sure you're dropping a valid .eml file.");
    expect(requests).toHaveLength(0);
  });

  it("Cancel returns to the drop area and the late result never shows", async () => {
    let answer;
    modelByPrompt(() => new Promise((resolve) => (answer = resolve)));
    view();
    await drop(["/tmp/sale.eml"]);
    await screen.findByText("Analyzing with Anthropic (claude-haiku-4-5-20251001)...");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getByTestId("drop-area")).toBeTruthy();
    await act(async () => answer?.(json("marketing", 92)));
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(screen.queryByTestId("drop-result")).toBeNull();
  });

  it("disabling the matched built-in rule from the explanation stores an override", async () => {
    modelByPrompt(() => json("marketing", 92));
    const updates = [];
    view({ onUpdateRule: (id, fields) => updates.push([id, fields]) });
    await drop(["/tmp/sale.eml"]);
    await screen.findByTestId("drop-result");
    fireEvent.click(screen.getByRole("button", { name: "Explain" }));
    expect(screen.getByRole("dialog", { name: "Explain match" }).textContent).toContain('Matched by "Marketing".');
    fireEvent.click(screen.getByRole("button", { name: "Disable this built-in rule" }));
    await waitFor(() => expect(updates).toEqual([["marketing", { enabled: false }]]));
  });

  it("Apply Rule with a label rule sends the label as a label, not as a folder", async () => {
    modelByPrompt(() => json("marketing", 92));
    const labelling = rules.map((r) => (r.category === "marketing" ? { ...r, action: "label", folder: "Deals" } : r));
    view({ rules: labelling });
    await drop(["/tmp/sale.eml"]);
    await screen.findByTestId("drop-result");
    fireEvent.click(screen.getByRole("button", { name: "Apply Rule" }));
    await screen.findByText("Rule applied.");
    expect(dispatched[0]).toMatchObject({ action: "label", labelName: "Deals", folder: undefined });
  });
  it("a rule created from the explanation is prefilled from the message and stored once among the user's own rules", async () => {
    modelByPrompt((prompt) => (prompt.startsWith("Create a short title") ? JSON.stringify({ title: "Shop sale mail" }) : json("marketing", 92)));
    const saved = [];
    const packRule = { id: "pack_1", description: "from a pack", action: "archive", sourcePackId: "p" };
    const own = { id: "custom_old", description: "mine", action: "trash" };
    view({ rules: makeDefaultRules(), storedCustomRules: [own, packRule], onSaveCustomRules: (list) => saved.push(list) });
    await drop(["/tmp/sale.eml"]);
    await screen.findByTestId("drop-result");
    fireEvent.click(screen.getByRole("button", { name: "Explain" }));
    fireEvent.click(screen.getByRole("button", { name: "Create a custom rule from this email" }));
    expect(screen.getByDisplayValue("Archive emails from shop.example about Spring sale")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save rule" }));
    await screen.findByRole("button", { name: "Reclassify this email" });
    expect(saved).toHaveLength(1);
    expect(saved[0]).toEqual([own, expect.objectContaining({ title: "Shop sale mail", description: "Archive emails from shop.example about Spring sale", action: "archive", enabled: true })]);
    expect(saved[0][1].id).toMatch(/^custom_\d+$/);
  });
});

describe("Dropzone: the file's message at its provider", () => {
  const found = (over) => (args) => ({ inboundAuthenticated: null, autoSubmitted: false, bulk: false, ...over(args) });
  it.each([
    ["not in the account", found(() => ({ message: null })), "This email is not in me@home.test, so the rule was not applied to anything."],
    ["the account could not be asked", found(() => ({ lookupError: "Gmail search 503 Service Unavailable: busy" })), "Could not look this email up in me@home.test (Gmail search 503 Service Unavailable: busy), so the rule was not applied."],
  ])("Apply Rule acts on nothing when %s, and says so", async (_name, answer, text) => {
    modelByPrompt(() => json("marketing", 92));
    native.table.inbound_verdict = answer;
    view();
    await drop(["/tmp/sale.eml"]);
    await screen.findByTestId("drop-result");
    fireEvent.click(screen.getByRole("button", { name: "Apply Rule" }));
    expect((await screen.findByText(text)).className).toBe("text-danger");
    expect(dispatched).toEqual([]);
    expect(screen.queryByText("Rule applied.")).toBeNull();
  });

  // Live and the Dropzone meet the same message: as the watcher reported it, and as the
  // native lookup of the dropped file's Message-ID named it, in each provider's own form.
  const MESSAGE = { from: "Deals <offers@shop.example>", to: "Me <me@home.test>", subject: "Spring sale", body: "Everything is 40% off this week.", unsubscribeLinks: [], inboundAuthenticated: true };
  const PROVIDERS = [
    ["gmail", { messageId: GMAIL_ID, threadId: "18c2f0a1b2c3d4e0" }],
    ["outlook", { messageId: "AAMkAGI2TG93AAA=" }],
    ["icloud", { messageId: "<abc123@shop.example>", uid: 7, uidValidity: 3, seq: 4 }],
  ];
  const setUp = (provider, name) => {
    const account = { id: "acc-1", email: "me@home.test", provider, enabled: true, mode: "live" };
    native.table.inbound_verdict = found((args) => ({ message: { accountId: args.accountId, ...name } }));
    native.table.get_accounts = () => [account];
    const feed = serviceFor("mailbox").createActivityFeed(localStorage);
    const state = { modelConfig: anthropic, rules, customRules: [], allowlist: [], blockedSenders: [], syncedContacts: [], accounts: [account], unsubscribeProtection: [], spamhausEnabled: false, beginSidebarActivity: () => () => {} };
    const live = createPipelineCore({
      inputs: () => state,
      feed,
      storage: localStorage,
      executePlannedActions,
      dispatchMailAction: (req) => serviceFor("mailbox").dispatchMailAction(req),
    });
    view({ accounts: [account] });
    return { live, feed, payload: (over = {}) => ({ accountId: "acc-1", seq: 0, ...MESSAGE, ...name, ...over }) };
  };
  const applyFromDropzone = async () => {
    await drop(["/tmp/sale.eml"]);
    await screen.findByTestId("drop-result");
    fireEvent.click(screen.getByRole("button", { name: "Apply Rule" }));
  };

  it.each(PROVIDERS)("%s: a message Live archived, dropped and applied, is not acted on again", async (provider, name) => {
    modelByPrompt(() => json("marketing", 92));
    const { live } = setUp(provider, name);
    await live.handle({ accountId: "acc-1", seq: 0, ...MESSAGE, ...name });
    expect(dispatched.map((d) => d.action)).toEqual(["archive"]);
    await applyFromDropzone();
    await screen.findByText("Skipped: this message was already handled (archived).");
    expect(dispatched).toHaveLength(1);
  });

  it.each(PROVIDERS)("%s: a message applied from the Dropzone is not acted on again when Live meets it", async (provider, name) => {
    modelByPrompt(() => json("marketing", 92));
    const { live, feed, payload } = setUp(provider, name);
    await applyFromDropzone();
    await screen.findByText("Rule applied.");
    expect(dispatched.map((d) => [d.action, d.messageId, d.uid])).toEqual([["archive", name.messageId, name.uid]]);
    await live.handle(payload());
    expect(dispatched).toHaveLength(1);
    expect(feed.items[0].skippedReason).toBe("Skipped: this message was already handled (archived).");
    if (provider !== "icloud") return;
    // Another iCloud message with the same Message-ID is its own message: Live judges it.
    await live.handle(payload({ uid: 8, seq: 5 }));
    expect(dispatched.map((d) => d.uid)).toEqual([7, 8]);
  });
});

describe("Dropzone: why a chosen rule missed", () => {
  const marsRule = {
    id: "custom_mars",
    title: "Mars mail",
    description: "Archive emails whose body mentions mars",
    action: "archive",
    enabled: true,
    bodyContainsConstraint: { contains: "mars" },
  };
  const openPicker = async () => {
    await drop(["/tmp/sale.eml"]);
    await screen.findByTestId("drop-result");
    fireEvent.click(screen.getByRole("button", { name: "Explain" }));
    fireEvent.click(screen.getByRole("button", { name: "Select another rule that should have matched" }));
    return screen.getByRole("dialog");
  };

  it("a built-in rule is explained from the result without a model call", async () => {
    const { requests } = modelByPrompt(() => json("marketing", 92));
    view();
    const dialog = await openPicker();
    expect(dialog.textContent).toContain("Pick a rule below to get an explanation for why this email did not match it.");
    expect(screen.getByPlaceholderText("Search rules...")).toBeTruthy();
    const explain = screen.getByRole("button", { name: "Explain why it missed" });
    expect(explain.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText("Search rules..."), { target: { value: "zzz" } });
    expect(dialog.textContent).toContain("No rules match your search.");
    fireEvent.change(screen.getByPlaceholderText("Search rules..."), { target: { value: "newsletter" } });
    fireEvent.click(screen.getByRole("button", { name: /^Newsletter Built-in Disabled newsletter · 70% threshold · disabled/ }));
    const before = requests.length;
    fireEvent.click(explain);
    expect(dialog.textContent).toContain("This rule is disabled. Enable it in the Rules tab for it to apply.");
    fireEvent.change(screen.getByPlaceholderText("Search rules..."), { target: { value: "spam" } });
    fireEvent.click(screen.getByRole("button", { name: /^Spam Built-in/ }));
    expect(dialog.textContent).toContain("Pick a rule below to get an explanation");
    fireEvent.click(explain);
    expect(dialog.textContent).toContain(
      'The model classified this email as "Marketing" (92% confidence), not "Spam". This rule only triggers on emails in the Spam category.',
    );
    expect(requests.length).toBe(before);
  });

  it("a custom rule is explained by the model, told which constraint failed", async () => {
    const { requests } = modelByPrompt((prompt) =>
      prompt.startsWith("Explain why this email did not match")
        ? JSON.stringify({ reasoning: "The rule wants the body to mention mars; this sale never does." })
        : json("marketing", 92),
    );
    view({ customRules: [marsRule] });
    await openPicker();
    fireEvent.click(screen.getByRole("button", { name: /^Mars mail Custom/ }));
    fireEvent.click(screen.getByRole("button", { name: "Explain why it missed" }));
    await screen.findByText("The rule wants the body to mention mars; this sale never does.");
    const prompt = promptOf(requests.find((r) => promptOf(r).startsWith("Explain why this email did not match")));
    expect(prompt).toContain("- failed_constraint: body!~mars");
    expect(prompt).toContain("- type: custom");
  });

  it("a failing model shows its failure, not an explanation", async () => {
    modelByPrompt((prompt) => (prompt.startsWith("Explain why this email did not match") ? { status: 500, body: "{}" } : json("marketing", 92)));
    view({ customRules: [marsRule] });
    await openPicker();
    fireEvent.click(screen.getByRole("button", { name: /^Mars mail Custom/ }));
    fireEvent.click(screen.getByRole("button", { name: "Explain why it missed" }));
    const alert = await within(screen.getByTestId("drop-rule-picker")).findByRole("alert");
    expect(alert.textContent).not.toBe("");
    expect(screen.getByRole("dialog").textContent).toContain("Pick a rule below to get an explanation");
  });
});

describe("Dropzone: refinements of the sender lists and unsubscribing", () => {
  const calls = [];
  const record = (name) => (...args) => calls.push([name, ...args]);
  const handlers = () => {
    calls.length = 0;
    return Object.fromEntries(
      ["onAddToAllowlist", "onRemoveFromAllowlist", "onAddToBlockedSenders", "onRemoveFromBlockedSenders", "onAddToUnsubscribeProtection", "onRemoveFromUnsubscribeProtection", "onSaveSettings"].map((n) => [n, record(n)]),
    );
  };
  const settings = { ...DEFAULT_TRIAGE_SETTINGS, spamhausEnabled: false, autoUnsubscribeByDefault: true, postUnsubscribeAction: "archive" };
  const explainFor = async (path) => {
    await drop([path]);
    await screen.findByTestId("drop-result");
    fireEvent.click(screen.getByRole("button", { name: "Explain" }));
  };

  it("a message that would be unsubscribed offers protection and clearing the after-unsubscribe action", async () => {
    modelByPrompt(() => json("marketing", 92));
    view({ ...handlers(), settings });
    await explainFor("/tmp/list.eml");
    fireEvent.click(screen.getByRole("button", { name: "Add shop.example to unsubscribe protection" }));
    fireEvent.click(screen.getByRole("button", { name: "Change post-unsubscribe action" }));
    expect(calls[0]).toEqual(["onAddToUnsubscribeProtection", "offers@shop.example"]);
    expect(calls[1][0]).toBe("onSaveSettings");
    expect(calls[1][1]).toMatchObject({ postUnsubscribeAction: null, autoUnsubscribeByDefault: true });
  });

  it("a protected sender with an unsubscribe link can be taken off the protection list", async () => {
    modelByPrompt(() => json("marketing", 92));
    view({ ...handlers(), settings, unsubscribeProtection: [{ id: "p1", key: "Offers@Shop.example", name: "Deals", deliveryKind: "manual" }] });
    await explainFor("/tmp/list.eml");
    expect(screen.queryByRole("button", { name: /to unsubscribe protection/ })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Remove sender from unsubscribe protection" }));
    expect(calls).toEqual([["onRemoveFromUnsubscribeProtection", "offers@shop.example"]]);
  });

  it("a blocked address moves to the allowlist", async () => {
    modelByPrompt(() => json("marketing", 92));
    view({ ...handlers(), blockedSenders: [{ id: "b1", domain: "offers@shop.example" }] });
    await explainFor("/tmp/sale.eml");
    fireEvent.click(screen.getByRole("button", { name: "Move offers@shop.example from block list to allowlist" }));
    expect(calls).toEqual([
      ["onRemoveFromBlockedSenders", "offers@shop.example"],
      ["onAddToAllowlist", "offers@shop.example"],
    ]);
  });

  it("an allowed address moves to the block list", async () => {
    modelByPrompt(() => json("marketing", 92));
    view({ ...handlers(), allowlist: [{ id: "a1", domain: "offers@shop.example" }] });
    await explainFor("/tmp/sale.eml");
    fireEvent.click(screen.getByRole("button", { name: "Move offers@shop.example from allowlist to block list" }));
    expect(calls).toEqual([
      ["onRemoveFromAllowlist", "offers@shop.example"],
      ["onAddToBlockedSenders", "offers@shop.example"],
    ]);
  });
});
