import { beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import {
  buildFeedbackDiagnostics,
  detectFeedbackPlatform,
  feedbackAttempt,
  feedbackErrorText,
  FeedbackForm,
} from "./FeedbackForm.jsx";

const accounts = [
  { id: "1", provider: "icloud", email: "a@icloud.com" },
  { id: "2", provider: "gmail", email: "b@gmail.com" },
  { id: "3", provider: "gmail", email: "c@gmail.com", enabled: false },
];
const modelConfig = { provider: "openai" };

let fake;
let answer;
const submits = () => fake.calls.filter((c) => c.cmd === "submit_feedback").map((c) => c.args);
const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

function open() {
  return render(<FeedbackForm accounts={accounts} modelConfig={modelConfig} onClose={() => {}} />);
}
const type = (text) => fireEvent.change(screen.getByRole("textbox"), { target: { value: text } });
const send = () => fireEvent.click(screen.getByRole("button", { name: "Send Feedback" }));

beforeEach(() => {
  answer = () => ({ id: "fb_1" });
  fake = installFakeNative({ submit_feedback: (args) => answer(args) });
});

describe("FeedbackForm", () => {
  it("refuses short text and a bad follow-up address locally", async () => {
    open();
    type("  123456789  ");
    fireEvent.click(screen.getByLabelText("You may contact me about this feedback"));
    send();
    await settle();
    expect(screen.getByText("Please enter at least 10 characters.")).toBeTruthy();
    expect(screen.getByText("Enter a valid email address for follow-up.")).toBeTruthy();
    expect(submits()).toEqual([]);
    // Unticking removes the address error and the address from the submission.
    fireEvent.click(screen.getByLabelText("You may contact me about this feedback"));
    expect(screen.queryByText("Enter a valid email address for follow-up.")).toBeNull();
    type("  Archive is slow on big folders.  ");
    send();
    await settle();
    expect(submits()[0].submission).toEqual({
      category: "general",
      message: "Archive is slow on big folders.",
      allowContact: false,
      diagnosticsConsent: false,
    });
    expect(screen.getByText("Feedback sent")).toBeTruthy();
    expect(screen.getByText("Your feedback was submitted successfully.")).toBeTruthy();
  });

  it("keeps the key while an unchanged submission is retried, and changes it on an edit", async () => {
    answer = () => {
      throw { code: "submission_failed", message: "Feedback could not be sent. Please try again.", retryable: true };
    };
    open();
    type("The sweep skipped my archive folder.");
    send();
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Feedback could not be sent. Please try again.");
    send();
    await settle();
    type("The sweep skipped my archive folder!");
    send();
    await settle();
    const keys = submits().map((s) => s.idempotencyKey);
    expect(keys[0]).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(keys[1]).toBe(keys[0]);
    expect(keys[2]).not.toBe(keys[0]);
  });

  it("sends technical information only with consent, and a follow-up address trimmed", async () => {
    open();
    type("Please support shared mailboxes.");
    fireEvent.click(screen.getByLabelText("You may contact me about this feedback"));
    fireEvent.change(screen.getByLabelText("Email address"), { target: { value: " me@example.com " } });
    fireEvent.click(screen.getByLabelText("Include technical information"));
    expect(screen.getByText(/email provider types \(gmail, icloud\), and AI provider type \(openai\)/)).toBeTruthy();
    send();
    await settle();
    const s = submits()[0].submission;
    expect(Object.keys(s)).toEqual(["category", "message", "allowContact", "contactEmail", "diagnosticsConsent", "diagnostics"]);
    expect(s.contactEmail).toBe("me@example.com");
    expect(s.diagnostics.emailProviders).toEqual(["gmail", "icloud"]);
    expect(s.diagnostics.aiProviders).toEqual(["openai"]);
    expect(screen.getByText("Your feedback was submitted successfully, and we may contact you about this submission only.")).toBeTruthy();
  });

  it("a new key is a version 4 UUID also where the web view has no randomUUID", () => {
    const original = crypto.randomUUID;
    crypto.randomUUID = undefined;
    try {
      const a = feedbackAttempt(null, "{}");
      expect(a.key).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      expect(feedbackAttempt(a, "{}")).toBe(a);
      expect(feedbackAttempt(a, "{ }").key).not.toBe(a.key);
    } finally {
      crypto.randomUUID = original;
    }
  });

  it("error texts, platforms and diagnostics", () => {
    expect(feedbackErrorText("Plain refusal ")).toBe("Plain refusal ");
    expect(feedbackErrorText({ code: "x", message: "From native", retryable: false })).toBe("From native");
    expect(feedbackErrorText({ error: { message: "Nested" } })).toBe("Nested");
    for (const bad of ["   ", null, 42, {}]) {
      expect(feedbackErrorText(bad)).toBe("We couldn't send your feedback. Check your connection and try again.");
    }
    expect(detectFeedbackPlatform("Mozilla/5.0 (Windows NT 10.0)")).toBe("windows");
    expect(detectFeedbackPlatform("Mozilla/5.0 (X11; Linux x86_64)")).toBe("linux");
    expect(detectFeedbackPlatform("Mozilla/5.0 (Macintosh)")).toBe("macos");
    expect(buildFeedbackDiagnostics([], { provider: "ollama" }, "Linux").emailProviders).toEqual([]);
  });
});
