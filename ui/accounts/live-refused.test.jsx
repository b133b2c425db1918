// A switch to Live that the native side refuses, inside the real frame: the mode goes back
// and the place the user asked from says why, and only that place.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { App } from "../app/App.jsx";
import { registerSlot, resetRegistry } from "../app/plugins.js";
import { installFakeNative } from "../test/fake-native.js";
import { GoLiveDialog } from "../mailbox/GoLiveDialog.jsx";
import { registerAccountsArea } from "./register.js";

const settle = () =>
  act(async () => {
    for (let i = 0; i < 8; i++) await Promise.resolve();
  });

const ACCOUNTS = [
  { id: "g", provider: "gmail", email: "ann@example.org", status: "connected", enabled: true, mode: "learning" },
  { id: "i", provider: "icloud", email: "bo@icloud.example", status: "connected", enabled: true, mode: "learning" },
];
const REFUSED = "Could not switch to Live mode for ann@example.org: accounts.json is read-only. The change was undone.";

// update_account_preferences refuses account "g" and stores the others, as the native
// side answers (the record back, then "account:updated").
function nativeRefusingG() {
  const accounts = ACCOUNTS.map((a) => ({ ...a }));
  const fake = installFakeNative({
    get_accounts: () => accounts.map((a) => ({ ...a })),
    take_pending_feedback_request: () => false,
    get_model_api_key: () => "",
    update_account_preferences: (args) => {
      if (args.id === "g") throw "accounts.json is read-only";
      const a = accounts.find((x) => x.id === args.id);
      a.mode = args.mode;
      setTimeout(() => fake.emit("account:updated", { ...a }), 0);
      return { ...a };
    },
  });
  return fake;
}

const confirmLive = async () => {
  fireEvent.click(screen.getByRole("button", { name: "Enable Live Mode" }));
  await settle();
  await act(() => new Promise((done) => setTimeout(done, 5)));
};
const accountRow = (id) => document.querySelector(`tr[data-account-id="${id}"]`);
const bannerError = () => screen.queryByTestId("learning-banner-error");
const pageError = () => screen.queryByTestId("accounts-change-error");

let errorSpy;
beforeEach(() => {
  errorSpy = vi.spyOn(console, "error").mockImplementation(() => {});
  localStorage.setItem("tovrand:onboardingComplete", "true");
  registerAccountsArea(); // the registry is emptied after every test
});
afterEach(() => {
  errorSpy.mockRestore();
  resetRegistry();
});

describe("a refused switch to Live", () => {
  it("from the account's row: the page's change line gives the native reason, the row stays in Learning", async () => {
    const fake = nativeRefusingG();
    render(<App />);
    await settle();
    fireEvent.click(within(accountRow("g")).getByRole("button", { name: "Live" }));
    await confirmLive();
    expect(fake.calls.filter((c) => c.cmd === "update_account_preferences").map((c) => c.args.mode)).toEqual(["live"]);
    expect(errorSpy).toHaveBeenCalledWith("Failed to update account mode:", "accounts.json is read-only");
    expect(pageError().textContent).toBe(`${REFUSED}Dismiss`);
    expect(within(accountRow("g")).getByRole("button", { name: "Learning" }).className).toBe("is-selected");
    // Shown where it was asked for, not a second time in the banner.
    expect(bannerError()).toBeNull();
    fireEvent.click(within(pageError()).getByRole("button", { name: "Dismiss" }));
    expect(pageError()).toBeNull();
  });

  it("from the banner's Switch all: one refused, one stored; the banner names only the refused one", async () => {
    nativeRefusingG();
    render(<App />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Switch all to Live" }));
    await confirmLive();
    expect(bannerError().textContent).toBe(`${REFUSED}Dismiss`);
    expect(screen.getByTestId("learning-banner").textContent).toContain("1 of 2 accounts in Learning Mode");
    expect(within(accountRow("i")).getByRole("button", { name: "Live" }).className).toBe("is-selected");
    expect(pageError()).toBeNull();
    // Asking again clears the old reason until the new answer.
    fireEvent.click(screen.getByRole("button", { name: "Switch all to Live" }));
    expect(bannerError()).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Not yet" }));
    await settle();
    expect(bannerError()).toBeNull();
  });

  it("from the greeting after onboarding: the reason sits under that account's line", async () => {
    localStorage.removeItem("tovrand:onboardingComplete");
    registerSlot("WizardModelStep", () => null);
    registerSlot("OnboardingWizard", ({ onComplete }) => (
      <button type="button" onClick={onComplete}>
        finish
      </button>
    ));
    registerSlot("GoLiveDialog", GoLiveDialog);
    nativeRefusingG();
    render(<App />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "finish" }));
    const greeting = () => screen.getByRole("dialog", { name: "Tovrand is working for you" });
    const lines = () => [...greeting().querySelectorAll(".go-live-item")];
    fireEvent.click(within(lines()[0]).getByRole("button", { name: "Switch to Live" }));
    await confirmLive();
    expect(within(lines()[0]).getByRole("alert").textContent).toBe(REFUSED);
    expect(within(lines()[0]).getByText("Learning Mode")).toBeTruthy();
    expect(within(lines()[1]).queryByRole("alert")).toBeNull();
    expect(bannerError()).toBeNull();
  });
});
