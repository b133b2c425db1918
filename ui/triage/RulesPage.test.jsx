import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { anthropic, modelByPrompt, setUpShell, tearDownShell } from "./test/engine-fixtures.js";
import { DEFAULT_TRIAGE_SETTINGS, makeDefaultRules } from "./vocabulary.js";
import { applyRulePacks } from "../rules/packs.js";
import { RulesPage } from "./RulesPage.jsx";

function Harness({ initial = {}, seen = {}, accounts = [] }) {
  const [storedRules, setRules] = useState(initial.rules ?? makeDefaultRules());
  const [own, setOwn] = useState(initial.customRules ?? []);
  const [packIds, setPackIds] = useState(initial.appliedPackIds ?? []);
  const [overrides, setOverrides] = useState(initial.ruleOverrides ?? {});
  const [settings, setSettings] = useState({ ...DEFAULT_TRIAGE_SETTINGS, ...(initial.settings ?? {}) });
  const derived = applyRulePacks(storedRules, packIds).derivedCustomRules;
  Object.assign(seen, { storedRules, own, packIds, overrides, settings });
  return (
    <RulesPage
      modelConfig={anthropic}
      storedRules={storedRules}
      customRules={[...derived, ...own]}
      storedCustomRules={own}
      appliedPackIds={packIds}
      ruleOverrides={overrides}
      settings={settings}
      accounts={accounts}
      allowlist={[]}
      blockedSenders={[]}
      onSaveRules={setRules}
      onSaveCustomRules={setOwn}
      onSaveAppliedPackIds={setPackIds}
      onSaveRuleOverrides={setOverrides}
      onSaveSettings={setSettings}
      onSaveAllowlist={() => {}}
      onSaveBlockedSenders={() => {}}
    />
  );
}

beforeEach(() => setUpShell());
afterEach(() => {
  cleanup();
  tearDownShell();
});

const own = (over) => ({ id: "custom_1", title: "Move receipts", description: "Move receipts from shop.example", action: "move_to_folder", folder: "Receipts", enabled: true, threshold: 70, ...over });

