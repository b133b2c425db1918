import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { installFakeNative } from "../test/fake-native.js";
import { clearDiagnostics, getDiagnostics, setDiagnosticsEnabled } from "../app/diagnostics.js";
import { classifyProviderError, clearProviderError, getProviderError, setProviderError } from "./model-calls.js";
import { ProviderErrorBanner } from "./ProviderErrorBanner.jsx";

let native;
beforeEach(() => {
  native = installFakeNative({ "plugin:opener|open_url": () => null, log_debug: () => null });
  setDiagnosticsEnabled(true);
  clearDiagnostics();
  clearProviderError();
});
afterEach(() => {
  cleanup();
  clearProviderError();
});

const entries = () => getDiagnostics().filter((e) => e.title?.endsWith("classification disabled"));

describe("provider error banner", () => {
  it("a rejected Anthropic key: its text, the keys link, one diagnostics entry per new error", async () => {
    render(<ProviderErrorBanner />);
    expect(screen.queryByRole("alert")).toBeNull();
    const detail = 'Anthropic request failed: 401 Unauthorized: {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}';
    act(() => setProviderError("anthropic", classifyProviderError(detail, "anthropic"), detail));
    act(() => setProviderError("anthropic", "invalid_key", detail));
    const text = "Your Anthropic API key was rejected, so Tovrand can't classify or filter any email. Update your key to resume filtering.";
    expect(screen.getByRole("alert").textContent).toContain(text);
    expect(entries()).toHaveLength(1);
    expect(entries()[0]).toMatchObject({ status: "error", title: "Anthropic classification disabled", detail: text });
    fireEvent.click(screen.getByRole("button", { name: "Open Anthropic API keys" }));
    expect(native.calls.find((c) => c.cmd === "plugin:opener|open_url").args.url).toMatch(/^https:\/\//);
    act(() => setProviderError("anthropic", "insufficient_quota", "credit balance is too low"));
    expect(entries()).toHaveLength(2);
    expect(screen.getByRole("button", { name: "Open Anthropic billing" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(getProviderError()).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a budget error shows its own detail and no link", () => {
    render(<ProviderErrorBanner />);
    act(() => setProviderError("openai", "budget_exhausted", "Hourly classification budget reached for me@home.test."));
    expect(screen.getByRole("alert").textContent).toContain("Hourly classification budget reached for me@home.test.");
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Dismiss"]);
  });
});
