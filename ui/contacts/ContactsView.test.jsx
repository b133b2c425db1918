import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { ContactsView, FADE_REMOVE_MS } from "./ContactsView.jsx";
import { WizardContactsStep } from "./WizardContactsStep.jsx";
import { resetRegistry } from "../app/plugins.js";
import { installFakeNative } from "../test/fake-native.js";

const settle = () =>
  act(async () => {
    for (let i = 0; i < 6; i++) await Promise.resolve();
  });

const contact = (id, name, state = "rules") => ({
  id,
  name,
  emails: [id],
  state,
  sources: [{ kind: "gmail", account_email: "me@gmail.com" }],
  firstSeenAt: "t",
  lastSyncedAt: "t",
});
const store = (contacts) => ({ prefs: { defaultContactState: "rules" }, contacts });
const gmail = { id: "g", provider: "gmail", email: "me@gmail.com", enabled: true, contactsSyncEnabled: true, contactsScopeGranted: true };

let errorSpy;
beforeEach(() => {
  localStorage.clear();
  errorSpy = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  errorSpy.mockRestore();
  resetRegistry();
  vi.useRealTimers();
});

function renderView(props = {}, handlers = {}) {
  const fake = installFakeNative(handlers);
  const onContactsStateChange = vi.fn();
  render(
    <ContactsView
      accounts={[gmail]}
      allowlist={[]}
      blockedSenders={[]}
      onSaveAllowlist={vi.fn()}
      onSaveBlockedSenders={vi.fn()}
      contactsState={store([contact("ann@x.co", "Ann", "allowed"), contact("bo@x.co", "Bo", "allowed"), contact("cy@x.co", "Cy")])}
      onContactsStateChange={onContactsStateChange}
      syncing={false}
      canceling={false}
      syncProgress={null}
      onCancelingChange={vi.fn()}
      {...props}
    />,
  );
  return { fake, onContactsStateChange };
}

