import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { registerService, registerSlot, resetRegistry } from "../app/plugins.js";
import { WizardReviewStep } from "./WizardReviewStep.jsx";
import { CalibrationReview } from "../triage/CalibrationReview.jsx";
import { decisionInputFor } from "../triage/decision-input.js";

const accounts = [{ id: "g", email: "me@home.example", provider: "gmail" }];
const inbox = (senders, perSender) =>
  Array.from({ length: senders * perSender }, (_, i) => ({
    accountId: "g",
    seq: i,
    uid: i,
    messageId: `m${i}`,
    isRead: true,
    from: `s${i % senders}@x.example`,
    to: "me@home.example",
    subject: `n${i}`,
    body: "",
    unsubscribeLinks: [],
    listId: null,
  }));

const settle = async () => {
  for (let i = 0; i < 20; i += 1) await act(async () => new Promise((r) => setTimeout(r, 0)));
};

let reviewed;
beforeEach(() => {
  resetRegistry();
  reviewed = [];
  registerService("triage", {
    decisionInputFor,
    evaluateMessage: async () => ({ route: "evaluated", classification: { category: "personal", confidence: 80, status: "ok" }, resolution: null, trace: { steps: [] } }),
  });
  registerSlot("CalibrationReview", (p) => {
    reviewed.push(p);
    return <div>review {p.phase}</div>;
  });
});
afterEach(cleanup);

function step(over = {}) {
  const derived = [];
  const props = { accounts, settings: {}, modelConfig: { provider: "anthropic", apiKey: "k" }, calibrationPhase: "matched", onRegisterDerivedInboxCleanerScan: (s) => derived.push(s), ...over };
  const utils = render(<WizardReviewStep {...props} />);
  return { ...utils, derived, rerender: (more) => utils.rerender(<WizardReviewStep {...props} {...more} />) };
}

describe("onboarding review scan", () => {
  it.each([
    [300, 1, 250, "I sampled 250 of 300 senders to stay quick. The rest will be handled as new mail arrives."],
    [40, 25, 250, null],
  ])("%i senders × %i messages gives %i records", async (senders, per, count, note) => {
    const native = installFakeNative({ fetch_inbox_messages: () => inbox(senders, per) });
    const s = step();
    await settle();
    expect(native.calls.find((c) => c.cmd === "fetch_inbox_messages").args.days).toBe(90);
    expect(reviewed.at(-1).records).toHaveLength(count);
    expect(new Set(reviewed.at(-1).records.map((r) => r.from)).size).toBe(Math.min(senders, count));
    expect(note ? screen.getByText(note) : screen.queryByText(/I sampled/)).toBe(note ? screen.getByText(note) : null);
    expect(s.derived.at(-1).scannedMessages).toHaveLength(count);
  });

  it("scans once across steps 5 and 6", async () => {
    const native = installFakeNative({ fetch_inbox_messages: () => inbox(3, 2) });
    const s = step();
    await settle();
    s.rerender({ calibrationPhase: "allowed" });
    await settle();
    expect(screen.getByText("review allowed")).toBeTruthy();
    expect(native.count("fetch_inbox_messages")).toBe(1);
  });

  it("without an enabled account starts no scan and says to go back", async () => {
    const native = installFakeNative({});
    step({ accounts: [{ ...accounts[0], enabled: false }] });
    await settle();
    expect(native.count("fetch_inbox_messages")).toBe(0);
    expect(screen.getByText("Go back and connect an enabled account first. The scan needs an inbox to look through.")).toBeTruthy();
  });

  it("names an inbox that could not be fetched and never calls the inbox clean", async () => {
    registerSlot("CalibrationReview", CalibrationReview);
    const two = [...accounts, { id: "i", email: "me@icloud.example", provider: "icloud" }];
    const native = installFakeNative({
      fetch_inbox_messages: () => {
        native.emit("inbox:fetch:account", { accountId: "i", email: "me@icloud.example", provider: "icloud", status: "error", error: "IMAP login failed: AUTHENTICATIONFAILED" });
        return [];
      },
    });
    step({ accounts: two });
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("me@icloud.example: IMAP login failed: AUTHENTICATIONFAILED");
    expect(screen.queryByText("Your inbox looks clean.")).toBeNull();
    expect(screen.getByText("Nothing to filter in the mail I could read.")).toBeTruthy();
  });

  it("with no inbox read it shows why in the scan panel and offers the scan again", async () => {
    const native = installFakeNative({
      fetch_inbox_messages: () => {
        native.emit("inbox:fetch:account", { accountId: "g", email: "me@home.example", provider: "gmail", status: "error", error: "REFRESH_EXPIRED" });
        return [];
      },
    });
    step();
    await settle();
    expect(screen.getByText("Could not fetch me@home.example: REFRESH_EXPIRED")).toBeTruthy();
    expect(reviewed).toHaveLength(0);
    expect(screen.getByText("Scan my inbox")).toBeTruthy();
  });
});
