import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { installFakeNative } from "../test/fake-native.js";
import { makeDefaultRules } from "./vocabulary.js";
import { WizardFiltersStep, WizardModelStep } from "./WizardSteps.jsx";

beforeEach(() => installFakeNative({ "plugin:opener|open_url": () => null }));
afterEach(cleanup);

function Filters({ initialPacks = [], seen }) {
  const [rules, setRules] = useState(makeDefaultRules());
  const [packs, setPacks] = useState(initialPacks);
  seen.rules = rules;
  seen.packs = packs;
  return <WizardFiltersStep rules={rules} appliedPackIds={packs} onChangeRules={setRules} onChangePackIds={setPacks} />;
}

describe("wizard steps", () => {
  it("filters: the core switches show pack values and flip the base rule; packs toggle at the end", () => {
    const seen = {};
    render(<Filters initialPacks={["clean_inbox_basics"]} seen={seen} />);
    const newsletter = screen.getByRole("switch", { name: "Newsletter" });
    expect(newsletter.checked).toBe(true); // turned on by the pack
    fireEvent.click(screen.getByRole("switch", { name: "Marketing" }));
    expect(seen.rules.find((r) => r.id === "marketing").enabled).toBe(true);
    expect(screen.getAllByRole("button", { pressed: false })).toHaveLength(3);
    fireEvent.click(screen.getByRole("button", { name: "Show all rule packs →" }));
    fireEvent.click(screen.getByRole("button", { name: /Minimalist Pack/ }));
    expect(seen.packs).toEqual(["clean_inbox_basics", "minimalist"]);
    fireEvent.click(screen.getByRole("button", { name: /Clean Inbox Basics/ }));
    expect(seen.packs).toEqual(["minimalist"]);
  });

  it("model: a failed save shows its advice; the guide opens for a blank key", () => {
    const config = { provider: "anthropic", apiKey: "", model: "claude-haiku-4-5-20251001", ollamaModel: "qwen3", classificationBudgetPerHour: 500 };
    render(<WizardModelStep config={config} onChange={() => {}} saveError="Anthropic API key is required" />);
    expect(screen.getByRole("alert").textContent).toContain("Paste your API key above before continuing");
    expect(screen.getByText("How to get an Anthropic (Claude) API key")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Open the Anthropic Console →" })).toBeTruthy();
  });
});
