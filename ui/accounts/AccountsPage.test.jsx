import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { AccountsPage } from "./AccountsPage.jsx";
import { registerService, registerSlot, resetRegistry } from "../app/plugins.js";
import { installFakeNative } from "../test/fake-native.js";

const settle = () =>
  act(async () => {
    for (let i = 0; i < 6; i++) await Promise.resolve();
  });

const gmail = { id: "g", provider: "gmail", email: "ann@gmail.com", status: "connected", enabled: true, mode: "live" };
const icloud = { id: "i", provider: "icloud", email: "ann@icloud.com", status: "connected", enabled: true, mode: "learning", autoUnsubscribeEnabled: false };
const outlook = { id: "o", provider: "outlook", email: "ann@acme.com", status: "connected", enabled: false };

// A command answer the test releases by hand.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

let errorSpy;
let tracked;
beforeEach(() => {
  errorSpy = vi.spyOn(console, "error").mockImplementation(() => {});
  tracked = [];
  registerService("trackEvent", (name, props) => tracked.push([name, props]));
});
afterEach(() => {
  errorSpy.mockRestore();
  resetRegistry();
});

async function renderPage({ accounts = [gmail, icloud, outlook], handlers = {}, props = {} } = {}) {
  const fake = installFakeNative({
    get_accounts: () => accounts.map((a) => ({ ...a })),
    list_briefing_schedules: () => [],
    ...handlers,
  });
  const onRequestGoLive = vi.fn();
  const utils = render(<AccountsPage accountMetrics={{}} activity={[]} accountAliases={{}} onRequestGoLive={onRequestGoLive} {...props} />);
  await settle();
  return { fake, onRequestGoLive, ...utils };
}

const row = (id) => document.querySelector(`tr[data-account-id="${id}"]`);
const rowIds = () => [...document.querySelectorAll("tbody tr")].map((tr) => tr.dataset.accountId);

describe("list and events", () => {
  it("loads the accounts and follows status, update and removal events", async () => {
    const { fake } = await renderPage();
    expect(rowIds()).toEqual(["g", "i", "o"]);
    expect(screen.getByText("(1 of 2 Live)")).toBeTruthy();
    await act(async () => fake.emit("account:status", { id: "g", status: "error", message: "x" }));
    expect(within(row("g")).getByText("Error")).toBeTruthy();
    await act(async () => fake.emit("account:updated", { ...icloud, mode: "live" }));
    expect(screen.getByText("(2 of 2 Live)")).toBeTruthy();
    await act(async () => fake.emit("account:removed", { id: "o" }));
    expect(rowIds()).toEqual(["g", "i"]);
  });

  it("a list that could not be read says so, never that no account is connected; Retry reads it again", async () => {
    let refuse = true;
    await renderPage({ handlers: { get_accounts: () => (refuse ? Promise.reject("accounts.json is unreadable") : [gmail]) } });
    expect(screen.getByTestId("accounts-list-error").textContent).toBe("Could not load your accounts: accounts.json is unreadableRetry");
    expect(screen.queryByText("No accounts connected yet.")).toBeNull();
    refuse = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await settle();
    expect(screen.queryByTestId("accounts-list-error")).toBeNull();
    expect(rowIds()).toEqual(["g"]);
  });

  it("shows the empty state only once the list is known to be empty", async () => {
    const answer = deferred();
    installFakeNative({ get_accounts: () => answer.promise });
    render(<AccountsPage accountMetrics={{}} activity={[]} accountAliases={{}} />);
    await settle();
    expect(screen.queryByText("No accounts connected yet.")).toBeNull();
    await act(async () => answer.resolve([]));
    expect(screen.getByText("No accounts connected yet.")).toBeTruthy();
  });

  it("a needs_reauth Gmail row offers Reconnect, which starts the Google flow", async () => {
    const { fake } = await renderPage({
      accounts: [{ ...gmail, status: "needs_reauth" }, { ...icloud, status: "needs_reauth" }],
      handlers: { connect_gmail_account: () => null },
    });
    fireEvent.click(within(row("g")).getByRole("button", { name: /Reconnect/ }));
    expect(fake.count("connect_gmail_account")).toBe(1);
    expect(within(row("i")).queryByRole("button", { name: /Reconnect/ })).toBeNull();
    expect(within(row("i")).getByText("Needs re-authorization")).toBeTruthy();
  });
});