describe("ContactsView", () => {
  it("fades a row out of the filter over 300 ms and drops it at 350 ms; a failure keeps it", async () => {
    vi.useFakeTimers();
    localStorage.setItem("tovrand:contacts:stateFilter", "allowed");
    let fail = false;
    const { fake } = renderView({}, {
      contacts_set_state: () => {
        if (fail) throw "disk full";
        return store([contact("ann@x.co", "Ann", "blocked"), contact("bo@x.co", "Bo", "allowed"), contact("cy@x.co", "Cy")]);
      },
    });
    const annRow = () => screen.queryByText("Ann")?.closest("li");
    const blockButtons = () => screen.getAllByRole("button", { name: "Block" });
    fireEvent.click(blockButtons()[0]);
    await settle();
    expect(fake.calls.find((c) => c.cmd === "contacts_set_state").args).toEqual({ ids: ["ann@x.co"], state: "blocked" });
    expect(annRow().className).toContain("is-fading");
    await act(async () => vi.advanceTimersByTime(FADE_REMOVE_MS - 1));
    expect(annRow()).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    // The page's store (a prop here) still says "allowed"; the row stays as it is shown.
    expect(annRow().className).not.toContain("is-fading");

    fail = true;
    fireEvent.click(blockButtons()[1]);
    await settle();
    const boRow = screen.getByText("Bo").closest("li");
    expect(boRow.className).not.toContain("is-fading");
    expect(errorSpy).toHaveBeenCalledWith("contacts_set_state failed", "disk full");
  });

  it("counts selected contacts hidden by a search and applies to all of them", async () => {
    const { fake } = renderView({}, { contacts_set_state: ({ ids, state }) => store(ids.map((id) => contact(id, id, state))) });
    fireEvent.click(screen.getByLabelText("Select all visible"));
    fireEvent.change(screen.getByPlaceholderText("Search contacts by name or email..."), { target: { value: "ann" } });
    expect(screen.getByText("3 contacts selected (2 currently not displayed)")).toBeTruthy();
    fireEvent.click(screen.getByText("Allow 3 contacts."));
    await settle();
    expect(fake.calls.find((c) => c.cmd === "contacts_set_state").args.ids.sort()).toEqual(["ann@x.co", "bo@x.co", "cy@x.co"]);
    expect(screen.queryByText(/selected/)).toBeNull();
  });

  it("asks before switching off an account that synced, and keys switch sub-tabs and type into the search", async () => {
    const synced = { ...gmail, contactsLastSyncedAt: 1 };
    const { fake } = renderView({ accounts: [synced], contactsState: store([]) }, { contacts_set_account_sync_enabled: () => store([]) });
    fireEvent.click(screen.getByRole("checkbox"));
    expect(screen.getByText("Are you sure?")).toBeTruthy();
    fireEvent.click(screen.getByText("Keep contacts"));
    expect(fake.count("contacts_set_account_sync_enabled")).toBe(0);

    fireEvent.keyDown(window, { key: "]", ctrlKey: true, shiftKey: true });
    expect(screen.getByText("Allowed Senders")).toBeTruthy();
    fireEvent.keyDown(window, { key: "e" });
    expect(screen.getByPlaceholderText("Search senders...").value).toBe("e");
    fireEvent.keyDown(window, { key: "1", ctrlKey: true });
    expect(screen.getByText("Refresh")).toBeTruthy();
  });

  // The bridge refuses each command in turn: the view says so where the user looks.
  it.each([
    ["contacts_sync_all", {}, () => fireEvent.click(screen.getByText("Refresh")), "Could not start the contact sync: offline"],
    ["contacts_cancel_sync", { syncing: true }, () => fireEvent.click(screen.getByRole("button", { name: /Cancel/ })), "Could not cancel the contact sync: offline"],
    ["contacts_set_state", {}, () => fireEvent.click(screen.getAllByRole("button", { name: "Block" })[0]), "Could not change the state of Ann: offline"],
    [
      "contacts_set_state",
      {},
      () => {
        fireEvent.click(screen.getByLabelText("Select all visible"));
        fireEvent.click(screen.getByText("Allow 3 contacts."));
      },
      "Could not change the state of 3 contacts: offline",
    ],
    ["contacts_set_account_sync_enabled", { accounts: [{ ...gmail, contactsSyncEnabled: false }], contactsState: store([]) }, () => fireEvent.click(screen.getByRole("checkbox")), "Could not turn contact sync on for me@gmail.com: offline"],
    [
      "contacts_enqueue_sync_account",
      { accounts: [{ ...gmail, contactsSyncEnabled: false }], contactsState: store([]) },
      () => fireEvent.click(screen.getByRole("checkbox")),
      "Contact sync was turned on for me@gmail.com, but could not be started: offline",
    ],
  ])("a refused %s shows its refusal", async (cmd, props, act_, text) => {
    const answers = { contacts_set_state: () => store([]), contacts_set_account_sync_enabled: () => store([]), contacts_enqueue_sync_account: () => null, contacts_sync_all: () => null, contacts_cancel_sync: () => null };
    renderView(props, { ...answers, [cmd]: () => Promise.reject("offline") });
    act_();
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(text);
  });

  it("adds a normalised sender and refuses an invalid one", () => {
    const onSaveAllowlist = vi.fn();
    renderView({ onSaveAllowlist });
    fireEvent.click(screen.getByRole("tab", { name: "Manual" }));
    const input = screen.getAllByPlaceholderText("example.com, name@example.com")[0];
    fireEvent.change(input, { target: { value: "localhost" } });
    expect(screen.getByRole("button", { name: "Allow" }).disabled).toBe(true);
    fireEvent.change(input, { target: { value: " @News.Example.com " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onSaveAllowlist).toHaveBeenCalledWith([expect.objectContaining({ domain: "news.example.com" })]);
  });
});

describe("WizardContactsStep", () => {
  it("asks for an account or a chosen one before a sync", () => {
    installFakeNative({});
    const { rerender } = render(<WizardContactsStep accounts={[]} syncedContacts={[]} syncing={false} syncProgress={null} />);
    expect(screen.getByText("Connect an account first.")).toBeTruthy();
    expect(screen.getByText("Sync my contacts").disabled).toBe(true);
    const off = { ...gmail, contactsSyncEnabled: false };
    rerender(<WizardContactsStep accounts={[off, { ...off, id: "h", email: "b@x" }]} syncedContacts={[]} syncing={false} syncProgress={null} />);
    expect(screen.getByText("Select at least one account to sync.")).toBeTruthy();
    rerender(
      <WizardContactsStep
        accounts={[gmail]}
        syncedContacts={[contact("a@x", "A")]}
        syncing
        syncProgress={{ total: 2, completed: 0, currentAccount: "me@gmail.com", currentFetched: 5, currentValid: 3 }}
      />,
    );
    expect(screen.getByText(/Syncing 1 of 2: me@gmail.com · 3 contacts$/)).toBeTruthy();
  });
});