describe("Rules page", () => {
  it("adds a rule with a generated title and shows 59% strength", async () => {
    modelByPrompt(() => '{"title":"Archive Digest Mail"}');
    const seen = {};
    render(<Harness seen={seen} />);
    fireEvent.click(screen.getByRole("button", { name: "+ Add Rule" }));
    const dialog = screen.getByRole("dialog", { name: "Create rule" });
    const add = within(dialog).getByRole("button", { name: "Add Rule" });
    expect(add.disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText("Rule description"), { target: { value: "  Archive digests from news.example  " } });
    fireEvent.click(add);
    await waitFor(() => expect(seen.own).toHaveLength(1));
    expect(seen.own[0]).toMatchObject({ title: "Archive Digest Mail", description: "Archive digests from news.example", action: "archive", enabled: true, threshold: 70 });
    expect(seen.own[0].id).toMatch(/^custom_\d+$/);
    expect(screen.getByText("Custom rule · 59% filter strength")).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("search finds trash rules and custom rules mentioning trash; Custom counts only enabled rules", () => {
    render(<Harness initial={{ customRules: [own({ id: "c1", description: "Trash mail from spam.example", action: "archive", enabled: false }), own({ id: "c2" })] }} />);
    expect(screen.getByRole("button", { name: "Custom (1)" })).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText(/Search label, category/), { target: { value: "trash" } });
    expect(screen.getByTestId("rules-count").textContent).toBe("3 of 22 rules shown");
    expect(document.querySelectorAll("[data-rule-id]").length).toBe(3); // spam, fake_personalization, c1
    expect(screen.getByRole("button", { name: "Custom (0 of 1)" })).toBeTruthy();
  });

  it("applying a pack puts it last and clears the user's own values for its categories", () => {
    const seen = {};
    render(<Harness seen={seen} initial={{ appliedPackIds: ["minimalist"], ruleOverrides: { recruiter: { threshold: 60 }, spam: { threshold: 99 } } }} />);
    fireEvent.click(screen.getByRole("tab", { name: "Rule Packs" }));
    const shield = document.querySelector('[data-pack-id="recruiter_shield"]');
    fireEvent.click(within(shield).getByRole("button", { name: "Apply" }));
    expect(seen.packIds).toEqual(["minimalist", "recruiter_shield"]);
    expect(seen.overrides).toEqual({ spam: { threshold: 99 } });
    expect(screen.getByRole("button", { name: "Move Minimalist Pack up" }).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Move Recruiter Shield up" }));
    expect(seen.packIds).toEqual(["recruiter_shield", "minimalist"]);
  });

  it("a card's action change writes the override; Reset removes it", () => {
    const seen = {};
    render(<Harness seen={seen} />);
    const card = document.querySelector('[data-rule-id="recruiter"]');
    fireEvent.click(within(card).getByRole("switch"));
    fireEvent.click(within(card).getByRole("button", { name: "Move" }));
    expect(seen.overrides.recruiter).toEqual({ enabled: true, action: "move_to_folder", folder: "Tovrand" });
    fireEvent.click(within(card).getByRole("button", { name: "Archive" }));
    expect(seen.overrides.recruiter).toEqual({ enabled: true, action: "archive" });
    fireEvent.click(within(document.querySelector('[data-rule-id="recruiter"]')).getByRole("button", { name: "Reset" }));
    expect(seen.overrides).toEqual({});
  });

  it("editing a custom rule's description drops its constraints", () => {
    const seen = {};
    render(<Harness seen={seen} initial={{ customRules: [own({ senderConstraint: { email: "a@shop.example" }, constraintSourceDescription: "Move receipts from shop.example" })] }} />);
    fireEvent.change(within(document.querySelector('[data-rule-id="custom_1"]')).getByLabelText("Rule description"), { target: { value: "Move receipts from store.example" } });
    expect(seen.own[0]).toEqual(own({ description: "Move receipts from store.example" }));
  });

  it("with only iCloud accounts no card offers Label", () => {
    render(<Harness accounts={[{ id: "a", provider: "icloud" }]} />);
    expect(screen.queryByRole("button", { name: "Label" })).toBeNull();
  });

  it("import: a bad file shows its error and changes nothing; a good one replaces the rules", async () => {
    const seen = {};
    render(<Harness seen={seen} />);
    const input = screen.getByTestId("rules-import");
    const choose = (text) => act(async () => fireEvent.change(input, { target: { files: [new File([text], "r.json")] } }));
    await choose("{nope");
    expect((await screen.findByRole("alert")).textContent).toBe("Invalid JSON format.");
    await choose(JSON.stringify({ version: 6, rules: [], customRules: [] }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Unrecognized rule export format."));
    expect(seen.own).toEqual([]);
    await choose(JSON.stringify({ version: 5, rules: makeDefaultRules(), customRules: [own({ id: "imported" })], appliedPackIds: ["family"] }));
    await waitFor(() => expect(seen.packIds).toEqual(["family"]));
    expect(seen.own.map((r) => r.id)).toEqual(["imported"]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    [{ fileName: "tovrand-rules (2).json" }, "Rules Exported", "Your rules were saved to tovrand-rules (2).json in your Downloads folder."],
    [{ fileName: null, error: "No space left on device" }, "Rules Not Exported", "Your rules could not be saved to your Downloads folder: No space left on device"],
  ])("export downloads the rules file and says how it ended (%j)", async (ended, title, text) => {
    const fake = setUpShell();
    let blob;
    URL.createObjectURL = vi.fn((b) => {
      blob = b;
      return "blob:rules";
    });
    URL.revokeObjectURL = vi.fn();
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function () {
      expect(this.download).toBe("tovrand-rules.json");
    });
    render(<Harness initial={{ appliedPackIds: ["minimalist"] }} />);
    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    await waitFor(() => expect(click).toHaveBeenCalledTimes(1));
    const text0 = await blob.text();
    expect(text0.startsWith('{\n  "version": 5,')).toBe(true);
    expect(JSON.parse(text0).rules).toEqual(makeDefaultRules());
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => fake.emit("webview:download", { url: "blob:rules", error: null, ...ended }));
    expect((await screen.findByRole("dialog", { name: title })).textContent).toContain(text);
    click.mockRestore();
  });

  it("Ctrl+2 opens the packs tab and typing searches there", () => {
    render(<Harness />);
    fireEvent.keyDown(window, { key: "2", ctrlKey: true });
    expect(screen.getByRole("tab", { name: "Rule Packs" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(window, { key: "f" });
    expect(screen.getByPlaceholderText("Search pack name, description, or audience...").value).toBe("f");
    fireEvent.keyDown(window, { key: "]", ctrlKey: true, shiftKey: true });
    expect(screen.getByRole("tab", { name: "Mark as Read" }).getAttribute("aria-selected")).toBe("true");
  });
});
