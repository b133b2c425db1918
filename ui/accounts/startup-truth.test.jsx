// The accounts area inside the real frame: notices the native side replays once the page
// reports ready, and an account's status that stays the same across a tab switch.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { App } from "../app/App.jsx";
import { resetRegistry } from "../app/plugins.js";
import { getDiagnostics } from "../app/diagnostics.js";
import { installFakeNative } from "../test/fake-native.js";
import { AccountsPage } from "./AccountsPage.jsx";
import { registerAccountsArea } from "./register.js";

const settle = () =>
  act(async () => {
    for (let i = 0; i < 8; i++) await Promise.resolve();
  });

const UNREADABLE = "accounts.json could not be read (line 3: expected a value); it was moved aside.";

// A native side that keeps each watcher's last status in its own state, as the application
// does, and replays its start-up notices when the page reports ready.
function nativeWith(accounts, notices) {
  const fake = installFakeNative({
    get_accounts: () => accounts.map((a) => ({ ...a })),
    take_pending_feedback_request: () => false,
    get_model_api_key: () => "",
    frontend_ready: () => {
      for (const [event, payload] of notices) fake.emit(event, payload);
      return null;
    },
  });
  const status = (id, value, message) => {
    const a = accounts.find((x) => x.id === id);
    a.status = value;
    a.statusMessage = message;
    fake.emit("account:status", { id, status: value, message });
  };
  return { fake, status };
}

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

describe("start-up notices replayed after the page reports ready", () => {
  it("show the keychain banner, and the unreadable accounts once in Diagnostics and on the Accounts page", async () => {
    const { fake } = nativeWith(
      [],
      [
        ["keychain:unavailable", { message: "" }],
        ["accounts:load_failed", { message: UNREADABLE }],
      ],
    );
    render(<App />);
    await settle();
    expect(document.querySelector(".keychain-banner").textContent).toContain("couldn't access your keychain");
    expect(screen.getByTestId("accounts-load-error").textContent).toBe(UNREADABLE);
    // A second replay (another page that reported ready) adds no second entry.
    await act(async () => fake.emit("accounts:load_failed", { message: UNREADABLE }));
    expect(getDiagnostics().filter((e) => e.title === "Accounts could not be read")).toEqual([
      expect.objectContaining({ kind: "other", status: "error", detail: UNREADABLE }),
    ]);
    // The Accounts page is mounted afresh on each visit; the notice stays.
    fireEvent.click(document.querySelector('[data-tab="help"]'));
    fireEvent.click(document.querySelector('[data-tab="accounts"]'));
    await settle();
    expect(screen.getByTestId("accounts-load-error").textContent).toBe(UNREADABLE);
  });
});

describe("account status", () => {
  it("an error offers its message, and a re-read after a tab switch shows the same", async () => {
    const accounts = [{ id: "i", provider: "icloud", email: "ann@icloud.example", status: "connected", enabled: true }];
    const { status } = nativeWith(accounts, []);
    render(<App />);
    await settle();
    const row = () => document.querySelector('tr[data-account-id="i"]');
    await act(async () => status("i", "error", "IMAP connect: Connection refused"));
    expect(within(row()).getByText("Error")).toBeTruthy();
    expect(within(row()).getByText("IMAP connect: Connection refused")).toBeTruthy();

    fireEvent.click(document.querySelector('[data-tab="help"]'));
    fireEvent.click(document.querySelector('[data-tab="accounts"]'));
    await settle();
    expect(within(row()).getByText("Error")).toBeTruthy();
    expect(within(row()).getByText("IMAP connect: Connection refused")).toBeTruthy();

    await act(async () => status("i", "connected", ""));
    expect(within(row()).getByText("Connected")).toBeTruthy();
    expect(within(row()).queryByText("IMAP connect: Connection refused")).toBeNull();
  });
});

describe("a browser sign-in that fails at once", () => {
  const NO_CLIENT = "Google sign-in is not configured: set googleClientId in the settings.";

  it("shows the failure in the Add Account dialog", async () => {
    installFakeNative({ get_accounts: () => [], connect_gmail_account: () => Promise.reject(NO_CLIENT) });
    render(<AccountsPage accountMetrics={{}} activity={[]} accountAliases={{}} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "+ Add Account" }));
    fireEvent.click(screen.getByRole("button", { name: "Connect with Google" }));
    await settle();
    expect(within(screen.getByRole("dialog")).getByRole("alert").textContent).toBe(NO_CLIENT);
    expect(screen.getByRole("button", { name: "Connect with Google" }).disabled).toBe(false);
  });

  it("shows a Reconnect failure on the page, where no dialog is open", async () => {
    const reauth = { id: "g", provider: "gmail", email: "ann@example.org", status: "needs_reauth", enabled: true };
    installFakeNative({ get_accounts: () => [reauth], connect_gmail_account: () => Promise.reject(NO_CLIENT) });
    render(<AccountsPage accountMetrics={{}} activity={[]} accountAliases={{}} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /Reconnect/ }));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByTestId("accounts-connect-error").textContent).toContain(NO_CLIENT);
    fireEvent.click(within(screen.getByTestId("accounts-connect-error")).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByTestId("accounts-connect-error")).toBeNull();
  });
});
