import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { registerService, resetRegistry } from "../app/plugins.js";
import { anthropic, json, modelByPrompt, setUpShell, tearDownShell } from "./test/engine-fixtures.js";
import { DropzoneView } from "./DropzoneView.jsx";
import { buildScanRecord } from "../mailbox/scan-records.js";
import { DEFAULT_TRIAGE_SETTINGS, makeDefaultRules } from "./vocabulary.js";

const EML = (to) =>
  [
    "From: Deals <offers@shop.example>",
    `To: ${to}`,
    "Subject: Spring sale",
    "Message-ID: <abc123@shop.example>",
    "Content-Type: text/plain; charset=utf-8",
    "",
    "Everything is 40% off this week.",
  ].join("\r\n");

const FILES = {
  "/tmp/sale.eml": EML("Me <me@home.test>"),
  "/tmp/other.eml": EML("someone@else.test"),
  "/tmp/bare.eml": "X-Nothing: here\r\n\r\nbody",
};

let native;
let dispatched;
beforeEach(() => {
  native = setUpShell({ read_file: ({ path }) => FILES[path] });
  dispatched = [];
  registerService("mailbox", { buildScanRecord, dispatchMailAction: async (r) => dispatched.push(r) });
});
afterEach(() => {
  cleanup();
  resetRegistry();
  tearDownShell();
});

const rules = makeDefaultRules().map((r) => (r.category === "marketing" ? { ...r, enabled: true } : r));
const view = (extra = {}) =>
  render(
    <DropzoneView
      {...extra}
      modelConfig={anthropic}
      rules={rules}
      customRules={[]}
      accounts={[{ id: "acc-1", email: "me@home.test", provider: "gmail" }]}
      settings={{ ...DEFAULT_TRIAGE_SETTINGS, spamhausEnabled: false }}
      beginSidebarActivity={() => () => {}}
    />,
  );
const drop = async (paths) => {
  await waitFor(() => expect(native.listening("webview:drag-drop")).toBe(true));
  await act(async () => native.emit("webview:drag-drop", { paths, position: { x: 1, y: 1 } }));
};

describe("Dropzone", () => {
  it("a dropped message gives the result, the trace and Apply Rule for its own account", async () => {
    const { requests } = modelByPrompt(() => json("marketing", 92, "a storewide sale"));
    view();
    await drop(["/tmp/sale.eml", "/tmp/other.eml", "/tmp/bare.eml"]);
    await screen.findByTestId("drop-result");
    expect(native.calls.filter((c) => c.cmd === "read_file").map((c) => c.args.path)).toEqual(["/tmp/sale.eml"]);
    expect(screen.getByTestId("drop-badge").textContent).toBe("Archive");
    expect(screen.getByText("92% confidence")).toBeTruthy();
    expect(screen.getByTestId("evaluation-path").textContent).toContain("Evaluation path");
    expect(requests.length).toBeGreaterThan(0);
    fireEvent.click(screen.getByRole("button", { name: "Apply Rule" }));
    await screen.findByText("Rule applied.");
    expect(dispatched[0]).toMatchObject({ accountId: "acc-1", action: "archive", messageId: "abc123@shop.example", origin: "dropzone", seq: 0 });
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
  });

  it("a message for no known account is judged for the first account but offers no Apply", async () => {
    modelByPrompt(() => json("marketing", 92));
    view();
    await drop(["/tmp/other.eml"]);
    await screen.findByTestId("drop-result");
    expect(screen.getByTestId("drop-badge").textContent).toBe("Archive");
    expect(screen.queryByRole("button", { name: "Apply Rule" })).toBeNull();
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
});