describe("changes", () => {
  it("a second click while the first toggle is in flight sends nothing", async () => {
    const answer = deferred();
    const { fake } = await renderPage({ handlers: { update_account_preferences: () => answer.promise } });
    const toggle = within(row("g")).getByRole("switch");
    fireEvent.click(toggle);
    fireEvent.click(toggle);
    expect(fake.count("update_account_preferences")).toBe(1);
    expect(fake.calls.find((c) => c.cmd === "update_account_preferences").args).toEqual({
      id: "g",
      enabled: false,
      autoUnsubscribeEnabled: null,
    });
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    await act(async () => answer.resolve({ ...gmail, enabled: false }));
    expect(within(row("g")).getByRole("switch").disabled).toBe(false);
  });

  it("a failed toggle is undone and says so on the page", async () => {
    await renderPage({ handlers: { update_account_preferences: () => Promise.reject("disk full") } });
    fireEvent.click(within(row("o")).getByRole("switch"));
    await settle();
    expect(within(row("o")).getByRole("switch").getAttribute("aria-checked")).toBe("false");
    expect(errorSpy).toHaveBeenCalledWith("Failed to update account preferences:", "disk full");
    expect(screen.getByTestId("accounts-change-error").textContent).toBe("Could not enable the account for ann@acme.com: disk full. The change was undone.Dismiss");
  });

  it("Learning applies at once; Live only asks the root", async () => {
    const { fake, onRequestGoLive } = await renderPage({ handlers: { update_account_preferences: (a) => ({ ...gmail, ...a }) } });
    fireEvent.click(within(row("i")).getByRole("button", { name: "Live" }));
    expect(onRequestGoLive).toHaveBeenCalledWith([expect.objectContaining({ id: "i" })]);
    expect(fake.count("update_account_preferences")).toBe(0);
    fireEvent.click(within(row("g")).getByRole("button", { name: "Learning" }));
    expect(within(row("g")).getByRole("button", { name: "Learning" }).className).toBe("is-selected");
    expect(fake.calls.at(-1).args).toEqual({ id: "g", enabled: true, autoUnsubscribeEnabled: null, mode: "learning" });
  });

  it("a failed mode change restores the mode that was there, or its absence", async () => {
    const noMode = { ...gmail, id: "n", email: "n@x.com" };
    delete noMode.mode;
    await renderPage({
      accounts: [noMode],
      handlers: { update_account_preferences: () => Promise.reject("nope") },
    });
    fireEvent.click(within(row("n")).getByRole("button", { name: "Learning" }));
    await settle();
    expect(within(row("n")).getByRole("button", { name: "Live" }).className).toBe("is-selected");
    expect(errorSpy).toHaveBeenCalledWith("Failed to update account mode:", "nope");
    expect(screen.getByTestId("accounts-change-error").textContent).toContain("Could not switch to Learning mode for n@x.com: nope.");
  });

  it("unchecking Live for all sends one command per enabled account at once; a disabled one keeps its mode", async () => {
    const pending = [];
    const accounts = [gmail, { ...gmail, id: "g2", email: "b@gmail.com" }, { ...gmail, id: "g3", email: "c@gmail.com" }, outlook];
    const { fake } = await renderPage({
      accounts,
      handlers: { update_account_preferences: () => new Promise((r) => pending.push(r)) },
    });
    fireEvent.click(screen.getByRole("checkbox"));
    expect(fake.calls.filter((c) => c.cmd === "update_account_preferences").map((c) => c.args.id)).toEqual(["g", "g2", "g3"]);
    expect(pending).toHaveLength(3);
  });

  it("checking Live for all asks for the enabled learning accounts", async () => {
    const { onRequestGoLive } = await renderPage();
    fireEvent.click(screen.getByRole("checkbox"));
    expect(onRequestGoLive.mock.calls[0][0].map((a) => a.id)).toEqual(["i"]);
  });

  it("a failed auto-reply change puts the whole previous record back", async () => {
    registerSlot("AutoReplySettings", ({ account, onUpdate, compact }) =>
      compact ? (
        <button type="button" data-testid={`ar-${account.id}`} onClick={() => onUpdate({ autoReplyEnabled: true, autoReplyTemplate: "Away" })}>
          {account.autoReplyEnabled ? "on" : "off"}
        </button>
      ) : null,
    );
    const answer = deferred();
    const { fake } = await renderPage({ handlers: { update_account_preferences: () => answer.promise } });
    fireEvent.click(screen.getByTestId("ar-i"));
    expect(screen.getByTestId("ar-i").textContent).toBe("on");
    expect(fake.calls.at(-1).args).toEqual({
      id: "i",
      enabled: true,
      autoUnsubscribeEnabled: false,
      autoReplyEnabled: true,
      autoReplyTemplate: "Away",
    });
    await act(async () => answer.reject("no"));
    expect(screen.getByTestId("ar-i").textContent).toBe("off");
    expect(errorSpy).toHaveBeenCalledWith("Failed to update auto-reply preferences:", "no");
    expect(screen.getByTestId("accounts-change-error").textContent).toContain("Could not save the auto-reply settings for ann@icloud.com: no. The change was undone.");
  });
});

