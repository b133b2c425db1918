import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { Modal } from "./components/Modal.jsx";
import { ConfirmDialog } from "./components/ConfirmDialog.jsx";
import { ProgressBar, progressModel } from "./components/ProgressBar.jsx";
import { HelpView } from "./views/HelpView.jsx";
import { DiagnosticsView } from "./views/DiagnosticsView.jsx";
import { SettingsBackupCard } from "./views/SettingsBackupCard.jsx";
import { HELP_ARTICLES, filterArticles } from "./help-articles.jsx";
import { addDiagnostic, clearDiagnostics, getDiagnostics } from "./diagnostics.js";
import { registerSlot, resetRegistry } from "./plugins.js";
import { installFakeNative } from "../test/fake-native.js";

afterEach(() => {
  resetRegistry();
  vi.useRealTimers();
});

describe("Modal", () => {
  function Harness({ onClose = () => {} }) {
    const [open, setOpen] = useState(false);
    return (
      <>
        <button type="button" onClick={() => setOpen(true)}>
          opener
        </button>
        {open ? (
          <Modal
            title="Edit rule"
            onClose={() => {
              onClose();
              setOpen(false);
            }}
            footer={<button type="button">Save</button>}
          >
            <input aria-label="first" />
            <button type="button" disabled>
              disabled
            </button>
          </Modal>
        ) : null}
      </>
    );
  }

  it("moves focus in, keeps Tab inside, and gives focus back on Escape", () => {
    const onClose = vi.fn();
    render(<Harness onClose={onClose} />);
    const opener = screen.getByText("opener");
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog");
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(document.activeElement).toBe(screen.getByLabelText("Close"));
    const save = screen.getByText("Save");
    save.focus();
    fireEvent.keyDown(window, { key: "Tab" });
    expect(document.activeElement).toBe(screen.getByLabelText("Close"));
    fireEvent.keyDown(window, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(save);
    opener.focus(); // focus outside the dialog
    fireEvent.keyDown(window, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(save);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("a confirmation over a modal takes Escape first, and only it closes", () => {
    const closeModal = vi.fn();
    const cancel = vi.fn();
    const outside = vi.fn();
    window.addEventListener("keydown", outside);
    render(
      <Modal title="Outer" onClose={closeModal}>
        <ConfirmDialog open title="Sure?" onConfirm={() => {}} onCancel={cancel} />
      </Modal>,
    );
    fireEvent.keyDown(window, { key: "Escape" });
    expect(cancel).toHaveBeenCalledTimes(1);
    expect(closeModal).not.toHaveBeenCalled();
    expect(outside).not.toHaveBeenCalled();
    window.removeEventListener("keydown", outside);
  });
});

describe("ConfirmDialog", () => {
  it("renders nothing while closed; backdrop cancels, the card does not", () => {
    const cancel = vi.fn();
    const { rerender } = render(<ConfirmDialog open={false} title="X" onCancel={cancel} onConfirm={() => {}} />);
    expect(document.querySelector(".overlay")).toBeNull();
    rerender(<ConfirmDialog open title="Delete?" description="Gone for good." onCancel={cancel} onConfirm={() => {}} />);
    fireEvent.click(screen.getByText("Gone for good."));
    expect(cancel).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector(".overlay"));
    expect(cancel).toHaveBeenCalledTimes(1);
    const buttons = [...document.querySelectorAll(".confirm-actions button")].map((b) => b.textContent);
    expect(buttons).toEqual(["Cancel", "Confirm"]);
  });
});

describe("ProgressBar", () => {
  it.each([
    ["current 3 of total 0", { current: 3, total: 0 }, { determinate: false, right: null, caption: "Working…" }],
    ["fraction 1.7", { fraction: 1.7 }, { determinate: true, value: 1, right: "100%", caption: "100%" }],
    ["fraction 0", { fraction: 0 }, { determinate: true, value: 0, caption: "0%" }],
    ["fraction NaN", { fraction: Number.NaN }, { determinate: true, value: 0, caption: "0%" }],
    ["3 of 4", { current: 3, total: 4 }, { determinate: true, value: 0.75, right: "3 / 4", caption: "75%" }],
    ["own labels", { fraction: 0.5, rightLabel: "Step 2", caption: "Half" }, { right: "Step 2", caption: "Half" }],
    ["nothing known", {}, { determinate: false, right: null, caption: "Working…" }],
  ])("%s", (_name, props, expected) => {
    expect(progressModel(props)).toMatchObject(expected);
  });

  it("draws the fill at the value it shows, at once and on every change", () => {
    const { container, rerender } = render(<ProgressBar title="Classifying" current={214} total={225} />);
    const fill = container.querySelector(".progress-fill");
    expect(container.querySelector(".progress-right").textContent).toBe("214 / 225");
    expect(fill.style.transform).toBe(`scaleX(${214 / 225})`);
    rerender(<ProgressBar title="Classifying" current={225} total={225} />);
    expect(fill.style.transform).toBe("scaleX(1)");
  });
});

describe("Help", () => {
  it("has the 26 articles with unique ids, in order", () => {
    expect(HELP_ARTICLES).toHaveLength(26);
    expect(new Set(HELP_ARTICLES.map((a) => a.id)).size).toBe(26);
    expect(HELP_ARTICLES[0].id).toBe("send-feedback");
    expect(HELP_ARTICLES[25].id).toBe("rule-explainability");
  });

  it.each([
    ["whitelist", ["Allowed Senders"]],
    ["  WHITELIST ", ["Allowed Senders"]],
    ["ICLOUD", ["Adding Email Accounts", "Why iCloud Mail is Slower Than Gmail"]],
    ["spamhaus", ["Reputation Shield"]],
  ])("search %j", (q, titles) => {
    expect(filterArticles(HELP_ARTICLES, q).map((a) => a.title)).toEqual(titles);
  });

  it("types into the search from anywhere, shows the no-match line untrimmed and clears on Escape", () => {
    render(<HelpView isActive accounts={[]} modelConfig={{}} feedbackOpenRequest={0} />);
    fireEvent.keyDown(window, { key: "z" });
    const input = screen.getByLabelText("Search articles");
    expect(input.value).toBe("z");
    expect(document.activeElement).toBe(input);
    // Further keys land in the focused box itself.
    fireEvent.change(input, { target: { value: "zzz " } });
    expect(screen.getByText(/^No articles match/).textContent).toBe(
      "No articles match “zzz ”. Try different search terms, or accept that some questions don't have answers.",
    );
    fireEvent.keyDown(window, { key: "Escape" });
    expect(input.value).toBe("");
    expect(document.activeElement).not.toBe(input);
    expect(document.querySelectorAll(".help-article")).toHaveLength(26);
  });

  it("a feedback form opened with the tab keeps the focus: the search box does not take it", () => {
    vi.useFakeTimers();
    try {
      registerSlot("FeedbackForm", ({ onClose }) => (
        <Modal title="Send Feedback" onClose={onClose}>
          <textarea aria-label="Message" />
        </Modal>
      ));
      const props = { accounts: [], modelConfig: {} };
      const { rerender } = render(<HelpView isActive={false} feedbackOpenRequest={0} {...props} />);
      // The tray's request: the tab turns active and the form is asked for in one step.
      rerender(<HelpView isActive feedbackOpenRequest={1} {...props} />);
      act(() => vi.advanceTimersByTime(200));
      expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("asks before rerunning the wizard", () => {
    const rerun = vi.fn();
    render(<HelpView isActive onRerunWizard={rerun} accounts={[]} modelConfig={{}} feedbackOpenRequest={0} />);
    fireEvent.click(screen.getByText("Rerun Setup Wizard"));
    expect(screen.getByText("Rerun setup wizard?")).toBeTruthy();
    fireEvent.click(screen.getByText("Rerun wizard"));
    expect(rerun).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Tovrand v0.0.0-test")).toBeTruthy();
  });
});

describe("DiagnosticsView", () => {
  it("shows the rows, narrows by search and kind, and clears on Escape", () => {
    addDiagnostic({ kind: "wake", status: "info", title: "App launched", detail: "source: process start" });
    addDiagnostic({ kind: "live_poll", status: "error", title: "Poll failed (gmail/history)", accountId: "g", accountEmail: "ann@example.org", detail: "HTTP 500" });
    addDiagnostic({ kind: "live_poll", status: "info", title: "Poll completed (gmail/history)", accountId: "g", accountEmail: "ann@example.org" });
    render(<DiagnosticsView isActive accounts={[{ id: "g", email: "ann@example.org", provider: "gmail" }]} />);
    expect(screen.getByText("2 of 2 records shown")).toBeTruthy();
    const summed = document.querySelector(".diag-row");
    expect(summed.querySelector(".diag-count").textContent).toBe("× 2 · 1 error");
    expect(summed.querySelector(".diag-first").textContent).toMatch(/^first poll at \d\d:\d\d:\d\d$/);
    fireEvent.keyDown(window, { key: "l" });
    expect(document.activeElement).toBe(screen.getByLabelText("Search records"));
    fireEvent.change(screen.getByLabelText("Search records"), { target: { value: "nothing" } });
    expect(screen.getByText('No matches for "nothing"')).toBeTruthy();
    document.activeElement.blur();
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: /^Briefing/ }));
    expect(screen.getByText("No records match the selected filters.")).toBeTruthy();
    expect(screen.getByText("Clear all filters")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByText("2 of 2 records shown")).toBeTruthy();
    fireEvent.click(screen.getByText("Clear Records"));
    expect(screen.getByText("No records yet.")).toBeTruthy();
  });
});

describe("DiagnosticsView names accounts", () => {
  it("by e-mail, for an entry recorded with the id alone and in its texts, a removed account's too", () => {
    addDiagnostic({ kind: "other", status: "error", accountId: "g", title: "Briefing body not saved", detail: "error: Account g not found" });
    addDiagnostic({ kind: "other", status: "error", accountId: "gone-1", title: "Briefing outcome not saved", detail: "error: Account gone-1 not found" });
    render(<DiagnosticsView isActive accounts={[{ id: "g", email: "ann@example.org", provider: "gmail" }]} accountAliases={{ "gone-1": "old@example.org" }} />);
    const rows = [...document.querySelectorAll(".diag-row")].map((r) => [r.querySelector(".diag-account")?.textContent, r.querySelector(".diag-detail").textContent]);
    expect(rows).toEqual([
      ["old@example.org", "error: Account old@example.org not found"],
      ["ann@example.org", "error: Account ann@example.org not found"],
    ]);
    expect(screen.getByRole("button", { name: /^ann@example\.org/ })).toBeTruthy();
  });
});

describe("SettingsBackupCard", () => {
  const fileWith = (text) => new File([text], "tovrand-settings.json", { type: "application/json" });
  const choose = async (file) => {
    const input = screen.getByTestId("settings-import-input");
    await act(async () => {
      fireEvent.change(input, { target: { files: [file] } });
    });
  };

  // Nothing is said until the shell reports the end of the save; then the status names the
  // file really written, or the system's words.
  it.each([
    [{ fileName: "tovrand-settings.json" }, "text-success", "Saved to Downloads as tovrand-settings.json."],
    [{ fileName: "tovrand-settings (1).json" }, "text-success", "Saved to Downloads as tovrand-settings (1).json."],
    [{ fileName: null, error: "Permission denied" }, "text-danger", "Could not save the backup to Downloads: Permission denied"],
  ])("exports the backup as a download and reports how it ended (%j)", async (ended, colour, text) => {
    const fake = installFakeNative({
      get_accounts: () => [{ id: "1", email: "a@x.org", enabled: true }],
      contacts_load_cached: () => ({ prefs: { defaultContactState: "allowed" }, contacts: [] }),
    });
    let blob;
    URL.createObjectURL = vi.fn((b) => {
      blob = b;
      return "blob:test";
    });
    URL.revokeObjectURL = vi.fn();
    let clicked;
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function () {
      expect(this.download).toBe("tovrand-settings.json");
      clicked = this.href;
    });
    render(<SettingsBackupCard />);
    await act(async () => fireEvent.click(screen.getByText("Export settings")));
    await waitFor(() => expect(clicked).toBe("blob:test"));
    expect(screen.queryByRole("status")).toBeNull();
    expect(URL.revokeObjectURL).not.toHaveBeenCalled();
    await act(async () => fake.emit("webview:download", { url: "blob:other", fileName: "elsewhere.json" }));
    expect(screen.queryByRole("status")).toBeNull();
    await act(async () => fake.emit("webview:download", { url: "blob:test", error: null, ...ended }));
    const status = await screen.findByRole("status");
    expect(status.textContent).toBe(text);
    expect(status.className).toContain(colour);
    const backup = JSON.parse(await blob.text());
    expect(blob.type).toBe("application/json");
    expect(backup).toMatchObject({ contactsDefaultState: "allowed", includesApiKey: false, accountPrefs: [{ email: "a@x.org" }] });
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:test");
    expect(fake.listening("webview:download")).toBe(false);
    click.mockRestore();
  });

  it("shows the build failure when the accounts cannot be read", async () => {
    installFakeNative({ get_accounts: () => Promise.reject("accounts.json unreadable") });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<SettingsBackupCard />);
    await act(async () => fireEvent.click(screen.getByText("Export settings")));
    expect(screen.getByText("Could not build the backup file.")).toBeTruthy();
    expect(error.mock.calls[0][0]).toBe("settings backup export failed:");
    error.mockRestore();
  });

  it("reports unreadable and unrecognised files, and confirms a good one", async () => {
    installFakeNative({ get_accounts: () => [], contacts_set_default_state: () => null });
    const reload = vi.fn();
    render(<SettingsBackupCard reload={reload} />);
    const unreadable = fileWith("x");
    unreadable.text = () => Promise.reject(new Error("io"));
    await choose(unreadable);
    expect(screen.getByText("Could not read that file.")).toBeTruthy();
    await choose(fileWith('{"kind":"tovrand-settings-backup","version":0}'));
    expect(await screen.findByText("Unrecognized Tovrand settings backup.")).toBeTruthy();
    await choose(fileWith('{"kind":"tovrand-settings-backup","version":1,"customRules":[{"id":"c"}]}'));
    expect(await screen.findByText("Replace this install's settings?")).toBeTruthy();
    expect(screen.getByText("Exported").nextSibling.textContent).toBe("unknown");
    await act(async () => fireEvent.click(screen.getByText("Restore settings")));
    expect(reload).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem("tovrand:onboardingComplete")).toBe("true");
    expect(JSON.parse(localStorage.getItem("tovrand:customRules"))).toEqual([{ id: "c" }]);
  });

  it("a restore whose account preferences are refused does not reload as complete; it names them and they are in Diagnostics", async () => {
    installFakeNative({
      get_accounts: () => [{ id: "1", email: "a@x.org" }],
      update_account_preferences: () => Promise.reject("disk full"),
      contacts_set_default_state: () => null,
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    localStorage.setItem("tovrand:diagnosticsEnabled", "false");
    clearDiagnostics();
    const reload = vi.fn();
    render(<SettingsBackupCard reload={reload} />);
    await choose(fileWith('{"kind":"tovrand-settings-backup","version":1,"accountPrefs":[{"email":"a@x.org","mode":"live"}]}'));
    await screen.findByText("Replace this install's settings?");
    await act(async () => fireEvent.click(screen.getByText("Restore settings")));
    expect(reload).not.toHaveBeenCalled();
    expect(screen.getByRole("status").textContent).toBe(
      "Restore failed partway through. Check the Diagnostics tab and try again. Not restored: Preferences of a@x.org: disk full.",
    );
    expect(getDiagnostics()[0]).toMatchObject({ status: "error", detail: "Preferences of a@x.org: disk full" });
    expect(localStorage.getItem("tovrand:diagnosticsEnabled")).toBe("true");
    error.mockRestore();
  });
});