describe("add-account dialog", () => {
  const openDialog = () => fireEvent.click(screen.getByRole("button", { name: "+ Add Account" }));
  const dialog = () => screen.queryByRole("dialog");
  const fillICloud = (email) => {
    fireEvent.click(screen.getByRole("button", { name: "iCloud" }));
    fireEvent.change(screen.getByPlaceholderText("name@icloud.com"), { target: { value: email } });
    fireEvent.change(screen.getByPlaceholderText("App-specific password (xxxx-xxxx-xxxx-xxxx)"), { target: { value: "pw" } });
  };
  const newAccount = (email) => ({ id: "n", provider: "icloud", email, status: "connected", enabled: true });

  it.each([
    ["answer first", ["answer", "event"]],
    ["event first", ["event", "answer"]],
  ])("an iCloud connect is counted once (%s)", async (_name, order) => {
    const answer = deferred();
    const { fake } = await renderPage({ handlers: { connect_icloud_account: () => answer.promise } });
    openDialog();
    fillICloud(" Zoe@iCloud.com ");
    fireEvent.submit(screen.getByRole("button", { name: "Connect iCloud" }).closest("form"));
    expect(screen.getByRole("button", { name: "Connecting…" }).disabled).toBe(true);
    for (const step of order) {
      if (step === "answer") await act(async () => answer.resolve(newAccount(" Zoe@iCloud.com ")));
      else await act(async () => fake.emit("account:added", newAccount(" Zoe@iCloud.com ")));
    }
    expect(tracked).toEqual([["account_connected", { provider: "icloud" }]]);
    expect(rowIds()).toEqual(["g", "i", "o", "n"]);
    expect(dialog()).toBeNull();
    // A later browser connect of any account is counted again.
    await act(async () => fake.emit("account:added", { ...gmail, id: "g9", email: "new@gmail.com" }));
    expect(tracked).toHaveLength(2);
  });

  it("a connect of an address already listed replaces that row", async () => {
    const { fake } = await renderPage({ handlers: { connect_gmail_account: () => null } });
    await act(async () => fake.emit("account:added", { ...icloud, id: "i2", email: "ANN@icloud.com" }));
    expect(rowIds()).toEqual(["g", "i2", "o"]);
  });

  it("a failed connect shows its text and counts nothing", async () => {
    await renderPage({
      handlers: {
        connect_icloud_account: () =>
          Promise.reject("ann@gmail.com is already connected as Gmail. Remove that account first if you want to reconnect it as iCloud."),
      },
    });
    openDialog();
    fillICloud("ann@gmail.com");
    fireEvent.submit(screen.getByRole("button", { name: "Connect iCloud" }).closest("form"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "ann@gmail.com is already connected as Gmail. Remove that account first if you want to reconnect it as iCloud.",
    );
    expect(tracked).toEqual([]);
  });

  it("closing by the backdrop keeps the Microsoft wait, not the Google one; Escape clears both", async () => {
    const { fake } = await renderPage({ handlers: { connect_gmail_account: () => null, connect_outlook_account: () => null } });
    openDialog();
    fireEvent.click(screen.getByRole("button", { name: "Connect with Google" }));
    fireEvent.click(screen.getByRole("button", { name: "Outlook" }));
    fireEvent.click(screen.getByRole("button", { name: "Connect with Microsoft" }));
    expect(screen.getByText("Waiting for Microsoft sign-in…")).toBeTruthy();
    fireEvent.click(document.querySelector(".overlay-modal"));
    expect(dialog()).toBeNull();
    openDialog();
    expect(screen.getByRole("button", { name: "Connect with Google" }).disabled).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Outlook" }));
    expect(screen.getByText("Waiting for Microsoft sign-in…")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(dialog()).toBeNull();
    openDialog();
    fireEvent.click(screen.getByRole("button", { name: "Outlook" }));
    expect(screen.queryByText("Waiting for Microsoft sign-in…")).toBeNull();
    expect(fake.count("connect_outlook_account")).toBe(1);
  });

  it("a provider error event shows its text and ends the wait", async () => {
    const { fake } = await renderPage({ handlers: { connect_gmail_account: () => null } });
    openDialog();
    fireEvent.click(screen.getByRole("button", { name: "Connect with Google" }));
    await act(async () => fake.emit("gmail:error", "OAuth timed out"));
    expect(screen.getByRole("alert").textContent).toBe("OAuth timed out");
    expect(screen.getByRole("button", { name: "Connect with Google" }).disabled).toBe(false);
  });
});

describe("removal and detail view", () => {
  it("a failed removal keeps the confirmation open and the row", async () => {
    const { fake } = await renderPage({ handlers: { remove_account: () => Promise.reject("locked") } });
    fireEvent.click(within(row("o")).getByRole("button", { name: "Remove" }));
    const confirm = screen.getByRole("alertdialog");
    expect(confirm.textContent).toContain("Remove ann@acme.com from Tovrand? This will stop monitoring the account until you add it again.");
    expect(confirm.querySelector(".private").textContent).toBe("ann@acme.com");
    fireEvent.click(screen.getByRole("button", { name: "Remove account" }));
    await settle();
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    expect(rowIds()).toContain("o");
    expect(errorSpy).toHaveBeenCalledWith("Failed to remove account:", "locked");
    expect(within(screen.getByRole("alertdialog")).getByRole("alert").textContent).toBe("Could not remove the account: locked");
    expect(fake.count("contacts_load_cached")).toBe(0);
    expect(tracked).toEqual([]);
  });

  it("a removal drops the row, asks for the contacts again and is counted once", async () => {
    const onContactsStateChange = vi.fn();
    const emptyStore = { prefs: { defaultContactState: "rules" }, contacts: [] };
    const { fake } = await renderPage({
      handlers: { remove_account: () => null, contacts_load_cached: () => emptyStore },
      props: { onContactsStateChange },
    });
    fireEvent.click(within(row("o")).getByRole("button", { name: "Remove" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove account" }));
    await settle();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(rowIds()).toEqual(["g", "i"]);
    expect(fake.count("contacts_load_cached")).toBe(1);
    expect(onContactsStateChange).toHaveBeenCalledWith(emptyStore);
    expect(errorSpy).not.toHaveBeenCalled();
    expect(tracked).toEqual([["account_removed", { provider: "outlook" }]]);
  });

  it("the detail view shows one account, its metrics and activity, and closes on Escape or removal", async () => {
    const activity = [
      { id: "a1", accountId: "i", subject: "Receipt", action: "archived" },
      { id: "a2", accountId: "old-i", subject: "Old news", action: "trashed" },
      { id: "a3", accountId: "g", subject: "Other", action: "archived" },
    ];
    const { fake } = await renderPage({
      props: { activity, accountAliases: { "old-i": "ANN@icloud.com" }, accountMetrics: { i: { ruleMatches: 4 } } },
    });
    fireEvent.click(within(row("i")).getByRole("button", { name: "Details" }));
    expect(screen.getByText("Showing all activity recorded for this account.")).toBeTruthy();
    expect(screen.getByText("2 events")).toBeTruthy();
    expect(screen.getByText("Rules matched").nextSibling.textContent).toBe("4");
    expect(screen.getByText("Errors").nextSibling.textContent).toBe("0");
    expect(screen.getByText(/^Learning mode: I show what I'd do/)).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByText("Email Accounts")).toBeTruthy();

    fireEvent.click(within(row("g")).getByRole("button", { name: "ann@gmail.com" }));
    expect(screen.getByText("1 event")).toBeTruthy();
    await act(async () => fake.emit("account:removed", { id: "g" }));
    expect(screen.getByText("Email Accounts")).toBeTruthy();
  });

  it("an account without activity says so", async () => {
    await renderPage();
    fireEvent.click(within(row("o")).getByRole("button", { name: "Details" }));
    expect(screen.getByText("No activity has been recorded for this account yet.")).toBeTruthy();
    expect(screen.getByText("0 events")).toBeTruthy();
  });
});
